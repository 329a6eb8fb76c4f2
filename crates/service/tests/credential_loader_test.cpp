#include "bootstrap/credential_loader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "security/encrypted_fallback_store.hpp"
#include "security/secret_store.hpp"

namespace {

using service::bootstrap::CredentialConfig;
using service::bootstrap::CredentialLoader;
using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;

// A Windows-side store that gives one fixed answer and records what it was asked.
class ScriptedStore final : public service::security::SecretStore {
 public:
  explicit ScriptedStore(std::expected<std::string, SecretStoreError> answer)
      : answer_(std::move(answer)) {}

  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    asked_.emplace_back(reference);
    return answer_;
  }

  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::expected<std::string, SecretStoreError> answer_;
  mutable std::vector<std::string> asked_;
};

static_assert(std::is_constructible_v<CredentialLoader, ScriptedStore&, EncryptedFallbackStore&>);
static_assert(
    std::is_constructible_v<CredentialLoader, const ScriptedStore&, const EncryptedFallbackStore&>);
static_assert(!std::is_constructible_v<CredentialLoader, ScriptedStore, EncryptedFallbackStore&>);
static_assert(!std::is_constructible_v<CredentialLoader, ScriptedStore&, EncryptedFallbackStore>);
static_assert(!std::is_constructible_v<CredentialLoader, ScriptedStore, EncryptedFallbackStore>);

constexpr std::string_view kWindowsSecret = "shpat_WINDOWS_SIDE";
constexpr std::string_view kFallbackSecret = "shpat_FALLBACK_SIDE";

std::expected<std::string, SecretStoreError> failure(SecretStoreErrorKind kind,
                                                     std::string message) {
  return std::unexpected(SecretStoreError{kind, std::move(message)});
}

struct Row {
  std::string_view label;
  std::string secret_ref;
  bool client_id_optional;
  std::expected<std::string, SecretStoreError> windows_answer;
  bool fallback_holds_reference;
  bool windows_asked;
  std::expected<std::string, std::string> result;
};

const Row kRows[] = {
    {"invalid reference consults no store", "", true, std::string(kWindowsSecret), true, false,
     std::unexpected("invalid secret_ref: secret_ref is required")},
    {"missing client id consults no store", "wincred:github/oauth", false,
     std::string(kWindowsSecret), true, false,
     std::unexpected("invalid client_id: github oauth client_id is required")},
    {"windows secret", "wincred:github/oauth", true, std::string(kWindowsSecret), true, true,
     std::string(kWindowsSecret)},
    {"windows missing does not fall back", "encfile:shopify/token", true,
     failure(SecretStoreErrorKind::Missing, "missing"), true, true,
     std::unexpected(
         "windows secret resolution failed for encfile:shopify/token: missing: missing")},
    {"invalid reference does not fall back", "wincred:github/oauth", true,
     failure(SecretStoreErrorKind::InvalidReference, "bad path"), true, true,
     std::unexpected("windows secret resolution failed for wincred:github/oauth: "
                     "invalid_reference: bad path")},
    {"write failure does not fall back", "wincred:github/oauth", true,
     failure(SecretStoreErrorKind::WriteFailed, "locked"), true, true,
     std::unexpected("windows secret resolution failed for wincred:github/oauth: write_failed: "
                     "locked")},
    {"unavailable backend falls back", "encfile:shopify/token", true,
     failure(SecretStoreErrorKind::BackendUnavailable, "mock unavailable"), true, true,
     std::string(kFallbackSecret)},
    {"fallback whatever the prefix", "wincred:github/oauth", true,
     failure(SecretStoreErrorKind::BackendUnavailable, "mock unavailable"), true, true,
     std::string(kFallbackSecret)},
    {"fallback lacks the reference", "encfile:shopify/token", true,
     failure(SecretStoreErrorKind::BackendUnavailable, "mock unavailable"), false, true,
     std::unexpected("fallback secret resolution failed for encfile:shopify/token: missing: "
                     "fallback secret not found: encfile:shopify/token")},
    {"reference used untrimmed", "encfile:shopify/token ", true,
     failure(SecretStoreErrorKind::BackendUnavailable, "mock unavailable"), false, true,
     std::unexpected("fallback secret resolution failed for encfile:shopify/token : missing: "
                     "fallback secret not found: encfile:shopify/token ")},
};

bool mentions_a_secret(std::string_view text) {
  return text.contains(kWindowsSecret) || text.contains(kFallbackSecret);
}

TEST(CredentialLoader, FollowsTheFailureTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    const ScriptedStore windows(row.windows_answer);
    EncryptedFallbackStore fallback(0x3C);
    if (row.fallback_holds_reference) {
      ASSERT_TRUE(fallback.set(row.secret_ref, kFallbackSecret).has_value());
    }
    const CredentialConfig config{
        .secret_ref = row.secret_ref,
        .client_id = std::nullopt,
        .client_id_optional = row.client_id_optional,
        .label = std::nullopt,
    };
    const CredentialLoader loader(windows, fallback);

    const auto result = loader.resolve_secret(config);

    if (row.windows_asked) {
      ASSERT_EQ(windows.asked().size(), 1U);
      EXPECT_EQ(windows.asked().front(), row.secret_ref);
    } else {
      EXPECT_TRUE(windows.asked().empty());
    }
    if (row.result.has_value()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(*result == *row.result) << "the wrong secret came back";
    } else {
      ASSERT_FALSE(result.has_value()) << "a secret came back";
      // Only an error text known to be free of secrets may be printed.
      ASSERT_FALSE(mentions_a_secret(result.error())) << "the error text discloses a secret";
      EXPECT_EQ(result.error(), row.result.error());
    }
  }
}

TEST(CredentialLoader, ResolvesRepeatedlyWithoutChangingTheStores) {
  const ScriptedStore windows(failure(SecretStoreErrorKind::BackendUnavailable, "down"));
  EncryptedFallbackStore fallback(0x99);
  ASSERT_TRUE(fallback.set("encfile:a", kFallbackSecret).has_value());
  const CredentialConfig config{.secret_ref = "encfile:a",
                                .client_id = std::nullopt,
                                .client_id_optional = true,
                                .label = std::nullopt};
  const CredentialLoader loader(windows, fallback);
  for (int round = 0; round < 3; ++round) {
    const auto result = loader.resolve_secret(config);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(*result == kFallbackSecret) << "round " << round;
  }
}

}  // namespace
