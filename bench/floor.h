// Measures a piece of work against its floor in one run: each iteration runs `batch` calls of the
// floor, then `batch` calls of the work, so both see the same machine state. Reported per unit (a
// call, or a call's `unitsPerCall` parts): "floor_ns", "work_ns", and the ratio counter (work time
// / floor time). The benchmark's own time is the whole iteration, so --benchmark_min_time bounds
// the run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Utils.h"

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

template <class Floor, class Work>
void Alternate(benchmark::State& state, int batch, const char* ratio, Floor&& floor, Work&& work,
               double unitsPerCall = 1) {
    using Clock = std::chrono::steady_clock;
    if (!FloorCrcMatches()) {
        state.SkipWithError("the floor's CRC-32C differs from the service's");
        return;
    }
    double floorNs = 0, workNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) floor();
        auto t1 = Clock::now();
        for (int i = 0; i < batch; ++i) work();
        auto t2 = Clock::now();
        floorNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        workNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double calls = static_cast<double>(state.iterations()) * batch * unitsPerCall;
    if (calls == 0) return;
    state.counters["floor_ns"] = floorNs / calls;
    state.counters["work_ns"] = workNs / calls;
    state.counters[ratio] = floorNs > 0 ? workNs / floorNs : 0;
}

}  // namespace benchfloor
