#include "bootstrap/credential_loader.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "case_assertions.hpp"
#include "mock_windows_store.hpp"
#include "random_text.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/secret_store.hpp"

namespace {

using service::bootstrap::CredentialConfig;
using service::bootstrap::CredentialLoader;
using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::tests::MockWindowsStore;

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

const std::string kOddReference = std::string("encfile:a\0b Z\xc3\xbcrich\xe2\x82\xac\xff|", 24) +
                                  std::string(5000, 'r') + "|end";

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
    // The reference is carried whole into both texts: past a NUL, in any bytes, at any length.
    {"an odd reference carried whole from the Windows side", kOddReference, true,
     failure(SecretStoreErrorKind::Missing, "gone"), true, true,
     std::unexpected("windows secret resolution failed for " + kOddReference + ": missing: gone")},
    {"an odd reference carried whole from the fallback", kOddReference, true,
     failure(SecretStoreErrorKind::BackendUnavailable, "mock unavailable"), false, true,
     std::unexpected("fallback secret resolution failed for " + kOddReference +
                     ": missing: fallback secret not found: " + kOddReference)},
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
        .client_id_optional = row.client_id_optional,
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
      CASE_EXPECT_SECRET_EQ(*result, *row.result) << "the wrong secret came back";
    } else {
      ASSERT_FALSE(result.has_value()) << "a secret came back";
      // Only an error text known to be free of secrets may be printed.
      ASSERT_FALSE(mentions_a_secret(result.error())) << "the error text discloses a secret";
      EXPECT_EQ(result.error(), row.result.error());
    }
  }
}

// An empty secret is a secret, from either store: it comes back as it is, and the loader looks no
// further for another.
TEST(CredentialLoader, AnEmptySecretIsASecret) {
  struct EmptyRow {
    std::string_view label;
    std::expected<std::string, SecretStoreError> windows_answer;
    std::string_view fallback_secret;
  };
  const EmptyRow rows[] = {
      {"from the Windows side, the fallback holding another", std::string(), kFallbackSecret},
      {"from the Windows side, the fallback holding an empty one", std::string(), ""},
      {"from the fallback", failure(SecretStoreErrorKind::BackendUnavailable, "unavailable"), ""},
  };
  const std::string reference = "encfile:shopify/token";
  for (const EmptyRow& row : rows) {
    SCOPED_TRACE(row.label);
    const ScriptedStore windows(row.windows_answer);
    EncryptedFallbackStore fallback(0x3C);
    ASSERT_TRUE(fallback.set(reference, row.fallback_secret).has_value());
    const CredentialLoader loader(windows, fallback);
    const auto result = loader.resolve_secret(
        CredentialConfig{.secret_ref = reference, .client_id_optional = true});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->empty()) << "another secret came back";
    EXPECT_EQ(windows.asked().size(), 1U);
  }
}

TEST(CredentialLoader, ResolvesRepeatedlyWithoutChangingTheStores) {
  const ScriptedStore windows(failure(SecretStoreErrorKind::BackendUnavailable, "down"));
  EncryptedFallbackStore fallback(0x99);
  ASSERT_TRUE(fallback.set("encfile:a", kFallbackSecret).has_value());
  const CredentialConfig config{.secret_ref = "encfile:a", .client_id_optional = true};
  const CredentialLoader loader(windows, fallback);
  for (int round = 0; round < 3; ++round) {
    const auto result = loader.resolve_secret(config);
    ASSERT_TRUE(result.has_value()) << result.error();
    CASE_EXPECT_SECRET_EQ(*result, kFallbackSecret) << "round " << round;
  }
}

// Canaries are drawn from characters that no reference, store message or fixed wording here
// uses, so any piece of one found in an error text can only have come from a stored secret: no
// seed can make the check below fail while the loader is right.
constexpr std::string_view kCanaryAlphabet[] = {
    "\xce\xa9",     "\xce\x94",     "\xd0\x96",         "\xe6\xbc\xa2",
    "\xe5\xad\x97", "\xe2\x98\x83", "\xf0\x9f\x90\x89", "\xf0\x9f\xa6\x8a"};

enum class WindowsSide : std::uint8_t { Available, Unavailable, InvalidReference, WriteFailed };

struct DisclosureRow {
  std::string_view label;
  std::string_view secret_ref;
  bool client_id_optional;
  bool valid;  // the configuration passes the format check
  WindowsSide windows;
};

// Every way resolve_secret can fail.
constexpr DisclosureRow kDisclosureRows[] = {
    {"empty reference", "", true, false, WindowsSide::Available},
    {"leading blank", " encfile:shopify/token", true, false, WindowsSide::Unavailable},
    {"unknown scheme", "file:shopify/token", true, false, WindowsSide::Unavailable},
    {"client id required", "wincred:github/oauth", false, false, WindowsSide::Available},
    {"windows missing", "encfile:shopify/token", true, true, WindowsSide::Available},
    {"windows invalid reference", "wincred:github/oauth", true, true,
     WindowsSide::InvalidReference},
    {"windows write failure", "wincred:github/oauth", true, true, WindowsSide::WriteFailed},
    {"fallback missing", "encfile:shopify/token", true, true, WindowsSide::Unavailable},
};

// Where a canary is placed: always under references near the row's own, and under the row's own
// reference in each store that the loader must not answer from.
MockWindowsStore::Secrets canary_entries(const DisclosureRow& row, bool own_reference,
                                         const std::string& canary) {
  const std::string own(row.secret_ref);
  MockWindowsStore::Secrets entries = {
      {own + "/other", canary}, {"encfile:other", canary}, {"wincred:other", canary}};
  if (own_reference) {
    entries.emplace(own, canary);
  }
  return entries;
}

std::string failure_of(const DisclosureRow& row, const service::security::SecretStore& windows,
                       const EncryptedFallbackStore& fallback) {
  const CredentialConfig config{.secret_ref = std::string(row.secret_ref),
                                .client_id_optional = row.client_id_optional};
  const auto result = CredentialLoader(windows, fallback).resolve_secret(config);
  return result.has_value() ? std::string() : result.error();
}

TEST(CredentialLoaderProperty, NoErrorTextHoldsAPieceOfAStoredSecret) {
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  for (const DisclosureRow& row : kDisclosureRows) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 200; ++round) {
      const std::string canary = random.pick(kCanaryAlphabet, random.size_between(2, 12));
      // 1: only the Windows side holds it, 2: only the fallback store, 3: both.
      const std::size_t placement = random.size_between(1, 3);
      const bool in_windows = (placement & 1U) != 0;
      const bool in_fallback = (placement & 2U) != 0;

      // The loader rightly answers from a store that holds the row's own reference when the
      // configuration is valid and that store is the one it consults.
      const bool windows_answers = row.valid && row.windows == WindowsSide::Available;
      const bool fallback_answers = row.valid && row.windows == WindowsSide::Unavailable;

      const MockWindowsStore mock(
          row.windows == WindowsSide::Available,
          in_windows ? canary_entries(row, !windows_answers, canary) : MockWindowsStore::Secrets{});
      const ScriptedStore scripted(failure(row.windows == WindowsSide::InvalidReference
                                               ? SecretStoreErrorKind::InvalidReference
                                               : SecretStoreErrorKind::WriteFailed,
                                           "store refused"));
      const bool mocked =
          row.windows == WindowsSide::Available || row.windows == WindowsSide::Unavailable;

      EncryptedFallbackStore fallback(static_cast<std::uint8_t>(random.size_between(0, 255)));
      if (in_fallback) {
        for (const auto& [reference, secret] : canary_entries(row, !fallback_answers, canary)) {
          ASSERT_TRUE(fallback.set(reference, secret).has_value());
        }
      }

      const std::string error =
          mocked ? failure_of(row, mock, fallback) : failure_of(row, scripted, fallback);
      ASSERT_FALSE(error.empty()) << "round " << round << ": a secret came back";
      for (std::size_t at = 0; at + 4 <= canary.size(); ++at) {
        ASSERT_FALSE(error.contains(std::string_view(canary).substr(at, 4)))
            << "round " << round << ": the error text holds 4 bytes of a stored secret";
      }
    }
  }
}

}  // namespace
