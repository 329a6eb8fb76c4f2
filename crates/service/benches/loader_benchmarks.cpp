// resolve_secret down each branch of the loader's failure table.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "allocation_counter.hpp"
#include "bootstrap/credential_loader.hpp"
#include "mock_windows_store.hpp"
#include "security/encrypted_fallback_store.hpp"

namespace {

using service::bootstrap::CredentialConfig;
using service::bootstrap::CredentialLoader;
using service::security::EncryptedFallbackStore;
using service::tests::MockWindowsStore;

enum Branch : int {
  kInvalidReference,
  kInvalidClientId,
  kWindowsAnswers,
  kWindowsMissing,
  kFallbackAnswers,
  kFallbackMissing,
};

void BM_ResolveSecret(benchmark::State& state) {
  const auto branch = static_cast<Branch>(state.range(0));
  const bool windows_up = branch != kFallbackAnswers && branch != kFallbackMissing;
  const MockWindowsStore windows(windows_up, {{"wincred:github/oauth", "gho_WINDOWS_SECRET"}});
  EncryptedFallbackStore fallback(0x5A);
  (void)fallback.set("encfile:shopify/token", "shpat_FALLBACK_SECRET");
  const CredentialLoader loader(windows, fallback);

  CredentialConfig config{.secret_ref = "wincred:github/oauth", .client_id = "client-id"};
  switch (branch) {
    case kInvalidReference:
      config.secret_ref = "file:github/oauth";
      break;
    case kInvalidClientId:
      config.client_id = std::nullopt;
      break;
    case kWindowsMissing:
    case kFallbackMissing:
      config.secret_ref = "encfile:absent";
      break;
    case kFallbackAnswers:
      config.secret_ref = "encfile:shopify/token";
      break;
    case kWindowsAnswers:
      break;
  }
  state.SetLabel(std::array{"invalid reference", "invalid client id", "windows answers",
                            "windows missing", "fallback answers",
                            "fallback missing"}[static_cast<std::size_t>(branch)]);

  const service::benches::AllocationsPerCall allocations(state);
  for (auto _ : state) {
    auto resolved = loader.resolve_secret(config);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveSecret)->DenseRange(kInvalidReference, kFallbackMissing);

}  // namespace
