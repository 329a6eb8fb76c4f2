#include "windows/credential_store.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "text/utf16.hpp"
#include "windows/credential_manager_api.hpp"
#include "windows/text.hpp"
#include "windows/writer_lock.hpp"

namespace service::security {
namespace {

using detail::CredentialManagerApi;
using detail::WriterLock;

constexpr std::string_view kScheme = "wincred:";
// CRED_MAX_GENERIC_TARGET_NAME_LENGTH, in UTF-16 code units.
constexpr std::size_t kMaxTargetUnits = 32767;
// Windows 7 and later take blobs of up to 5 * 512 bytes; MinGW's CRED_MAX_CREDENTIAL_BLOB_SIZE
// still gives the older 512. Wine takes more, so the store enforces this itself.
constexpr std::size_t kMaxBlobBytes = 5 * 512;
// Why ERROR_NO_SUCH_LOGON_SESSION comes, and where a write can be made instead.
constexpr std::string_view kNoCredentialSet =
    " (this logon session has no credential set: network logons, such as remote shells over "
    "WinRM or OpenSSH with a key, have none)";
constexpr std::string_view kWriteElsewhere =
    "; write it from an interactive or batch logon of the account, or keep it in the encrypted "
    "fallback file (service-secret's --file PATH)";

std::unexpected<SecretStoreError> failure(SecretStoreErrorKind kind, std::string_view what,
                                          std::string_view reference) {
  std::string message(what);
  message.append(reference);
  return std::unexpected(SecretStoreError{kind, std::move(message)});
}

std::unexpected<SecretStoreError> not_found(std::string_view reference) {
  return failure(SecretStoreErrorKind::Missing, "windows credential not found: ", reference);
}

// "windows credential <name> failed for <reference>: <step><windows_error_text(code)>", of `kind`.
std::unexpected<SecretStoreError> windows_error(SecretStoreErrorKind kind, std::string_view name,
                                                std::string_view reference, DWORD code,
                                                std::string_view step = {}) {
  std::string message = "windows credential ";
  message.append(name).append(" failed for ").append(reference).append(": ").append(step);
  message.append(detail::windows_error_text(code));
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    message.append(kNoCredentialSet);
    if (name != "read") {
      message.append(kWriteElsewhere);
    }
  }
  return std::unexpected(SecretStoreError{kind, std::move(message)});
}

// A failed Credential Manager call during `operation` (named `name` in messages): Missing as
// not_found gives it, otherwise windows_error of the kind the code calls for.
std::unexpected<SecretStoreError> api_failure(CredentialOperation operation, std::string_view name,
                                              std::string_view reference, DWORD code,
                                              std::string_view step = {}) {
  const SecretStoreErrorKind kind = kind_of_windows_error(operation, code);
  if (kind == SecretStoreErrorKind::Missing) {
    return not_found(reference);
  }
  return windows_error(kind, name, reference, code, step);
}

// UTF-16 code units holding a secret: sized once, so they are never copied by a reallocation,
// and wiped before they are freed.
class WipedUnits {
 public:
  explicit WipedUnits(std::size_t count) : units_(count) {}
  WipedUnits(const WipedUnits&) = delete;
  WipedUnits& operator=(const WipedUnits&) = delete;
  ~WipedUnits() { SecureZeroMemory(units_.data(), units_.size() * sizeof(char16_t)); }

  [[nodiscard]] std::span<char16_t> units() noexcept { return units_; }
  [[nodiscard]] std::size_t bytes() const noexcept { return units_.size() * sizeof(char16_t); }

 private:
  std::vector<char16_t> units_;
};

// The target name of a "wincred:" reference, or why there is none.
std::expected<std::wstring, SecretStoreError> target_of(std::string_view reference) {
  if (!reference.starts_with(kScheme)) {
    return failure(SecretStoreErrorKind::InvalidReference, "not a wincred: reference: ", reference);
  }
  const std::string_view target = reference.substr(kScheme.size());
  if (target.empty()) {
    return failure(SecretStoreErrorKind::InvalidReference, "empty target name in ", reference);
  }
  if (target.contains('\0')) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "target name holds a nul character: ", reference);
  }
  const std::optional<std::size_t> units = utf16::units_for(target);
  if (!units) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "reference is not valid utf-8: ", reference);
  }
  if (*units > kMaxTargetUnits) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "target name longer than 32767 characters: ", reference);
  }
  std::u16string name(*units, u'\0');
  utf16::encode(target, name);
  return std::wstring(name.begin(), name.end());
}

// Wipes the blob before the credential is freed.
struct CredentialRelease {
  decltype(&CredFree) free;
  void operator()(CREDENTIALW* credential) const noexcept {
    if (credential->CredentialBlob != nullptr) {
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    free(credential);
  }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialRelease>;

// The generic credential stored under `target`, matched as Windows matches it (in any case), or
// the Win32 error code.
std::expected<Credential, DWORD> read_credential(const CredentialManagerApi& api,
                                                 const std::wstring& target) {
  PCREDENTIALW raw = nullptr;
  if (api.read(target.c_str(), CRED_TYPE_GENERIC, 0, &raw) == FALSE) {
    return std::unexpected(GetLastError());
  }
  if (raw == nullptr) {
    return std::unexpected(static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  return Credential(raw, CredentialRelease{api.free});
}

// A credential that no writer of generic credentials would leave.
bool is_malformed(const CREDENTIALW& credential) noexcept {
  return credential.TargetName == nullptr || credential.Type != CRED_TYPE_GENERIC ||
         (credential.CredentialBlob == nullptr && credential.CredentialBlobSize != 0);
}

bool has_exact_target(const CREDENTIALW& credential, const std::wstring& target) noexcept {
  return target == credential.TargetName;
}

// The secret, as the result. Moving a short secret into the result copies it out of the string's
// own buffer and leaves it there, so that buffer is wiped once the result is made.
std::expected<std::string, SecretStoreError> decoded(std::span<const unsigned char> blob,
                                                     std::size_t length) {
  std::string secret(length, '\0');
  utf16::decode(blob, secret);
  const struct Wipe {
    std::string& text;
    ~Wipe() { SecureZeroMemory(text.data(), text.capacity()); }
  } wipe{secret};
  return secret;  // moved: the result is another type
}

std::expected<std::string, SecretStoreError> secret_of(const CREDENTIALW& credential,
                                                       std::string_view reference) {
  const std::span<const unsigned char> blob(credential.CredentialBlob,
                                            credential.CredentialBlobSize);
  const std::optional<std::size_t> length = utf16::utf8_bytes_for(blob);
  if (!length) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "windows credential is not utf-16 text: ", reference);
  }
  return decoded(blob, *length);
}

// The credential's target name as the reference that names it, for a message; a name that is not
// UTF-16 text is said to be so.
std::string name_of(const CREDENTIALW& credential) {
  const std::wstring_view name(credential.TargetName);
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(name.data()),
                                             name.size() * sizeof(wchar_t));
  const std::optional<std::size_t> length = utf16::utf8_bytes_for(bytes);
  if (!length) {
    return "a credential whose name is not UTF-16 text";
  }
  std::string text(kScheme);
  text.resize(kScheme.size() + *length);
  utf16::decode(bytes, std::span<char>(text).subspan(kScheme.size()));
  return text;
}

std::unexpected<SecretStoreError> lock_failure(std::string_view reference,
                                               const detail::WriterLockFailure& lock) {
  // The names are the SID and hex digits: ASCII.
  const auto ascii = [](const std::wstring& name) {
    std::string text;
    for (const wchar_t unit : name) {
      text += static_cast<char>(unit);
    }
    return text;
  };
  std::string step;
  if (!lock.unopened.empty()) {
    step = "cannot open " + ascii(lock.unopened) + ": ";
  } else if (!lock.held.empty()) {
    step = "another writer held " + ascii(lock.held) + " for " +
           std::to_string(detail::kWriterLockWaitMilliseconds / 1000) + " s; gave up: ";
  }
  return windows_error(SecretStoreErrorKind::WriteFailed, "lock", reference, lock.code, step);
}

}  // namespace

SecretStoreErrorKind kind_of_windows_error(CredentialOperation operation,
                                           std::uint32_t code) noexcept {
  if (code == ERROR_NO_SUCH_LOGON_SESSION) {
    return SecretStoreErrorKind::BackendUnavailable;
  }
  switch (operation) {
    case CredentialOperation::Read:
      // The store is there but will not hand this secret out: falling back would answer with
      // another one.
      return code == ERROR_NOT_FOUND ? SecretStoreErrorKind::Missing
                                     : SecretStoreErrorKind::InvalidReference;
    case CredentialOperation::Remove:
      if (code == ERROR_NOT_FOUND) {
        return SecretStoreErrorKind::Missing;
      }
      break;
    case CredentialOperation::Write:
      break;
  }
  return SecretStoreErrorKind::WriteFailed;
}

WindowsCredentialStore::WindowsCredentialStore() noexcept = default;

std::expected<void, SecretStoreError> WindowsCredentialStore::check_reference(
    std::string_view reference) const {
  if (auto target = target_of(reference); !target) {
    return std::unexpected(std::move(target.error()));
  }
  return {};
}

std::expected<void, SecretStoreError> WindowsCredentialStore::check_secret(
    std::string_view secret) const {
  const std::optional<std::size_t> units = utf16::units_for(secret);
  if (!units) {
    return std::unexpected(SecretStoreError{
        SecretStoreErrorKind::WriteFailed,
        "the secret is not valid UTF-8 text, which Credential Manager holds as UTF-16; nothing "
        "was written"});
  }
  if (*units * sizeof(char16_t) > kMaxBlobBytes) {
    return std::unexpected(SecretStoreError{
        SecretStoreErrorKind::WriteFailed,
        "the secret takes " + std::to_string(*units * sizeof(char16_t)) +
            " bytes as UTF-16, more than the 2560 Credential Manager holds; nothing was written"});
  }
  return {};
}

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(
    std::string_view reference) const {
  const auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  const CredentialManagerApi& api = detail::credential_manager_api();
  const auto credential = read_credential(api, *target);
  if (!credential) {
    return api_failure(CredentialOperation::Read, "read", reference, credential.error());
  }
  if (is_malformed(**credential)) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "windows credential is malformed: ", reference);
  }
  if (!has_exact_target(**credential, *target)) {
    return not_found(reference);
  }
  return secret_of(**credential, reference);
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view reference,
                                                                  std::string_view secret) {
  auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (auto accepted = check_secret(secret); !accepted) {
    return accepted;
  }
  const std::optional<std::size_t> units = utf16::units_for(secret);

  const CredentialManagerApi& api = detail::credential_manager_api();
  const auto lock = WriterLock::acquire(*target);
  if (!lock) {
    return lock_failure(reference, lock.error());
  }
  // CredWriteW would replace a credential whose target differs only in case: another reference.
  auto existing = read_credential(api, *target);
  if (!existing && existing.error() != ERROR_NOT_FOUND) {
    return api_failure(CredentialOperation::Write, "write", reference, existing.error(),
                       "read before writing: ");
  }
  CREDENTIALW credential{};
  if (existing) {
    if (is_malformed(**existing)) {
      return failure(SecretStoreErrorKind::WriteFailed,
                     "windows credential is malformed: ", reference);
    }
    if (!has_exact_target(**existing, *target)) {
      // The reference is one this store cannot hold beside the other: Windows matches names
      // without regard to case, so writing it would replace that credential.
      std::string message = "Credential Manager holds ";
      message.append(name_of(**existing))
          .append(", which differs from ")
          .append(reference)
          .append(
              " only in case, and Windows would replace it; use that reference, or remove it "
              "first");
      return std::unexpected(
          SecretStoreError{SecretStoreErrorKind::InvalidReference, std::move(message)});
    }
    // Everything another writer set stays; only the secret changes, and a credential kept for
    // this logon session alone, which a service in its own logon session would never see, is kept
    // for the machine from now on. No flag is the writer's to keep: CredReadW reports some that
    // CredWriteW refuses, and prompt-now is ignored on input.
    credential = **existing;
    credential.Flags = 0;
    if (credential.Persist == CRED_PERSIST_SESSION) {
      credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    }
  } else {
    credential.Type = CRED_TYPE_GENERIC;
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  }

  WipedUnits blob(*units);
  utf16::encode(secret, blob.units());
  credential.TargetName = target->data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.bytes());
  credential.CredentialBlob =
      blob.bytes() == 0 ? nullptr : reinterpret_cast<BYTE*>(blob.units().data());
  if (api.write(&credential, 0) == FALSE) {
    return api_failure(CredentialOperation::Write, "write", reference, GetLastError());
  }
  return {};
}

std::expected<void, SecretStoreError> WindowsCredentialStore::remove(std::string_view reference) {
  const auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  const CredentialManagerApi& api = detail::credential_manager_api();
  const auto lock = WriterLock::acquire(*target);
  if (!lock) {
    return lock_failure(reference, lock.error());
  }
  const auto existing = read_credential(api, *target);
  if (!existing) {
    return api_failure(CredentialOperation::Remove, "removal", reference, existing.error(),
                       "read before removing: ");
  }
  if (is_malformed(**existing)) {
    return failure(SecretStoreErrorKind::WriteFailed,
                   "windows credential is malformed: ", reference);
  }
  if (!has_exact_target(**existing, *target)) {
    return not_found(reference);
  }
  if (api.remove(target->c_str(), CRED_TYPE_GENERIC, 0) == FALSE) {
    return api_failure(CredentialOperation::Remove, "removal", reference, GetLastError());
  }
  return {};
}

}  // namespace service::security
