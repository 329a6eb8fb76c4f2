// The credential configuration suite: four cases and the static table that hands them to
// GoogleTest. The mock Windows credential store they use is a component of its own
// (mock_windows_store), so that other tests can build it too. The cases share nothing, so they
// may run in any order or at once.
//
// The bodies are reached through credential_config_cases() too, by tests that run all four at
// once on many threads; each body builds its own stores, configuration and loader.
//
// Each row reports the line and columns of its case's definition, found in this file's own text
// at compile time. CTest checks the lines the harness reports, so code added above the first case
// moves them all and must come with new expected lines.

#include "credential_config_tests.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "bootstrap/credential_config.hpp"
#include "bootstrap/credential_loader.hpp"
#include "case_assertions.hpp"
#include "case_registry.hpp"
#include "credential_config_tests_source.hpp"
#include "mock_windows_store.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/redaction.hpp"

namespace service::tests {
namespace {

using bootstrap::CredentialConfig;
using bootstrap::CredentialLoader;
using security::EncryptedFallbackStore;
using security::redact_assignment;
using security::redact_secret;

constexpr SourceText kSource{
    .path = embedded::credential_config_tests_path,
    .text = embedded::credential_config_tests_text,
};
static_assert(std::string_view(__FILE__).ends_with(kSource.path));

// The row's name is the body's own identifier, so the two cannot drift apart.
#define CASE_ROW(body) integration_case(kSource, #body, &(body))

// The samples below are the secrets each case guards: none of them may reach a failure report,
// so they are compared only through CASE_ASSERT_SECRET_EQ or checked for absence.

void credential_config_tests_redacts_token_output() {
  const std::string_view sample = "shpat_904173625";
  const std::string redacted = redact_assignment("token", sample);
  CASE_ASSERT(redacted.contains("token="));
  CASE_ASSERT(!redacted.contains(sample.substr(6)));
}

void credential_config_tests_enforces_format_only_validation() {
  // A GitHub OAuth credential, so the client id is required and present. No store and no
  // loader is involved: the check looks at the record alone.
  const CredentialConfig cfg{
      .secret_ref = "wincred:github/oauth",
      .client_id = "client-id",
      .client_id_optional = false,
  };
  CASE_ASSERT(cfg.validate_format_only().has_value());
}

void credential_config_tests_reports_missing_secret_without_disclosure() {
  const std::string_view sample = "shpat_SECRET_TOKEN";
  const MockWindowsStore windows_store(/*available=*/true);
  const EncryptedFallbackStore fallback_store(0xA7);
  const CredentialConfig cfg{
      .secret_ref = "encfile:shopify/token",
      .client_id_optional = true,
  };
  // The Windows side is reachable and answers Missing, so the loader reports that and never
  // asks the fallback store, empty here, for the reference.
  const CredentialLoader loader(windows_store, fallback_store);

  const auto resolved = loader.resolve_secret(cfg);
  CASE_ASSERT_ERR(resolved, "missing secret must fail");
  const std::string& err = resolved.error();
  CASE_ASSERT(!err.contains(sample));

  const std::string expected =
      std::string(sample.substr(0, 3)) + "***" + std::string(sample.substr(sample.size() - 3));
  CASE_ASSERT_SECRET_EQ(redact_secret(sample), expected);
}

void credential_config_tests_fallback_roundtrip() {
  const std::string_view sample = "shpat_roundtrip";
  EncryptedFallbackStore store(0x5A);
  const auto stored = store.set("encfile:shopify/token", sample);
  CASE_ASSERT_OK(stored, "set");
  const auto secret = store.get("encfile:shopify/token");
  CASE_ASSERT_OK(secret, "get");
  CASE_ASSERT_SECRET_EQ(*secret, sample);
}

// Sorted by name in byte order.
constexpr std::array kCases = {
    CASE_ROW(credential_config_tests_enforces_format_only_validation),
    CASE_ROW(credential_config_tests_fallback_roundtrip),
    CASE_ROW(credential_config_tests_redacts_token_output),
    CASE_ROW(credential_config_tests_reports_missing_secret_without_disclosure),
};
static_assert(is_valid_table(kCases));

}  // namespace

std::span<const CaseRow> credential_config_cases() noexcept { return kCases; }

}  // namespace service::tests
