// The benchmarks' main: Google Benchmark's own, after putting the heap in one steady state for
// every benchmark, baselines and subjects alike.
//
// glibc's defaults make the cost of an allocation depend on what ran before it. A block freed next
// to the top of the heap merges into it and, past the trim threshold, goes back to the system, so
// a loop that allocates and frees at the top pays for the system call and the page faults that
// bring the memory back on each round; and the first free of a block served by mmap raises the
// mmap threshold, so that the same size is served from the heap afterwards. Fixed settings stop
// both, and one large block touched and freed before any benchmark leaves the heap's pages mapped.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMmapThreshold = 256 << 20;  // above any block a benchmark asks for
constexpr int kTrimThreshold = 1 << 30;    // never reached: freed memory stays in the heap
constexpr std::size_t kWarmHeap = 192U << 20;

void steady_heap() {
  // A setting of the mmap threshold also turns off its adjustment at run time.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_TOP_PAD, 0);
  void* block = std::malloc(kWarmHeap);
  if (block != nullptr) {
    std::memset(block, 1, kWarmHeap);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

}  // namespace

int main(int argc, char** argv) {
  steady_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
