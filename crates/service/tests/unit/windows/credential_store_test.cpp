// The Windows Credential Manager store against the real API (Wine's, in CI). Each test keeps its
// credentials under a target prefix of its own and removes them all at the end.

#include "windows/credential_store.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bootstrap/credential_loader.hpp"
#include "case_assertions.hpp"
#include "security/encrypted_fallback_store.hpp"

namespace {

using service::security::CredentialOperation;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::security::WindowsCredentialStore;

// An independent UTF-8 to UTF-16 conversion, to check what the store writes.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), units);
  return out;
}

// Writes a generic credential directly, as cmdkey or Credential Manager would.
bool write_raw(const std::wstring& target, const void* blob, std::size_t bytes) {
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = const_cast<wchar_t*>(target.c_str());
  credential.CredentialBlobSize = static_cast<DWORD>(bytes);
  credential.CredentialBlob = static_cast<BYTE*>(const_cast<void*>(blob));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  std::wstring user = L"service-tests";
  credential.UserName = user.data();
  return CredWriteW(&credential, 0) != FALSE;
}

// Puts the raw blob stored under `target` in `blob`, and how it persists in `persist`; false when
// there is none.
bool read_raw(const std::wstring& target, std::wstring& blob, DWORD& persist) {
  PCREDENTIALW credential = nullptr;
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential) == FALSE) {
    return false;
  }
  blob.assign(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
              credential->CredentialBlobSize / sizeof(wchar_t));
  persist = credential->Persist;
  CredFree(credential);
  return true;
}

class WindowsCredentialStoreTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::wstring& target : targets()) {
      CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
    }
    EXPECT_TRUE(targets().empty()) << "credentials were left behind";
  }

  // The prefix of every target this test uses: "service-tests/<process>/<test>/".
  [[nodiscard]] std::string prefix() const {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return "service-tests/" + std::to_string(GetCurrentProcessId()) + "/" + info->name() + "/";
  }
  [[nodiscard]] std::string reference(std::string_view name) const {
    return "wincred:" + prefix() + std::string(name);
  }
  [[nodiscard]] std::wstring target(std::string_view name) const {
    return widen(prefix() + std::string(name));
  }

  // Every credential under this test's prefix, as Windows lists them.
  [[nodiscard]] std::vector<std::wstring> targets() const {
    std::vector<std::wstring> found;
    const std::wstring filter = widen(prefix()) + L"*";
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    if (CredEnumerateW(filter.c_str(), 0, &count, &list) != FALSE) {
      for (DWORD i = 0; i < count; ++i) {
        found.emplace_back(list[i]->TargetName);
      }
      CredFree(list);
    }
    return found;
  }

  WindowsCredentialStore store_;
};

void expect_error(const std::expected<std::string, SecretStoreError>& result,
                  SecretStoreErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "a secret came back";
  EXPECT_EQ(result.error(), (SecretStoreError{kind, message}));
}

void expect_error(const std::expected<void, SecretStoreError>& result, SecretStoreErrorKind kind,
                  const std::string& message) {
  ASSERT_FALSE(result.has_value()) << "succeeded";
  EXPECT_EQ(result.error(), (SecretStoreError{kind, message}));
}

// Neither `get` nor `remove` finds a credential under `ref`.
void expect_missing(WindowsCredentialStore& store, const std::string& ref) {
  expect_error(store.get(ref), SecretStoreErrorKind::Missing,
               "windows credential not found: " + ref);
  expect_error(store.remove(ref), SecretStoreErrorKind::Missing,
               "windows credential not found: " + ref);
}

struct RoundTripRow {
  std::string_view label;
  std::string secret;
};

const RoundTripRow kRoundTrips[] = {
    {"ascii", "gho_0123456789abcdef"},
    {"two-byte characters", "p\xc3\xa4ssw\xc3\xb6rd"},
    {"three-byte characters", "\xe2\x82\xac\xe6\xbc\xa2\xe5\xad\x97"},
    {"four-byte characters", "\xf0\x9f\x94\x91\xf0\x9f\x98\x80"},
    {"empty", ""},
    {"ascii at the blob limit", std::string(1280, 'k')},
    {"four-byte characters at the blob limit",
     [] {
       std::string s;
       for (int i = 0; i < 640; ++i) {
         s += "\xf0\x9f\x94\x91";
       }
       return s;
     }()},
};

TEST_F(WindowsCredentialStoreTest, RoundTripsUtf8AsUtf16Text) {
  for (const RoundTripRow& row : kRoundTrips) {
    SCOPED_TRACE(row.label);
    const std::string name(row.label);
    ASSERT_TRUE(store_.set(reference(name), row.secret).has_value());
    const auto got = store_.get(reference(name));
    ASSERT_TRUE(got.has_value()) << got.error();
    CASE_EXPECT_SECRET_EQ(*got, row.secret);
    std::wstring blob;
    DWORD persist = 0;
    ASSERT_TRUE(read_raw(target(name), blob, persist));
    EXPECT_TRUE(blob == widen(row.secret)) << "the stored blob is not the secret's UTF-16 text";
    EXPECT_EQ(persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  }
}

TEST_F(WindowsCredentialStoreTest, SecondSetReplacesTheFirst) {
  ASSERT_TRUE(store_.set(reference("token"), "first-and-longer-secret").has_value());
  ASSERT_TRUE(store_.set(reference("token"), "second").has_value());
  const auto got = store_.get(reference("token"));
  ASSERT_TRUE(got.has_value()) << got.error();
  CASE_EXPECT_SECRET_EQ(*got, "second");
}

TEST_F(WindowsCredentialStoreTest, RefusesSecretsPastTheBlobLimit) {
  std::string four_byte;
  for (int i = 0; i < 641; ++i) {
    four_byte += "\xf0\x9f\x94\x91";
  }
  // 1281 units of two bytes; 641 surrogate pairs of four. 1280 units fit (RoundTrips...).
  const std::pair<std::string, std::string_view> rows[] = {{std::string(1281, 'k'), "2562"},
                                                           {four_byte, "2564"}};
  for (const auto& [secret, bytes] : rows) {
    const std::string ref = reference("long");
    const std::string message = "the secret takes " + std::string(bytes) +
                                " bytes as UTF-16, more than the 2560 Credential Manager holds; "
                                "nothing was written";
    expect_error(store_.check_secret(secret), SecretStoreErrorKind::WriteFailed, message);
    expect_error(store_.set(ref, secret), SecretStoreErrorKind::WriteFailed, message);
    expect_missing(store_, ref);
  }
  EXPECT_TRUE(store_.check_secret(std::string(1280, 'k')).has_value());
}

TEST_F(WindowsCredentialStoreTest, RefusesSecretsThatAreNotUtf8) {
  const std::string ref = reference("bytes");
  const std::string message =
      "the secret is not valid UTF-8 text, which Credential Manager holds as UTF-16; nothing was "
      "written";
  expect_error(store_.check_secret("gho_\xff\xfe"), SecretStoreErrorKind::WriteFailed, message);
  expect_error(store_.set(ref, "gho_\xff\xfe"), SecretStoreErrorKind::WriteFailed, message);
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(store_.check_secret("gho_\xc3\xa9").has_value());
}

TEST_F(WindowsCredentialStoreTest, AbsentCredentialIsMissing) {
  const std::string ref = reference("absent");
  expect_missing(store_, ref);
}

TEST_F(WindowsCredentialStoreTest, RemoveThenGetIsMissing) {
  const std::string ref = reference("token");
  ASSERT_TRUE(store_.set(ref, "gho_REMOVED").has_value());
  ASSERT_TRUE(store_.remove(ref).has_value());
  expect_missing(store_, ref);
}

// A target is found by its whole name only: among targets a byte shorter, a byte longer or a part
// longer, the reference is missing until it is set, and then it alone holds the new secret. The
// command tells "added" from "replaced" by this get.
TEST_F(WindowsCredentialStoreTest, GetTakesOnlyItsOwnTargetAmongSimilarOnes) {
  const std::string wanted = reference("app/token");
  const std::vector<std::string> similar = {reference("app/toke"), reference("app/token2"),
                                            reference("app/token/x")};
  for (const std::string& other : similar) {
    ASSERT_TRUE(store_.set(other, "gho_OTHER_" + std::to_string(other.size())).has_value());
  }
  expect_missing(store_, wanted);
  ASSERT_TRUE(store_.set(wanted, "gho_WANTED").has_value());
  const auto got = store_.get(wanted);
  ASSERT_TRUE(got.has_value()) << got.error();
  CASE_EXPECT_SECRET_EQ(*got, "gho_WANTED");
  for (const std::string& other : similar) {
    const auto kept = store_.get(other);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    CASE_EXPECT_SECRET_EQ(*kept, "gho_OTHER_" + std::to_string(other.size()));
  }
  EXPECT_EQ(targets().size(), similar.size() + 1);
}

// Windows (and Wine) find "Token" under "TOKEN"; references are exact text, so the store must not.
TEST_F(WindowsCredentialStoreTest, TargetsDifferingOnlyInCaseAreOtherReferences) {
  const std::string stored = reference("Token");
  const std::string other = reference("TOKEN");
  ASSERT_TRUE(store_.set(stored, "gho_ORIGINAL").has_value());

  expect_missing(store_, other);
  // A reference this store cannot hold beside the other (exit 1 in service-secret), naming the
  // one that is there.
  expect_error(store_.set(other, "gho_REPLACEMENT"), SecretStoreErrorKind::InvalidReference,
               "Credential Manager holds " + stored + ", which differs from " + other +
                   " only in case, and Windows would replace it; use that reference, or remove "
                   "it first");
  EXPECT_EQ(targets().size(), 1U);
  const auto kept = store_.get(stored);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  CASE_EXPECT_SECRET_EQ(*kept, "gho_ORIGINAL");
}

TEST_F(WindowsCredentialStoreTest, RefusesReferencesItCannotName) {
  const std::string within = prefix();
  struct Row {
    std::string_view label;
    std::string reference;
    std::string_view message;
  };
  const Row rows[] = {
      {"another scheme", "encfile:" + within + "x", "not a wincred: reference: "},
      {"upper-case scheme", "WINCRED:" + within + "x", "not a wincred: reference: "},
      {"empty reference", "", "not a wincred: reference: "},
      {"empty target", "wincred:", "empty target name in "},
      {"nul in the target", "wincred:" + within + std::string("a\0b", 3),
       "target name holds a nul character: "},
      {"not UTF-8", "wincred:" + within + "\xff", "reference is not valid utf-8: "},
      {"lone surrogate", "wincred:" + within + "\xed\xa0\x80", "reference is not valid utf-8: "},
      {"32768 characters", "wincred:" + within + std::string(32768 - within.size(), 'a'),
       "target name longer than 32767 characters: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string message = std::string(row.message) + row.reference;
    expect_error(store_.get(row.reference), SecretStoreErrorKind::InvalidReference, message);
    expect_error(store_.set(row.reference, "gho_NEVER_WRITTEN"),
                 SecretStoreErrorKind::InvalidReference, message);
    expect_error(store_.remove(row.reference), SecretStoreErrorKind::InvalidReference, message);
    const auto checked = store_.check_reference(row.reference);
    ASSERT_FALSE(checked.has_value()) << "check_reference accepts what the calls refuse";
    EXPECT_EQ(checked.error(), (SecretStoreError{SecretStoreErrorKind::InvalidReference, message}));
  }
  EXPECT_TRUE(targets().empty()) << "a refused reference reached the API";
}

TEST_F(WindowsCredentialStoreTest, TargetOf32767CharactersIsAccepted) {
  // Wine holds no target of 256 characters or more, so only the check is exercised here: the
  // longest targets pass it and reach the API, which finds nothing. Characters are UTF-16 units,
  // so a target ending in a 4-byte character is at the limit with 2 bytes more.
  const std::string ascii = prefix() + std::string(32767 - prefix().size(), 'a');
  const std::string emoji =
      prefix() + std::string(32765 - prefix().size(), 'a') + "\xf0\x9f\x94\x91";
  for (const std::string& target : {ascii, emoji}) {
    EXPECT_TRUE(store_.check_reference("wincred:" + target).has_value());
    const auto got = store_.get("wincred:" + target);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().kind, SecretStoreErrorKind::InvalidReference) << got.error();
  }
}

TEST_F(WindowsCredentialStoreTest, ReadsUtf16TextWrittenByOtherTools) {
  const std::wstring text = L"p\u00e4ssw\u00f6rd \u20ac \U0001F511";
  ASSERT_TRUE(write_raw(target("cmdkey"), text.data(), text.size() * sizeof(wchar_t)));
  const auto got = store_.get(reference("cmdkey"));
  ASSERT_TRUE(got.has_value()) << got.error();
  CASE_EXPECT_SECRET_EQ(*got, "p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac \xf0\x9f\x94\x91");
}

TEST_F(WindowsCredentialStoreTest, BlobThatIsNotUtf16TextIsNeverReturned) {
  struct Row {
    std::string_view label;
    std::vector<unsigned char> blob;
  };
  const Row rows[] = {
      {"odd length", {'g', 0, 'h'}},
      {"lone high surrogate at the end", {'g', 0, 0x3D, 0xD8}},
      {"high surrogate before a letter", {0x3D, 0xD8, 'g', 0}},
      {"lone low surrogate", {'g', 0, 0x11, 0xDD, 'h', 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(write_raw(target("blob"), row.blob.data(), row.blob.size()));
    const std::string ref = reference("blob");
    expect_error(store_.get(ref), SecretStoreErrorKind::InvalidReference,
                 "windows credential is not utf-16 text: " + ref);
  }
}

// What another tool wrote stays, except a persistence for this logon session alone, which a
// service in a logon session of its own would never see.
TEST_F(WindowsCredentialStoreTest, ReplacingKeepsWhatAnotherToolWrote) {
  struct Row {
    std::string_view label;
    DWORD persist;
    DWORD written;
  };
  const Row rows[] = {
      {"enterprise", CRED_PERSIST_ENTERPRISE, CRED_PERSIST_ENTERPRISE},
      {"this logon session", CRED_PERSIST_SESSION, CRED_PERSIST_LOCAL_MACHINE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::wstring user = L"svc-account";
    std::wstring comment = L"written by cmdkey";
    const std::wstring old_blob = widen("gho_OLD");
    CREDENTIALW credential{};
    const std::wstring name = target(row.label);
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(name.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(old_blob.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(old_blob.data()));
    credential.Persist = row.persist;
    credential.UserName = user.data();
    credential.Comment = comment.data();
    ASSERT_TRUE(CredWriteW(&credential, 0) != FALSE);

    ASSERT_TRUE(store_.set(reference(row.label), "gho_NEW").has_value());
    PCREDENTIALW stored = nullptr;
    ASSERT_TRUE(CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &stored) != FALSE);
    const std::wstring blob(reinterpret_cast<const wchar_t*>(stored->CredentialBlob),
                            stored->CredentialBlobSize / sizeof(wchar_t));
    EXPECT_TRUE(blob == widen("gho_NEW")) << "the secret was not replaced";
    EXPECT_EQ(stored->Persist, row.written);
    EXPECT_TRUE(stored->UserName != nullptr && user == stored->UserName) << "user name lost";
    EXPECT_TRUE(stored->Comment != nullptr && comment == stored->Comment) << "comment lost";
    CredFree(stored);
  }
}

// Two writers of targets that differ only in case, started together, over and over: Windows
// keeps one credential for both, so at most one of them may succeed.
TEST_F(WindowsCredentialStoreTest, CaseVariantWritersNeverBothSucceed) {
  constexpr int kRounds = 100;
  int both = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    const auto writer = [&](const std::string& ref) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      if (store_.set(ref, "gho_RACE").has_value()) {
        succeeded.fetch_add(1);
      }
    };
    std::thread first(writer, reference("Race"));
    std::thread second(writer, reference("RACE"));
    first.join();
    second.join();
    both += succeeded.load() == 2 ? 1 : 0;
    ASSERT_EQ(targets().size(), 1U) << "round " << round;
    CredDeleteW(target("Race").c_str(), CRED_TYPE_GENERIC, 0);
  }
  EXPECT_EQ(both, 0) << "rounds in which both writers succeeded";
}

TEST_F(WindowsCredentialStoreTest, LoaderResolvesThroughTheRealStore) {
  using service::bootstrap::CredentialConfig;
  using service::bootstrap::CredentialLoader;
  service::security::EncryptedFallbackStore fallback(0x5A);
  const std::string present = reference("github/oauth");
  const std::string absent = reference("absent");
  ASSERT_TRUE(store_.set(present, "gho_FROM_WINDOWS").has_value());
  ASSERT_TRUE(fallback.set(present, "gho_FROM_FALLBACK").has_value());
  ASSERT_TRUE(fallback.set(absent, "gho_FROM_FALLBACK").has_value());
  const CredentialLoader loader(store_, fallback);

  const auto found = loader.resolve_secret({.secret_ref = present, .client_id = "client-id"});
  ASSERT_TRUE(found.has_value()) << found.error();
  CASE_EXPECT_SECRET_EQ(*found, "gho_FROM_WINDOWS");

  // A working store that lacks the secret is no reason to fall back.
  const auto missing = loader.resolve_secret({.secret_ref = absent, .client_id = "client-id"});
  ASSERT_FALSE(missing.has_value()) << "a secret came back";
  EXPECT_EQ(missing.error(), "windows secret resolution failed for " + absent +
                                 ": missing: windows credential not found: " + absent);
}

TEST_F(WindowsCredentialStoreTest, ConcurrentReads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  const auto secret_of = [](int i) { return "gho_THREAD_" + std::to_string(i * 7919); };
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(store_.set(reference(std::to_string(i)), secret_of(i)).has_value());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int i = (t + round) % kThreads;
        const auto got = store_.get(reference(std::to_string(i)));
        if (!got || *got != secret_of(i)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WindowsErrorKind, OnlyAnUnreachableStoreIsUnavailable) {
  using service::security::kind_of_windows_error;
  struct Row {
    CredentialOperation operation;
    std::uint32_t code;
    SecretStoreErrorKind kind;
  };
  constexpr Row rows[] = {
      {CredentialOperation::Read, ERROR_NOT_FOUND, SecretStoreErrorKind::Missing},
      {CredentialOperation::Write, ERROR_NOT_FOUND, SecretStoreErrorKind::WriteFailed},
      {CredentialOperation::Remove, ERROR_NOT_FOUND, SecretStoreErrorKind::Missing},
      {CredentialOperation::Read, ERROR_NO_SUCH_LOGON_SESSION,
       SecretStoreErrorKind::BackendUnavailable},
      {CredentialOperation::Write, ERROR_NO_SUCH_LOGON_SESSION,
       SecretStoreErrorKind::BackendUnavailable},
      {CredentialOperation::Remove, ERROR_NO_SUCH_LOGON_SESSION,
       SecretStoreErrorKind::BackendUnavailable},
      {CredentialOperation::Read, ERROR_ACCESS_DENIED, SecretStoreErrorKind::InvalidReference},
      {CredentialOperation::Read, ERROR_NOT_ENOUGH_MEMORY, SecretStoreErrorKind::InvalidReference},
      {CredentialOperation::Read, ERROR_INVALID_FLAGS, SecretStoreErrorKind::InvalidReference},
      {CredentialOperation::Read, 0x8010000CU, SecretStoreErrorKind::InvalidReference},
      {CredentialOperation::Write, ERROR_INVALID_PARAMETER, SecretStoreErrorKind::WriteFailed},
      {CredentialOperation::Write, ERROR_BAD_USERNAME, SecretStoreErrorKind::WriteFailed},
      {CredentialOperation::Write, ERROR_ACCESS_DENIED, SecretStoreErrorKind::WriteFailed},
      {CredentialOperation::Remove, ERROR_ACCESS_DENIED, SecretStoreErrorKind::WriteFailed},
      {CredentialOperation::Remove, 0x8010000CU, SecretStoreErrorKind::WriteFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "operation " << static_cast<int>(row.operation) << ", error " << row.code);
    EXPECT_EQ(kind_of_windows_error(row.operation, row.code), row.kind);
  }
}

}  // namespace
