// Transition lookup: GetTransition for every row of the endpoint table in turn, against copying
// the same rows out of a flat array measured in the same run. The counter "x_copy" is lookup time
// / copy time (the copy of the row's callable is part of both).
#include <benchmark/benchmark.h>

#include <chrono>
#include <tuple>
#include <vector>

#include "statemachine/StateMachine.h"

namespace {

using namespace StateMachine;

std::vector<std::tuple<int, int, int>> EndpointKeys() {
    std::vector<std::tuple<int, int, int>> keys;
    for (int level = 0; level <= 2; ++level)
        for (int state = 0; state <= 19; ++state)
            for (int event = 0; event <= 32; ++event) try {
                    EPStateMachine::GetInstance().GetTransition(level, state, event);
                    keys.emplace_back(level, state, event);
                } catch (const NoTransitionError&) {
                }
    return keys;
}

void TransitionLookup(benchmark::State& state) {
    const auto& machine = EPStateMachine::GetInstance();
    const auto keys = EndpointKeys();
    std::vector<EPTransition> flat;
    for (const auto& [l, s, e] : keys) flat.push_back(machine.GetTransition(l, s, e));

    double copyNs = 0, lookupNs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& row : flat) {
            EPTransition copy = row;
            benchmark::DoNotOptimize(copy.nextState);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (const auto& [l, s, e] : keys) {
            EPTransition row = machine.GetTransition(l, s, e);
            benchmark::DoNotOptimize(row.nextState);
        }
        auto t2 = std::chrono::steady_clock::now();
        copyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        lookupNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["rows"] = static_cast<double>(keys.size());
    state.counters["x_copy"] = copyNs > 0 ? lookupNs / copyNs : 0;
}

BENCHMARK(TransitionLookup);

}  // namespace

BENCHMARK_MAIN();
