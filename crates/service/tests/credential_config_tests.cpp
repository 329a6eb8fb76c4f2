// The credential configuration suite: four cases handed to GoogleTest from a static table, and a
// mock Windows credential store. The cases share nothing, so they may run in any order or at once.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "bootstrap/credential_config.hpp"
#include "bootstrap/credential_loader.hpp"
#include "case_assertions.hpp"
#include "case_registry.hpp"
#include "credential_config_tests_source.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/redaction.hpp"
#include "security/secret_store.hpp"

namespace {

using service::bootstrap::CredentialConfig;
using service::bootstrap::CredentialLoader;
using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;

// Stands in for the Windows credential store, either reachable (and empty: nothing in the suite
// adds to it) or an unreachable backend. Read-only after construction.
class MockWindowsStore final : public service::security::SecretStore {
 public:
  explicit MockWindowsStore(bool available) : available_(available) {}

  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    if (!available_) {
      return std::unexpected(
          SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "mock unavailable"});
    }
    const auto found = secrets_.find(reference);
    if (found == secrets_.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "missing"});
    }
    return found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> secrets_;
  bool available_;
};

void credential_config_tests_redacts_token_output() {
  const std::string_view sample = "shpat_904173625";
  const std::string redacted = service::security::redact_assignment("token", sample);
  CASE_ASSERT(redacted.contains("token="));
  CASE_ASSERT(!redacted.contains(sample.substr(6)));
}

void credential_config_tests_enforces_format_only_validation() {
  // A GitHub OAuth credential, so the client id is required; no store is involved.
  const CredentialConfig cfg{
      .secret_ref = "wincred:github/oauth",
      .client_id = "client-id",
      .client_id_optional = false,
      .label = std::nullopt,
  };
  CASE_ASSERT(cfg.validate_format_only().has_value());
}

void credential_config_tests_reports_missing_secret_without_disclosure() {
  const std::string_view sample = "shpat_SECRET_TOKEN";
  const MockWindowsStore windows_store(/*available=*/true);
  const EncryptedFallbackStore fallback_store(0xA7);
  const CredentialConfig cfg{
      .secret_ref = "encfile:shopify/token",
      .client_id = std::nullopt,
      .client_id_optional = true,
      .label = std::nullopt,
  };
  const CredentialLoader loader(windows_store, fallback_store);

  const auto resolved = loader.resolve_secret(cfg);
  CASE_EXPECT_ERR(resolved, "missing secret must fail");
  const std::string& err = resolved.error();
  CASE_ASSERT(!err.contains(sample));

  const std::string expected =
      std::string(sample.substr(0, 3)) + "***" + std::string(sample.substr(sample.size() - 3));
  CASE_ASSERT_SECRET_EQ(service::security::redact_secret(sample), expected);
}

void credential_config_tests_fallback_roundtrip() {
  const std::string_view sample = "shpat_roundtrip";
  EncryptedFallbackStore store(0x5A);
  const auto stored = store.set("encfile:shopify/token", sample);
  CASE_EXPECT_OK(stored, "set");
  const auto secret = store.get("encfile:shopify/token");
  CASE_EXPECT_OK(secret, "get");
  CASE_ASSERT_SECRET_EQ(*secret, sample);
}

constexpr service::tests::SourceText kSource{
    .path = service::tests::embedded::credential_config_tests_path,
    .text = service::tests::embedded::credential_config_tests_text,
};
static_assert(std::string_view(__FILE__).ends_with(kSource.path));

// The row's name is the body's own identifier, so the two cannot drift apart.
#define CASE_ROW(body) service::tests::integration_case(kSource, #body, &(body))

// Sorted by name in byte order.
constexpr std::array kCases = {
    CASE_ROW(credential_config_tests_enforces_format_only_validation),
    CASE_ROW(credential_config_tests_fallback_roundtrip),
    CASE_ROW(credential_config_tests_redacts_token_output),
    CASE_ROW(credential_config_tests_reports_missing_secret_without_disclosure),
};
static_assert(service::tests::is_valid_table(kCases));

}  // namespace

int main(int argc, char** argv) {
  return service::tests::run_cases("credential_config_tests", kCases, argc, argv);
}
