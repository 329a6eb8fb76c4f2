// Throughput of the fallback store's scrambling against its floor and its peer: memcpy and a
// std::string copy of the same bytes (what any get that returns a fresh copy pays at least), and
// a plain std::unordered_map<std::string, std::string> lookup with a copy (what a user would write
// instead of this store). Then the cost of a lookup as the store grows.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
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

// The floor of every get: a fresh copy of a string of the same size.
void BM_StringCopy(benchmark::State& state) {
  const std::string source = secret_of_size(static_cast<std::size_t>(state.range(0)));
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    std::string copy = source;
    benchmark::DoNotOptimize(copy);
  }
  set_bytes_processed(state);
}

// The peer: the same lookup and copy from a plain map, with nothing scrambled.
void BM_UnorderedMapGet(benchmark::State& state) {
  std::unordered_map<std::string, std::string> map;
  map.emplace(kReference, secret_of_size(static_cast<std::size_t>(state.range(0))));
  const std::string reference(kReference);
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    const auto found = map.find(reference);
    std::string copy = found->second;
    benchmark::DoNotOptimize(copy);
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

// The XOR and the allocation of the result alone, without a lookup: what get pays beyond memcpy.
void BM_ScrambleText(benchmark::State& state) {
  const std::string secret = secret_of_size(static_cast<std::size_t>(state.range(0)));
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto scrambled = service::security::scramble_text(secret, 0x5A);
    benchmark::DoNotOptimize(scrambled);
  }
  set_bytes_processed(state);
}

#define SIZES Arg(16)->Arg(4 << 10)->Arg(1 << 20)
// get beside its floor and its peer.
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_StringCopy)->SIZES;
BENCHMARK(BM_UnorderedMapGet)->SIZES;
BENCHMARK(BM_FallbackGet)->SIZES;
BENCHMARK(BM_ScrambleText)->SIZES;
BENCHMARK(BM_FallbackSet)->SIZES;
#undef SIZES

// A store of `entries` secrets of 16 bytes each (one allocation to read back), and its references
// in a shuffled order.
struct FilledStore {
  explicit FilledStore(std::size_t entries) : store(0x5A) {
    references.reserve(entries);
    for (std::size_t entry = 0; entry < entries; ++entry) {
      references.push_back("encfile:entry/" + std::to_string(entry));
      (void)store.set(references.back(), "shpat_0123456789");
    }
    std::ranges::shuffle(references, std::mt19937(11));
  }
  EncryptedFallbackStore store;
  std::vector<std::string> references;
};

// Every call asks for the next reference in shuffled order, so a large store is read from memory
// rather than cache.
void BM_FallbackGetByStoreSize(benchmark::State& state) {
  const FilledStore filled(static_cast<std::size_t>(state.range(0)));
  std::size_t next = 0;
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto secret = filled.store.get(filled.references[next]);
    benchmark::DoNotOptimize(secret);
    next = next + 1 == filled.references.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_FallbackGetByStoreSize)->Arg(1)->Arg(1000)->Arg(1000000);

// The same reference on every call: the work of a lookup, with its entry in cache.
void BM_FallbackGetHotByStoreSize(benchmark::State& state) {
  const FilledStore filled(static_cast<std::size_t>(state.range(0)));
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto secret = filled.store.get(filled.references.front());
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_FallbackGetHotByStoreSize)->Arg(1)->Arg(1000)->Arg(1000000);

}  // namespace
