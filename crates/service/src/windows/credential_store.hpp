#pragma once

/// @file
/// The production Windows-side store, over the Windows Credential Manager. Windows builds only.

#include <service/export.hpp>

// Without C++23, <service/export.hpp> has stopped the build with one line, and nothing follows.
#ifndef LIBSERVICE_CXX23_MISSING

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <service/security/secret_store.hpp>

namespace service::security {

/// Generic credentials of the Windows Credential Manager, read and written with CredReadW,
/// CredWriteW and CredDeleteW.
///
/// A reference `wincred:<target>` names the generic credential whose target name is `<target>` in
/// UTF-16. Any other reference is InvalidReference and reaches no API: another scheme (the scheme
/// is case-sensitive), an empty target or one holding a NUL, bytes that are not UTF-8, or a target
/// longer than Windows' 32,767 characters. Secrets are stored as UTF-16LE text, as Credential
/// Manager and cmdkey write them, and read back as UTF-8; at most 2,560 bytes of UTF-16 fit.
///
/// Windows matches target names without regard to case, but references are exact text. So a
/// credential whose target differs from the reference only in case is Missing to `get` and
/// `remove`, and `set` refuses to replace it (InvalidReference: the store cannot hold this
/// reference beside that one), so no other reference's secret is lost; the message names the
/// credential that is there.
///
/// Kinds, by what Credential Manager reports. The reads that `set` and `remove` make first count
/// as part of them: when such a read fails, nothing is written or deleted.
///
/// - no such credential (ERROR_NOT_FOUND): Missing to `get` and `remove`; to `set`, a first read
///   that finds nothing just means that the credential is new, and a write that fails so is
///   WriteFailed;
/// - no logon session to hold credentials (ERROR_NO_SUCH_LOGON_SESSION): BackendUnavailable to
///   all three;
/// - any other failure: InvalidReference to `get`, WriteFailed to `set` and `remove`.
///
/// Only an unreachable store is BackendUnavailable, the one kind that lets the loader fall back: a
/// store that is reachable but refuses a secret must not be answered with the fallback's. A
/// credential that makes no sense (no target name, not a generic credential, a blob size without
/// a blob) is InvalidReference to `get` and WriteFailed to `set` and `remove`; one whose blob is
/// not UTF-16 text is InvalidReference to `get`, and `set` and `remove` replace or delete it as
/// any other. Messages name the operation, the reference and the Windows error code (in hex from
/// 0x80000000 on), never the secret or a blob's bytes.
///
/// `set` on an existing credential with the exact target changes only its secret: its user name,
/// comment, attributes, alias and persistence stay as whoever wrote it left them, except that one
/// persisted for the logon session alone (CRED_PERSIST_SESSION, as cmdkey writes over SSH), which
/// other logon sessions of the user, such as a service's, never see, is written persisted for the
/// local machine; CRED_PERSIST_ENTERPRISE stays. No flags are written. A new credential persists
/// as CRED_PERSIST_LOCAL_MACHINE: it outlives the logon session, as a service that restarts needs,
/// and never roams with the user's profile to other machines. The message of
/// ERROR_NO_SUCH_LOGON_SESSION says that the logon has no credential set and, for `set` and
/// `remove`, where the write can be made instead.
///
/// Every copy of a secret the store makes is wiped before its memory is given back, and so is
/// every blob CredReadW returns; `get` builds its result in the returned value itself.
///
/// Thread safety: the store holds no state; any call may come from any thread at any time. `set`
/// and `remove` hold a named mutex, keyed on the user and the upper-cased target, from their check
/// to their write, so two writers that use this library, in one process or in several processes
/// of the same user in any session, never both succeed on targets that differ only in case.
/// Writers that do not use it (cmdkey, the Credential Manager window, other programs) are not
/// held back: one of them can still create a case variant between the check and the write, and
/// CredWriteW then replaces that credential. Every token of the user, elevated or not, opens the
/// mutex that any of them made. Its name is not secret, so another local user can hold it and
/// block that target's writers: a writer waits for a holder at most 10 seconds and then fails
/// (WriteFailed), and one that cannot open the name at all (another user's mutex, or an object of
/// another type) fails at once, naming the lock; neither ever makes a write succeed wrongly.
/// Case is folded with the invariant locale's upper-casing, which matches Credential Manager's
/// for every cased letter that has a single upper-case form.
/// @headerfile credential_store.hpp <service/windows/credential_store.hpp>
class LIBSERVICE_EXPORT WindowsCredentialStore final : public SecretStore {
 public:
  /// A store over the Credential Manager of the account the process runs as.
  WindowsCredentialStore() noexcept;

  /// The InvalidReference error `get`, `set` and `remove` give `reference` before they reach any
  /// API, as listed above, or nothing when it names a credential. Reaches no API itself.
  [[nodiscard]] std::expected<void, SecretStoreError> check_reference(
      std::string_view reference) const;

  /// The WriteFailed error `set` gives `secret` for what it is, before it reaches any API: bytes
  /// that are not UTF-8, or more than 2,560 bytes of UTF-16; nothing when it fits. Reaches no API.
  [[nodiscard]] std::expected<void, SecretStoreError> check_secret(std::string_view secret) const;

  /// The secret stored under `reference`, as UTF-8.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;
  /// Stores `secret`, which must be UTF-8, under `reference`.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view secret);
  /// Deletes the credential stored under `reference`.
  [[nodiscard]] std::expected<void, SecretStoreError> remove(std::string_view reference);
};

/// The store operation during which a Credential Manager call failed.
enum class CredentialOperation : std::uint8_t {
  Read,    ///< `get`
  Write,   ///< `set`
  Remove,  ///< `remove`
};

/// The kind a store operation reports when a Credential Manager call fails with the Win32 error
/// `code`, as the table on WindowsCredentialStore gives it.
[[nodiscard]] LIBSERVICE_EXPORT SecretStoreErrorKind
kind_of_windows_error(CredentialOperation operation, std::uint32_t code) noexcept;

}  // namespace service::security

#endif  // LIBSERVICE_CXX23_MISSING
