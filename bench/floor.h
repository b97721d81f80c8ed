// Measures a piece of work against two floors in one run (see Alternate). The benchmark's own time
// is the whole iteration, so --benchmark_min_time bounds the run.
#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/Utils.h"
#include "platform/oleauto.h"

namespace benchfloor {

// CRC-32C (Castagnoli, reflected, initial and final value all ones) with the processor's CRC
// instruction where it has one: the physical floor of checksumming.
__attribute__((target("sse4.2"))) inline std::uint32_t HardwareCrc32c(const std::uint8_t* data,
                                                                      std::size_t size) {
    std::uint64_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto c = static_cast<std::uint32_t>(crc);
    for (; i < size; ++i) c = __builtin_ia32_crc32qi(c, data[i]);
    return ~c;
}

inline std::uint32_t FloorCrc32c(const std::uint8_t* data, std::size_t size) {
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    return hardware ? HardwareCrc32c(data, size) : Crc32c(data, size);
}

// The unavoidable work of decoding a message: copy the received bytes, swap every word to host
// order, checksum the payload (CRC-32C, the wire's own).
inline void DecodeFloor(const std::uint8_t* wire, std::size_t size) {
    std::vector<std::uint8_t> copy(wire, wire + size);
    for (std::size_t i = 0; i + 4 <= copy.size(); i += 4) {
        std::uint32_t w;
        std::memcpy(&w, copy.data() + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(copy.data() + i, &w, 4);
    }
    std::uint32_t crc = FloorCrc32c(copy.data(), copy.size() >= 4 ? copy.size() - 4 : 0);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
}

// The floor's checksum is the service's (a wrong one would make the floor do other work).
inline bool FloorCrcMatches() {
    std::vector<std::uint8_t> bytes(61);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    return FloorCrc32c(bytes.data(), bytes.size()) == Crc32c(bytes.data(), bytes.size());
}

// The least work of taking a received message by hand: the array's data locked and its bytes
// copied into `out` and swapped to host order (the driver has checked the checksum).
inline std::span<std::uint8_t> HostFormByHand(SAFEARRAY* array, std::span<std::uint8_t> out) {
    void* data = nullptr;
    SafeArrayAccessData(array, &data);
    std::memcpy(out.data(), data, out.size());
    SafeArrayUnaccessData(array);
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        std::uint32_t w;
        std::memcpy(&w, out.data() + i, 4);
        w = __builtin_bswap32(w);
        std::memcpy(out.data() + i, &w, 4);
    }
    benchmark::DoNotOptimize(out.data());
    return out;
}

// A shared structure owning a copy of its message, as a handler receives it: the bytes inside the
// block up to 128 of them, else in a vector of their own; a message below `minimum` is refused.
struct HeldMessage {
    HeldMessage(std::span<const std::uint8_t> message, std::size_t minimum) : size(message.size()) {
        if (message.size() < minimum) throw std::length_error("short");
        if (size <= inside.size())
            std::memcpy(inside.data(), message.data(), size);
        else
            spill.assign(message.begin(), message.end());
    }
    std::array<std::uint8_t, 128> inside;
    std::vector<std::uint8_t> spill;
    std::size_t size;
};

// Runs `batch` calls of the raw floor, of the interface floor and of the work per iteration, in
// turn, so all three see the same machine state; the floors are timed by `floorClock`, the work by
// `workClock` (nanoseconds).
template <class FloorClock, class WorkClock, class Floor, class Interface, class Work>
void AlternateOn(benchmark::State& state, int batch, const char* ratio, Floor&& floor, Interface&& least,
                 Work&& work, double unitsPerCall, FloorClock&& floorClock, WorkClock&& workClock) {
    if (!FloorCrcMatches()) {
        state.SkipWithError("the floor's CRC-32C differs from the service's");
        return;
    }
    double floorNs = 0, leastNs = 0, workNs = 0;
    for (auto _ : state) {
        const double t0 = floorClock();
        for (int i = 0; i < batch; ++i) floor();
        const double t1 = floorClock();
        for (int i = 0; i < batch; ++i) least();
        const double t2 = floorClock();
        const double w0 = workClock();
        for (int i = 0; i < batch; ++i) work();
        const double w1 = workClock();
        floorNs += t1 - t0;
        leastNs += t2 - t1;
        workNs += w1 - w0;
    }
    const double calls = static_cast<double>(state.iterations()) * batch * unitsPerCall;
    if (calls == 0) return;
    state.counters["floor_ns"] = floorNs / calls;
    state.counters["interface_ns"] = leastNs / calls;
    state.counters["work_ns"] = workNs / calls;
    state.counters[ratio] = floorNs > 0 ? workNs / floorNs : 0;
    state.counters["x_interface"] = leastNs > 0 ? workNs / leastNs : 0;
}

// Wall time in nanoseconds.
inline double WallNs() {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reports per unit (a call, or a call's `unitsPerCall` parts): "floor_ns" (the raw floor: the bytes
// or the table work alone), "interface_ns" (the least work the service's interfaces allow: their
// required calls, copies and locks, done by hand), "work_ns", the ratio counter `ratio` (work / raw
// floor) and "x_interface" (work / interface floor).
template <class Floor, class Interface, class Work>
void Alternate(benchmark::State& state, int batch, const char* ratio, Floor&& floor, Interface&& least,
               Work&& work, double unitsPerCall = 1) {
    AlternateOn(state, batch, ratio, floor, least, work, unitsPerCall, WallNs, WallNs);
}

}  // namespace benchfloor
