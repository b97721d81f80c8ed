// Measures a piece of work against its floor in one run: each iteration runs `batch` calls of the
// floor, then `batch` calls of the work, so both see the same machine state. Reported per call:
// "floor_ns", "work_ns" and the ratio counter (work time / floor time). The benchmark's own time is
// the whole iteration, so --benchmark_min_time bounds the run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/Utils.h"

namespace benchfloor {

template <class Floor, class Work>
void Alternate(benchmark::State& state, int batch, const char* ratio, Floor&& floor, Work&& work) {
    using Clock = std::chrono::steady_clock;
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
    const double calls = static_cast<double>(state.iterations()) * batch;
    if (calls == 0) return;
    state.counters["floor_ns"] = floorNs / calls;
    state.counters["work_ns"] = workNs / calls;
    state.counters[ratio] = floorNs > 0 ? workNs / floorNs : 0;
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
    std::uint32_t crc = Crc32c(copy.data(), copy.size() >= 4 ? copy.size() - 4 : 0);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
}

}  // namespace benchfloor
