#include "security/windows_credential_store.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "security/utf8.hpp"

namespace service::security {
namespace {

constexpr std::string_view kScheme = "wincred:";
// CRED_MAX_GENERIC_TARGET_NAME_LENGTH, in UTF-16 code units.
constexpr std::size_t kMaxTargetUnits = 32767;
// Windows 7 and later take blobs of up to 5 * 512 bytes; MinGW's CRED_MAX_CREDENTIAL_BLOB_SIZE
// still gives the older 512. Wine takes more, so the store enforces this itself.
constexpr std::size_t kMaxBlobBytes = 5 * 512;

std::unexpected<SecretStoreError> failure(SecretStoreErrorKind kind, std::string_view what,
                                          std::string_view reference) {
  std::string message(what);
  message.append(reference);
  return std::unexpected(SecretStoreError{kind, std::move(message)});
}

std::unexpected<SecretStoreError> not_found(std::string_view reference) {
  return failure(SecretStoreErrorKind::Missing, "windows credential not found: ", reference);
}

// "<what> failed for <reference>: windows error <code>", with the kind the code calls for.
std::unexpected<SecretStoreError> api_failure(CredentialOperation operation,
                                              std::string_view reference, DWORD code) {
  if (code == ERROR_NOT_FOUND) {
    return not_found(reference);
  }
  std::string message;
  switch (operation) {
    case CredentialOperation::Read:
      message = "windows credential read failed for ";
      break;
    case CredentialOperation::Write:
      message = "windows credential write failed for ";
      break;
    case CredentialOperation::Remove:
      message = "windows credential removal failed for ";
      break;
  }
  message.append(reference).append(": windows error ").append(std::to_string(code));
  return std::unexpected(
      SecretStoreError{kind_of_windows_error(operation, code), std::move(message)});
}

// UTF-16 code units holding a secret: sized once, so they are never copied by a reallocation,
// and wiped before they are freed.
class WipedUnits {
 public:
  explicit WipedUnits(std::size_t count) : units_(count) {}
  WipedUnits(const WipedUnits&) = delete;
  WipedUnits& operator=(const WipedUnits&) = delete;
  ~WipedUnits() { SecureZeroMemory(units_.data(), units_.size() * sizeof(wchar_t)); }

  [[nodiscard]] wchar_t* data() noexcept { return units_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return units_.size(); }

 private:
  std::vector<wchar_t> units_;
};

// Calls `emit` with each code point of `text` and returns true, or returns false at the first
// byte that is not UTF-8.
template <typename Emit>
bool read_utf8(std::string_view text, Emit emit) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = utf8::decode(text, pos);
    if (!decoded) {
      return false;
    }
    emit(decoded->code_point);
    pos += decoded->length;
  }
  return true;
}

// The UTF-16 length of `text`, or nullopt when it is not UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  if (!read_utf8(text, [&units](char32_t c) { units += c >= 0x10000 ? 2 : 1; })) {
    return std::nullopt;
  }
  return units;
}

// Writes the UTF-16 form of `text`, already known to be UTF-8, to `out`.
void to_utf16(std::string_view text, wchar_t* out) {
  read_utf8(text, [&out](char32_t c) {
    if (c >= 0x10000) {
      *out++ = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      *out++ = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      *out++ = static_cast<wchar_t>(c);
    }
  });
}

// Reads the UTF-16LE text in `blob`: calls `emit` with each code point and returns true, or
// returns false at the first flaw (an odd byte count or an unpaired surrogate).
template <typename Emit>
bool read_utf16le(const BYTE* blob, std::size_t bytes, Emit emit) {
  if (bytes % 2 != 0) {
    return false;
  }
  const auto unit = [blob](std::size_t index) {
    return static_cast<char32_t>(blob[2 * index] | (blob[2 * index + 1] << 8U));
  };
  const std::size_t count = bytes / 2;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t first = unit(i);
    if (first >= 0xDC00 && first <= 0xDFFF) {
      return false;
    }
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (i + 1 == count || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) {
        return false;
      }
      emit(0x10000 + ((first - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      emit(first);
    }
  }
  return true;
}

// The UTF-8 form of a UTF-16LE blob, built in one allocation of the exact size so that no stray
// copy of the secret is left in freed memory.
std::optional<std::string> blob_to_utf8(const BYTE* blob, std::size_t bytes) {
  std::size_t length = 0;
  const bool text = read_utf16le(blob, bytes, [&length](char32_t c) {
    length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  });
  if (!text) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(length);
  read_utf16le(blob, bytes, [&out](char32_t c) { utf8::append(out, c); });
  return out;
}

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
  const std::optional<std::size_t> units = utf16_length(target);
  if (!units) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "reference is not valid utf-8: ", reference);
  }
  if (*units > kMaxTargetUnits) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "target name longer than 32767 characters: ", reference);
  }
  std::wstring name(*units, L'\0');
  to_utf16(target, name.data());
  return name;
}

// Wipes the blob before CredFree releases it.
struct CredentialRelease {
  void operator()(CREDENTIALW* credential) const noexcept {
    if (credential->CredentialBlob != nullptr) {
      SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    CredFree(credential);
  }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialRelease>;

// The generic credential stored under `target`, matched as Windows matches it (in any case), or
// the Win32 error code.
std::expected<Credential, DWORD> read_credential(const std::wstring& target) {
  PCREDENTIALW raw = nullptr;
  if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw) == FALSE) {
    return std::unexpected(GetLastError());
  }
  return Credential(raw);
}

bool has_exact_target(const CREDENTIALW& credential, const std::wstring& target) noexcept {
  return credential.TargetName != nullptr && target == credential.TargetName;
}

}  // namespace

SecretStoreErrorKind kind_of_windows_error(CredentialOperation operation,
                                           std::uint32_t code) noexcept {
  switch (code) {
    case ERROR_NOT_FOUND:
      return SecretStoreErrorKind::Missing;
    case ERROR_NO_SUCH_LOGON_SESSION:
      return SecretStoreErrorKind::BackendUnavailable;
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_USERNAME:
      return SecretStoreErrorKind::InvalidReference;
    default:
      // A read that fails otherwise leaves the store unusable for this secret, as an unreachable
      // one does; a write or removal that fails is just that.
      return operation == CredentialOperation::Read ? SecretStoreErrorKind::BackendUnavailable
                                                    : SecretStoreErrorKind::WriteFailed;
  }
}

WindowsCredentialStore::WindowsCredentialStore() noexcept = default;

std::expected<std::string, SecretStoreError> WindowsCredentialStore::get(
    std::string_view reference) const {
  const auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  const auto credential = read_credential(*target);
  if (!credential) {
    return api_failure(CredentialOperation::Read, reference, credential.error());
  }
  if (!has_exact_target(**credential, *target)) {
    return not_found(reference);
  }
  std::optional<std::string> secret =
      blob_to_utf8((*credential)->CredentialBlob, (*credential)->CredentialBlobSize);
  if (!secret) {
    return failure(SecretStoreErrorKind::InvalidReference,
                   "windows credential is not utf-16 text: ", reference);
  }
  return std::move(*secret);
}

std::expected<void, SecretStoreError> WindowsCredentialStore::set(std::string_view reference,
                                                                  std::string_view secret) {
  auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  const std::optional<std::size_t> units = utf16_length(secret);
  if (!units) {
    return failure(SecretStoreErrorKind::WriteFailed, "secret is not valid utf-8 for ", reference);
  }
  if (*units * sizeof(wchar_t) > kMaxBlobBytes) {
    return failure(SecretStoreErrorKind::WriteFailed,
                   "secret longer than 2560 bytes of utf-16 for ", reference);
  }

  // CredWriteW would replace a credential whose target differs only in case: another reference.
  if (const auto existing = read_credential(*target); existing) {
    if (!has_exact_target(**existing, *target)) {
      return failure(SecretStoreErrorKind::WriteFailed,
                     "a windows credential whose target differs only in case exists for ",
                     reference);
    }
  } else if (existing.error() != ERROR_NOT_FOUND) {
    return api_failure(CredentialOperation::Write, reference, existing.error());
  }

  WipedUnits blob(*units);
  to_utf16(secret, blob.data());
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
  credential.CredentialBlob = blob.size() == 0 ? nullptr : reinterpret_cast<BYTE*>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (CredWriteW(&credential, 0) == FALSE) {
    return api_failure(CredentialOperation::Write, reference, GetLastError());
  }
  return {};
}

std::expected<void, SecretStoreError> WindowsCredentialStore::remove(std::string_view reference) {
  const auto target = target_of(reference);
  if (!target) {
    return std::unexpected(target.error());
  }
  if (const auto existing = read_credential(*target); !existing) {
    return api_failure(CredentialOperation::Remove, reference, existing.error());
  } else if (!has_exact_target(**existing, *target)) {
    return not_found(reference);
  }
  if (CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0) == FALSE) {
    return api_failure(CredentialOperation::Remove, reference, GetLastError());
  }
  return {};
}

}  // namespace service::security
