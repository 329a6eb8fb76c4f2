// The Windows store against a stand-in for the Credential Manager API, to reach what the real API
// does not do on demand: fail with any code, hand back malformed credentials, let a second writer
// in between a check and a write. The stand-in matches target names in any case, as Windows does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cwctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bootstrap/credential_loader.hpp"
#include "case_assertions.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "windows/credential_manager_api.hpp"
#include "windows/credential_store.hpp"
#include "windows/text.hpp"

namespace {

using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::security::WindowsCredentialStore;
using service::security::detail::windows_error_code;
using service::security::detail::windows_error_text;

struct Attribute {
  std::wstring keyword;
  DWORD flags;
  std::vector<BYTE> value;
};

// A credential as the stand-in keeps it.
struct Stored {
  std::wstring target;
  std::vector<BYTE> blob;
  DWORD type = CRED_TYPE_GENERIC;
  DWORD flags = 0;
  DWORD persist = CRED_PERSIST_LOCAL_MACHINE;
  std::optional<std::wstring> user;
  std::optional<std::wstring> comment;
  std::optional<std::wstring> alias;
  std::vector<Attribute> attributes;
};

std::optional<std::wstring> text_of(const wchar_t* text) {
  return text == nullptr ? std::nullopt : std::optional<std::wstring>(text);
}

wchar_t* pointer_to(std::optional<std::wstring>& text) { return text ? text->data() : nullptr; }

bool same_in_any_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What one CredReadW call hands out: a copy of the stored credential, alive until CredFree.
struct Handout {
  Stored copy;
  std::vector<CREDENTIAL_ATTRIBUTEW> attributes;
  CREDENTIALW credential{};
};

class FakeCredentialManager {
 public:
  static FakeCredentialManager& instance() {
    static FakeCredentialManager fake;
    return fake;
  }

  void reset() {
    const std::lock_guard lock(mutex_);
    stored_.clear();
    handouts_.clear();
    read_error = write_error = delete_error = 0;
    hand_out_null = false;
    reads = writes = deletes = frees = unwiped_frees = 0;
    tamper = nullptr;
    before_write = nullptr;
    before_delete = nullptr;
    last_written.reset();
  }

  void put(Stored credential) {
    const std::lock_guard lock(mutex_);
    stored_.push_back(std::move(credential));
  }

  [[nodiscard]] std::vector<Stored> stored() const {
    const std::lock_guard lock(mutex_);
    return stored_;
  }

  [[nodiscard]] std::size_t live_handouts() const {
    const std::lock_guard lock(mutex_);
    return handouts_.size();
  }

  BOOL read(LPCWSTR target, PCREDENTIALW* out) {
    const std::lock_guard lock(mutex_);
    ++reads;
    if (read_error != 0) {
      SetLastError(read_error);
      return FALSE;
    }
    if (hand_out_null) {
      *out = nullptr;
      return TRUE;
    }
    const auto found = find(target);
    if (found == stored_.end()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    auto handout = std::make_unique<Handout>();
    handout->copy = *found;
    Stored& copy = handout->copy;
    for (Attribute& attribute : copy.attributes) {
      handout->attributes.push_back({attribute.keyword.data(), attribute.flags,
                                     static_cast<DWORD>(attribute.value.size()),
                                     attribute.value.data()});
    }
    CREDENTIALW& credential = handout->credential;
    credential.Type = copy.type;
    credential.Flags = copy.flags;
    credential.TargetName = copy.target.data();
    credential.CredentialBlobSize = static_cast<DWORD>(copy.blob.size());
    credential.CredentialBlob = copy.blob.empty() ? nullptr : copy.blob.data();
    credential.Persist = copy.persist;
    credential.UserName = pointer_to(copy.user);
    credential.Comment = pointer_to(copy.comment);
    credential.TargetAlias = pointer_to(copy.alias);
    credential.AttributeCount = static_cast<DWORD>(handout->attributes.size());
    credential.Attributes = handout->attributes.empty() ? nullptr : handout->attributes.data();
    if (tamper) {
      tamper(credential);
    }
    *out = &credential;
    handouts_.emplace(&credential, std::move(handout));
    return TRUE;
  }

  BOOL write(const CREDENTIALW& credential) {
    run_once(before_write);
    const std::lock_guard lock(mutex_);
    ++writes;
    if (write_error != 0) {
      SetLastError(write_error);
      return FALSE;
    }
    Stored written;
    written.target = credential.TargetName;
    const BYTE* blob = credential.CredentialBlob;
    written.blob.assign(blob, blob + credential.CredentialBlobSize);
    written.type = credential.Type;
    written.flags = credential.Flags;
    written.persist = credential.Persist;
    written.user = text_of(credential.UserName);
    written.comment = text_of(credential.Comment);
    written.alias = text_of(credential.TargetAlias);
    for (DWORD i = 0; i < credential.AttributeCount; ++i) {
      const CREDENTIAL_ATTRIBUTEW& attribute = credential.Attributes[i];
      written.attributes.push_back(
          {attribute.Keyword, attribute.Flags,
           std::vector<BYTE>(attribute.Value, attribute.Value + attribute.ValueSize)});
    }
    last_written = written;
    // As Windows does, a write replaces whatever credential matches in any case.
    const auto found = find(written.target.c_str());
    if (found != stored_.end()) {
      *found = std::move(written);
    } else {
      stored_.push_back(std::move(written));
    }
    return TRUE;
  }

  BOOL remove(LPCWSTR target) {
    run_once(before_delete);
    const std::lock_guard lock(mutex_);
    ++deletes;
    if (delete_error != 0) {
      SetLastError(delete_error);
      return FALSE;
    }
    const auto found = find(target);
    if (found == stored_.end()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    stored_.erase(found);
    return TRUE;
  }

  void free(PVOID buffer) {
    const std::lock_guard lock(mutex_);
    ++frees;
    const auto found = handouts_.find(static_cast<CREDENTIALW*>(buffer));
    if (found == handouts_.end()) {
      ADD_FAILURE() << "CredFree of a buffer CredReadW did not hand out";
      return;
    }
    const CREDENTIALW& credential = found->second->credential;
    for (DWORD i = 0; credential.CredentialBlob != nullptr && i < credential.CredentialBlobSize;
         ++i) {
      if (credential.CredentialBlob[i] != 0) {
        ++unwiped_frees;
        break;
      }
    }
    handouts_.erase(found);
  }

  // Set by a test before it calls the store; read after.
  DWORD read_error = 0;
  DWORD write_error = 0;
  DWORD delete_error = 0;
  bool hand_out_null = false;  // CredReadW succeeds without a credential
  int reads = 0;
  int writes = 0;
  int deletes = 0;
  int frees = 0;
  int unwiped_frees = 0;
  std::function<void(CREDENTIALW&)> tamper;
  // Run once, at the next write or delete, before it takes effect: outside the stand-in's lock,
  // so that whatever it starts may call the API too.
  std::function<void()> before_write;
  std::function<void()> before_delete;
  std::optional<Stored> last_written;

 private:
  FakeCredentialManager() = default;

  std::vector<Stored>::iterator find(LPCWSTR target) {
    for (auto it = stored_.begin(); it != stored_.end(); ++it) {
      if (same_in_any_case(it->target, target)) {
        return it;
      }
    }
    return stored_.end();
  }

  void run_once(std::function<void()>& hook) {
    std::function<void()> taken;
    {
      const std::lock_guard lock(mutex_);
      taken = std::exchange(hook, nullptr);
    }
    if (taken) {
      taken();
    }
  }

  mutable std::mutex mutex_;
  std::vector<Stored> stored_;
  std::map<CREDENTIALW*, std::unique_ptr<Handout>> handouts_;
};

BOOL WINAPI fake_read(LPCWSTR target, DWORD type, DWORD /*flags*/, PCREDENTIALW* out) {
  EXPECT_EQ(type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  return FakeCredentialManager::instance().read(target, out);
}
BOOL WINAPI fake_write(PCREDENTIALW credential, DWORD /*flags*/) {
  return FakeCredentialManager::instance().write(*credential);
}
BOOL WINAPI fake_delete(LPCWSTR target, DWORD type, DWORD /*flags*/) {
  EXPECT_EQ(type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  return FakeCredentialManager::instance().remove(target);
}
VOID WINAPI fake_free(PVOID buffer) { FakeCredentialManager::instance().free(buffer); }

constexpr service::security::detail::CredentialManagerApi kFakeApi{&fake_read, &fake_write,
                                                                   &fake_delete, &fake_free};

// The UTF-16LE blob of an ASCII secret.
std::vector<BYTE> blob_of(std::string_view ascii) {
  std::vector<BYTE> blob;
  for (const char c : ascii) {
    blob.push_back(static_cast<BYTE>(c));
    blob.push_back(0);
  }
  return blob;
}

constexpr std::string_view kReference = "wincred:service/token";
// A flag CredReadW may report and CredWriteW refuses (CRED_FLAGS_OWF_CRED_BLOB).
constexpr DWORD kReadOnlyFlag = 0x8;
constexpr std::wstring_view kTarget = L"service/token";
constexpr std::string_view kExistingSecret = "gho_EXISTING_SECRET";
constexpr std::string_view kNewSecret = "gho_NEW_SECRET_VALUE";

class FakeCredentialManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    fake().reset();
    service::security::detail::install_credential_manager_api(&kFakeApi);
  }
  void TearDown() override {
    service::security::detail::install_credential_manager_api(nullptr);
    EXPECT_EQ(fake().unwiped_frees, 0) << "a credential was freed with its secret in it";
    EXPECT_EQ(fake().live_handouts(), 0U) << "a credential was never freed";
  }

  static FakeCredentialManager& fake() { return FakeCredentialManager::instance(); }

  static void put_existing() {
    Stored existing;
    existing.target = std::wstring(kTarget);
    existing.blob = blob_of(kExistingSecret);
    fake().put(std::move(existing));
  }

  // The stand-in holds exactly one credential, under kTarget, with `secret`.
  static void expect_only(std::string_view secret) {
    const std::vector<Stored> stored = fake().stored();
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_TRUE(stored[0].target == kTarget) << "another target";
    EXPECT_TRUE(stored[0].blob == blob_of(secret)) << "another secret";
  }

  WindowsCredentialStore store_;
};

enum class Operation { Get, Set, Remove };
enum class Call { Read, Write, Delete };

struct FailureRow {
  std::string_view label;
  Operation operation;
  Call failing;
  DWORD code;
  SecretStoreErrorKind kind;
  std::string_view message;  // before the reference, or after it when it starts with ':'
};

// What follows the code ERROR_NO_SUCH_LOGON_SESSION: why, and for a write where to make it.
constexpr std::string_view kNoCredentialSet =
    " (this logon session has no credential set: network logons, such as remote shells over "
    "WinRM or OpenSSH with a key, have none)";
constexpr std::string_view kWriteElsewhere =
    "; write it from an interactive or batch logon of the account, or keep it in the encrypted "
    "fallback file (service-secret's --file PATH)";

// The row's message, whose code is written as "windows error <code>", with Windows' own text for
// the code in front of it, as windows_error_text puts it.
std::string expected_message(std::string_view message, DWORD code) {
  if (message.starts_with(":")) {
    const std::string name(message.substr(1, message.find(' ') - 1));
    std::string text = "windows credential " + name + " failed for " + std::string(kReference) +
                       ":" + std::string(message.substr(message.find(' ')));
    const std::string bare = windows_error_code(code);
    EXPECT_TRUE(text.ends_with(bare)) << text << " does not end in " << bare;
    text.replace(text.size() - bare.size(), bare.size(), windows_error_text(code));
    if (code == ERROR_NO_SUCH_LOGON_SESSION) {
      text.append(kNoCredentialSet);
      if (name != "read") {
        text.append(kWriteElsewhere);
      }
    }
    return text;
  }
  return std::string(message) + std::string(kReference);
}

// ":<name> <rest>" stands for "windows credential <name> failed for <reference>: <rest>".
const FailureRow kFailures[] = {
    {"get, not found", Operation::Get, Call::Read, ERROR_NOT_FOUND, SecretStoreErrorKind::Missing,
     "windows credential not found: "},
    {"get, no logon session", Operation::Get, Call::Read, ERROR_NO_SUCH_LOGON_SESSION,
     SecretStoreErrorKind::BackendUnavailable, ":read windows error 1312"},
    {"get, access denied", Operation::Get, Call::Read, ERROR_ACCESS_DENIED,
     SecretStoreErrorKind::InvalidReference, ":read windows error 5"},
    {"get, out of memory", Operation::Get, Call::Read, ERROR_NOT_ENOUGH_MEMORY,
     SecretStoreErrorKind::InvalidReference, ":read windows error 8"},
    {"get, invalid flags", Operation::Get, Call::Read, ERROR_INVALID_FLAGS,
     SecretStoreErrorKind::InvalidReference, ":read windows error 1004"},
    {"get, no smart card", Operation::Get, Call::Read, 0x8010000CU,
     SecretStoreErrorKind::InvalidReference, ":read windows error 0x8010000c"},
    {"get, largest code", Operation::Get, Call::Read, 0xFFFFFFFFU,
     SecretStoreErrorKind::InvalidReference, ":read windows error 0xffffffff"},
    {"get, smallest hex code", Operation::Get, Call::Read, 0x80000000U,
     SecretStoreErrorKind::InvalidReference, ":read windows error 0x80000000"},
    {"get, largest decimal code", Operation::Get, Call::Read, 0x7FFFFFFFU,
     SecretStoreErrorKind::InvalidReference, ":read windows error 2147483647"},
    {"set, check: no logon session", Operation::Set, Call::Read, ERROR_NO_SUCH_LOGON_SESSION,
     SecretStoreErrorKind::BackendUnavailable, ":write read before writing: windows error 1312"},
    {"set, check: access denied", Operation::Set, Call::Read, ERROR_ACCESS_DENIED,
     SecretStoreErrorKind::WriteFailed, ":write read before writing: windows error 5"},
    {"set, check: no smart card", Operation::Set, Call::Read, 0x8010000CU,
     SecretStoreErrorKind::WriteFailed, ":write read before writing: windows error 0x8010000c"},
    {"set, write: not found", Operation::Set, Call::Write, ERROR_NOT_FOUND,
     SecretStoreErrorKind::WriteFailed, ":write windows error 1168"},
    {"set, write: no logon session", Operation::Set, Call::Write, ERROR_NO_SUCH_LOGON_SESSION,
     SecretStoreErrorKind::BackendUnavailable, ":write windows error 1312"},
    {"set, write: conflicting field", Operation::Set, Call::Write, ERROR_INVALID_PARAMETER,
     SecretStoreErrorKind::WriteFailed, ":write windows error 87"},
    {"set, write: bad user name", Operation::Set, Call::Write, ERROR_BAD_USERNAME,
     SecretStoreErrorKind::WriteFailed, ":write windows error 2202"},
    {"remove, check: not found", Operation::Remove, Call::Read, ERROR_NOT_FOUND,
     SecretStoreErrorKind::Missing, "windows credential not found: "},
    {"remove, check: no logon session", Operation::Remove, Call::Read, ERROR_NO_SUCH_LOGON_SESSION,
     SecretStoreErrorKind::BackendUnavailable, ":removal read before removing: windows error 1312"},
    {"remove, check: access denied", Operation::Remove, Call::Read, ERROR_ACCESS_DENIED,
     SecretStoreErrorKind::WriteFailed, ":removal read before removing: windows error 5"},
    {"remove, delete: not found", Operation::Remove, Call::Delete, ERROR_NOT_FOUND,
     SecretStoreErrorKind::Missing, "windows credential not found: "},
    {"remove, delete: no logon session", Operation::Remove, Call::Delete,
     ERROR_NO_SUCH_LOGON_SESSION, SecretStoreErrorKind::BackendUnavailable,
     ":removal windows error 1312"},
    {"remove, delete: access denied", Operation::Remove, Call::Delete, ERROR_ACCESS_DENIED,
     SecretStoreErrorKind::WriteFailed, ":removal windows error 5"},
};

TEST_F(FakeCredentialManagerTest, EachFailureGetsItsKindAndNothingChanges) {
  for (const FailureRow& row : kFailures) {
    SCOPED_TRACE(row.label);
    fake().reset();
    put_existing();
    (row.failing == Call::Read    ? fake().read_error
     : row.failing == Call::Write ? fake().write_error
                                  : fake().delete_error) = row.code;

    std::optional<SecretStoreError> error;
    switch (row.operation) {
      case Operation::Get:
        if (auto got = store_.get(kReference); !got) {
          error = got.error();
        }
        break;
      case Operation::Set:
        if (auto set = store_.set(kReference, kNewSecret); !set) {
          error = set.error();
        }
        break;
      case Operation::Remove:
        if (auto removed = store_.remove(kReference); !removed) {
          error = removed.error();
        }
        break;
    }
    ASSERT_TRUE(error.has_value()) << "succeeded";
    EXPECT_EQ(*error, (SecretStoreError{row.kind, expected_message(row.message, row.code)}));
    EXPECT_FALSE(error->message.contains(kExistingSecret) || error->message.contains(kNewSecret))
        << "the message holds a secret";
    // A failed check writes and deletes nothing.
    if (row.failing == Call::Read) {
      EXPECT_EQ(fake().writes + fake().deletes, 0);
    }
    expect_only(kExistingSecret);
  }
}

TEST_F(FakeCredentialManagerTest, LoaderFallsBackOnlyWhenTheStoreCannotBeReached) {
  service::security::EncryptedFallbackStore fallback(0xA5);
  ASSERT_TRUE(fallback.set(kReference, "gho_FROM_FALLBACK").has_value());
  const service::bootstrap::CredentialLoader loader(store_, fallback);
  const service::bootstrap::CredentialConfig config{.secret_ref = std::string(kReference),
                                                    .client_id_optional = true};

  fake().read_error = ERROR_NO_SUCH_LOGON_SESSION;
  const auto unreachable = loader.resolve_secret(config);
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error();
  CASE_EXPECT_SECRET_EQ(*unreachable, "gho_FROM_FALLBACK");

  for (const DWORD code :
       {static_cast<DWORD>(ERROR_ACCESS_DENIED), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY),
        static_cast<DWORD>(ERROR_INVALID_FLAGS), static_cast<DWORD>(0x8010000CU)}) {
    SCOPED_TRACE(code);
    fake().read_error = code;
    const auto refused = loader.resolve_secret(config);
    ASSERT_FALSE(refused.has_value()) << "a secret came back";
    EXPECT_TRUE(refused.error().starts_with("windows secret resolution failed for " +
                                            std::string(kReference) + ": invalid_reference: "))
        << refused.error();
  }
}

TEST_F(FakeCredentialManagerTest, RefusedInputReachesNoApi) {
  for (const std::string_view reference :
       {std::string_view("encfile:service/token"), std::string_view("wincred:"),
        std::string_view("wincred:a\0b", 11), std::string_view("wincred:\xff")}) {
    SCOPED_TRACE(testing::PrintToString(reference));
    EXPECT_FALSE(store_.get(reference).has_value());
    EXPECT_FALSE(store_.set(reference, kNewSecret).has_value());
    EXPECT_FALSE(store_.remove(reference).has_value());
  }
  for (const std::string& secret : {std::string("gho_\xff"), std::string(1281, 'k')}) {
    EXPECT_FALSE(store_.set(kReference, secret).has_value());
  }
  EXPECT_EQ(fake().reads + fake().writes + fake().deletes + fake().frees, 0);
}

TEST_F(FakeCredentialManagerTest, MalformedCredentialsAreRefusedWithoutTheirBytes) {
  struct Row {
    std::string_view label;
    std::function<void(CREDENTIALW&)> tamper;
  };
  const Row rows[] = {
      {"no target name", [](CREDENTIALW& c) { c.TargetName = nullptr; }},
      {"a blob size without a blob", [](CREDENTIALW& c) { c.CredentialBlob = nullptr; }},
      {"not a generic credential", [](CREDENTIALW& c) { c.Type = CRED_TYPE_DOMAIN_PASSWORD; }},
  };
  const std::string message = "windows credential is malformed: " + std::string(kReference);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fake().reset();
    put_existing();
    fake().tamper = row.tamper;
    const auto got = store_.get(kReference);
    ASSERT_FALSE(got.has_value()) << "a secret came back";
    EXPECT_EQ(got.error(), (SecretStoreError{SecretStoreErrorKind::InvalidReference, message}));
    const auto set = store_.set(kReference, kNewSecret);
    ASSERT_FALSE(set.has_value()) << "set succeeded";
    EXPECT_EQ(set.error(), (SecretStoreError{SecretStoreErrorKind::WriteFailed, message}));
    const auto removed = store_.remove(kReference);
    ASSERT_FALSE(removed.has_value()) << "remove succeeded";
    EXPECT_EQ(removed.error(), (SecretStoreError{SecretStoreErrorKind::WriteFailed, message}));
    EXPECT_EQ(fake().writes + fake().deletes, 0);
    expect_only(kExistingSecret);
  }
}

TEST_F(FakeCredentialManagerTest, SuccessWithoutACredentialIsAFailedRead) {
  put_existing();
  fake().hand_out_null = true;
  const std::string read_failed = "windows credential read failed for " + std::string(kReference) +
                                  ": " + windows_error_text(ERROR_INVALID_DATA);
  const auto got = store_.get(kReference);
  ASSERT_FALSE(got.has_value()) << "a secret came back";
  EXPECT_EQ(got.error(), (SecretStoreError{SecretStoreErrorKind::InvalidReference, read_failed}));
  const auto set = store_.set(kReference, kNewSecret);
  ASSERT_FALSE(set.has_value()) << "set succeeded";
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed) << set.error();
  const auto removed = store_.remove(kReference);
  ASSERT_FALSE(removed.has_value()) << "remove succeeded";
  EXPECT_EQ(removed.error().kind, SecretStoreErrorKind::WriteFailed) << removed.error();
  EXPECT_EQ(fake().writes + fake().deletes + fake().frees, 0);
  expect_only(kExistingSecret);
}

TEST_F(FakeCredentialManagerTest, ResettingPutsTheRealApiBack) {
  service::security::detail::install_credential_manager_api(nullptr);
  const auto got = store_.get("wincred:service-tests/never-stored-anywhere");
  ASSERT_FALSE(got.has_value()) << "a secret came back";
  EXPECT_EQ(got.error().kind, SecretStoreErrorKind::Missing) << got.error();
  EXPECT_EQ(fake().reads, 0) << "the stand-in was still called";
}

TEST_F(FakeCredentialManagerTest, NoBlobAndNoSizeIsTheEmptySecret) {
  Stored empty;
  empty.target = std::wstring(kTarget);
  fake().put(std::move(empty));
  const auto got = store_.get(kReference);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST_F(FakeCredentialManagerTest, EveryCredentialReadIsWipedAndFreed) {
  put_existing();
  const auto got = store_.get(kReference);
  ASSERT_TRUE(got.has_value()) << got.error();
  CASE_EXPECT_SECRET_EQ(*got, kExistingSecret);
  ASSERT_TRUE(store_.set(kReference, kNewSecret).has_value());
  ASSERT_TRUE(store_.remove(kReference).has_value());
  EXPECT_EQ(fake().reads, 3);
  EXPECT_EQ(fake().frees, 3);
  // TearDown checks that each was wiped first.
}

TEST_F(FakeCredentialManagerTest, ReplacingKeepsWhatAnotherWriterSet) {
  struct Row {
    std::string_view label;
    DWORD persist;
    DWORD written;
  };
  // A credential for this logon session alone would stay out of a service's sight.
  const Row rows[] = {
      {"enterprise", CRED_PERSIST_ENTERPRISE, CRED_PERSIST_ENTERPRISE},
      {"local machine", CRED_PERSIST_LOCAL_MACHINE, CRED_PERSIST_LOCAL_MACHINE},
      {"this logon session", CRED_PERSIST_SESSION, CRED_PERSIST_LOCAL_MACHINE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fake().reset();
    std::wstring keyword = L"service:owner";
    Stored existing;
    existing.target = std::wstring(kTarget);
    existing.blob = blob_of(kExistingSecret);
    // Flags that CredReadW reports are not written back: one that CredWriteW refuses, and
    // prompt-now, which it ignores.
    existing.flags = CRED_FLAGS_PROMPT_NOW | kReadOnlyFlag;
    existing.persist = row.persist;
    existing.user = L"svc-account";
    existing.comment = L"written by cmdkey";
    existing.alias = L"token-alias";
    existing.attributes.push_back({keyword, 0, {'o', 'p', 's'}});
    fake().put(existing);

    ASSERT_TRUE(store_.set(kReference, kNewSecret).has_value());
    ASSERT_TRUE(fake().last_written.has_value());
    const Stored& written = *fake().last_written;
    EXPECT_TRUE(written.target == kTarget);
    EXPECT_TRUE(written.blob == blob_of(kNewSecret)) << "the secret was not replaced";
    EXPECT_EQ(written.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(written.flags, 0U);
    EXPECT_EQ(written.persist, row.written);
    EXPECT_TRUE(written.user == existing.user);
    EXPECT_TRUE(written.comment == existing.comment);
    EXPECT_TRUE(written.alias == existing.alias);
    ASSERT_EQ(written.attributes.size(), 1U);
    EXPECT_TRUE(written.attributes[0].keyword == keyword);
    EXPECT_TRUE(written.attributes[0].value == existing.attributes[0].value);
  }
}

TEST_F(FakeCredentialManagerTest, NewCredentialPersistsForTheMachineWithNothingElse) {
  ASSERT_TRUE(store_.set(kReference, kNewSecret).has_value());
  ASSERT_TRUE(fake().last_written.has_value());
  const Stored& written = *fake().last_written;
  EXPECT_EQ(written.type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(written.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(written.flags, 0U);
  EXPECT_FALSE(written.user || written.comment || written.alias);
  EXPECT_TRUE(written.attributes.empty());
  expect_only(kNewSecret);
}

// How long a second writer is given to get past a first one that is between its check and its
// write. It should never get past at all; the wait only bounds how long the test looks.
constexpr auto kOvertakingWindow = std::chrono::milliseconds(300);

// While a first call is between its check and its write (in `hook`), a set of the same target in
// another case starts on another thread. It must wait for the first call to finish.
void expect_second_writer_waits(std::function<void()>& hook, WindowsCredentialStore& store,
                                std::future<std::expected<void, SecretStoreError>>& second) {
  hook = [&store, &second] {
    second = std::async(std::launch::async,
                        [&store] { return store.set("wincred:SERVICE/TOKEN", "gho_OVERTAKER"); });
    EXPECT_EQ(second.wait_for(kOvertakingWindow), std::future_status::timeout)
        << "a writer of a case variant got in between a check and its write";
  };
}

TEST_F(FakeCredentialManagerTest, CaseVariantSetWaitsForASetBetweenItsCheckAndItsWrite) {
  std::future<std::expected<void, SecretStoreError>> second;
  expect_second_writer_waits(fake().before_write, store_, second);
  ASSERT_TRUE(store_.set(kReference, kNewSecret).has_value());
  ASSERT_TRUE(second.valid());
  const auto overtaker = second.get();
  ASSERT_FALSE(overtaker.has_value()) << "both writers succeeded";
  // Once the first is written, the variant is a reference the store cannot hold beside it.
  EXPECT_EQ(overtaker.error().kind, SecretStoreErrorKind::InvalidReference);
  EXPECT_TRUE(overtaker.error().message.contains("only in case")) << overtaker.error();
  expect_only(kNewSecret);
}

TEST_F(FakeCredentialManagerTest, CaseVariantSetWaitsForARemoveBetweenItsCheckAndItsDelete) {
  put_existing();
  std::future<std::expected<void, SecretStoreError>> second;
  expect_second_writer_waits(fake().before_delete, store_, second);
  ASSERT_TRUE(store_.remove(kReference).has_value());
  ASSERT_TRUE(second.valid());
  // Once the removal is done, the variant is a new credential of its own.
  const auto overtaker = second.get();
  ASSERT_TRUE(overtaker.has_value()) << overtaker.error();
  const std::vector<Stored> stored = fake().stored();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_TRUE(stored[0].target == L"SERVICE/TOKEN");
}

}  // namespace
