#pragma once

/// @file
/// The production Windows-side store, over Credential Manager (Windows builds only).

// The production Windows-side store: generic credentials of the Windows Credential Manager, read
// and written with CredReadW, CredWriteW and CredDeleteW. Built for Windows targets only.
//
// A reference "wincred:<target>" names the generic credential whose target name is <target> in
// UTF-16. Any other reference is InvalidReference and reaches no API: another scheme (the scheme
// is case-sensitive), an empty target or one holding a NUL, bytes that are not UTF-8, or a target
// longer than Windows' 32,767 characters. Secrets are stored as UTF-16LE text, as Credential
// Manager and cmdkey write them, and read back as UTF-8; at most 2,560 bytes of UTF-16 fit.
//
// Windows matches target names without regard to case, but references are exact text. So a
// credential whose target differs from the reference only in case is Missing to `get` and
// `remove`, and `set` refuses to replace it (WriteFailed), so no other reference's secret is lost.
//
// Kinds: Missing when no credential has the exact target; BackendUnavailable when the store
// cannot be used at all (no logon session to hold credentials, or a read that fails otherwise),
// which lets the loader fall back; InvalidReference for a reference the store cannot name, and
// for a stored credential that is not UTF-16 text; WriteFailed when `set` or `remove` does not
// succeed. Messages name the reference and the Windows error code, never the secret. Every copy
// of a secret the store makes, and every blob CredReadW returns, is wiped before it is freed.
//
// Persistence is CRED_PERSIST_LOCAL_MACHINE: a credential outlives the logon session, as a
// service that restarts needs, and never roams with the user's profile to other machines.
//
// Thread safety: the store holds no state; any call may come from any thread at any time. `set`
// checks for a target differing only in case before it writes, so callers serialise writes of
// targets that differ only in case.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "secret_store.hpp"

namespace service::security {

/// The production Windows-side store: generic credentials of the Windows Credential Manager
/// under "wincred:<target>" references, with the rules stated at the top of this header.
/// @headerfile windows_credential_store.hpp <service/security/windows_credential_store.hpp>
class WindowsCredentialStore final : public SecretStore {
 public:
  WindowsCredentialStore() noexcept;

  /// The secret of the generic credential that `reference` names.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;
  /// Writes `secret` as the generic credential that `reference` names, replacing it if present.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view secret);
  /// Deletes the generic credential that `reference` names.
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view reference);
};

/// Which API call failed, for kind_of_windows_error.
enum class CredentialOperation : std::uint8_t {
  Read,    ///< CredReadW
  Write,   ///< CredWriteW
  Remove,  ///< CredDeleteW
};

/// The kind reported when a Credential Manager call fails with the Win32 error `code`.
[[nodiscard]] SecretStoreErrorKind kind_of_windows_error(CredentialOperation operation,
                                                         std::uint32_t code) noexcept;

}  // namespace service::security
