#pragma once

// Counts calls of the global operator new in this process, which the benchmarks report per call.

#include <cstdint>

#include <benchmark/benchmark.h>

namespace service::benches {

[[nodiscard]] std::uint64_t allocations() noexcept;

// Counts the allocations made while it lives and reports them per iteration as "allocs".
class AllocationsPerCall {
 public:
  explicit AllocationsPerCall(benchmark::State& state) noexcept
      : state_(state), start_(allocations()) {}
  AllocationsPerCall(const AllocationsPerCall&) = delete;
  AllocationsPerCall& operator=(const AllocationsPerCall&) = delete;
  ~AllocationsPerCall() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace service::benches
