// Redaction reads only the two ends of a value, and the format check stops at the first
// character that settles it, so both should cost the same whatever the value's length.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>

#include "allocation_counter.hpp"
#include "bootstrap/credential_config.hpp"
#include "security/redaction.hpp"

namespace {

using service::bootstrap::CredentialConfig;

void BM_RedactSecret(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(state.range(0)), 'x');
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto redacted = service::security::redact_secret(value);
    benchmark::DoNotOptimize(redacted);
  }
}
BENCHMARK(BM_RedactSecret)->Arg(8)->Arg(1 << 10)->Arg(1 << 20);

void run_validation(benchmark::State& state, const CredentialConfig& config) {
  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto outcome = config.validate_format_only();
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_ValidateTypical(benchmark::State& state) {
  run_validation(state,
                 CredentialConfig{.secret_ref = "wincred:github/oauth", .client_id = "client-id"});
}
BENCHMARK(BM_ValidateTypical);

// Half a mebibyte of blanks on each side of the reference: the blank scan reads all the leading
// ones before the prefix check refuses the reference.
void BM_ValidatePaddedReference(benchmark::State& state) {
  const std::string pad((1 << 20) / 2, ' ');
  run_validation(state, CredentialConfig{.secret_ref = pad + "wincred:github/oauth" + pad,
                                         .client_id = "client-id"});
}
BENCHMARK(BM_ValidatePaddedReference);

// Blanks after the reference only: valid, and settled by its first character.
void BM_ValidateTrailingBlanks(benchmark::State& state) {
  run_validation(state,
                 CredentialConfig{.secret_ref = "wincred:github/oauth" + std::string(1 << 20, ' '),
                                  .client_id = "client-id"});
}
BENCHMARK(BM_ValidateTrailingBlanks);

}  // namespace
