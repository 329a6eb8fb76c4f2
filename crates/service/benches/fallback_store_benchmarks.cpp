// Throughput of the fallback store's scrambling against memcpy of the same bytes, and the cost
// of a lookup as the store grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "security/encrypted_fallback_store.hpp"

namespace {

using service::security::EncryptedFallbackStore;

constexpr std::string_view kReference = "encfile:shopify/token";

std::string secret_of_size(std::size_t size) {
  std::string secret(size, '\0');
  std::mt19937 engine(7);
  std::ranges::generate(secret, [&engine] { return static_cast<char>(engine()); });
  return secret;
}

void set_bytes_processed(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string source = secret_of_size(static_cast<std::size_t>(state.range(0)));
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state);
}

// Replacing a secret of the same size rewrites its storage in place.
void BM_FallbackSet(benchmark::State& state) {
  const std::string secret = secret_of_size(static_cast<std::size_t>(state.range(0)));
  EncryptedFallbackStore store(0x5A);
  (void)store.set(kReference, secret);
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto stored = store.set(kReference, secret);
    benchmark::DoNotOptimize(stored);
    benchmark::ClobberMemory();
  }
  set_bytes_processed(state);
}

void BM_FallbackGet(benchmark::State& state) {
  EncryptedFallbackStore store(0x5A);
  (void)store.set(kReference, secret_of_size(static_cast<std::size_t>(state.range(0))));
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto secret = store.get(kReference);
    benchmark::DoNotOptimize(secret);
  }
  set_bytes_processed(state);
}

#define SIZES Arg(16)->Arg(4 << 10)->Arg(1 << 20)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_FallbackSet)->SIZES;
BENCHMARK(BM_FallbackGet)->SIZES;
#undef SIZES

// Looks up references in a shuffled order, so a large store is not read from cache alone.
void BM_FallbackGetByStoreSize(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  EncryptedFallbackStore store(0x5A);
  std::vector<std::string> references;
  references.reserve(entries);
  for (std::size_t entry = 0; entry < entries; ++entry) {
    references.push_back("encfile:entry/" + std::to_string(entry));
    (void)store.set(references.back(), "shpat_0123456789");  // 16 bytes: one allocation to read
  }
  std::ranges::shuffle(references, std::mt19937(11));
  std::size_t next = 0;
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto secret = store.get(references[next]);
    benchmark::DoNotOptimize(secret);
    next = next + 1 == entries ? 0 : next + 1;
  }
}
BENCHMARK(BM_FallbackGetByStoreSize)->Arg(1)->Arg(1000)->Arg(1000000);

}  // namespace
