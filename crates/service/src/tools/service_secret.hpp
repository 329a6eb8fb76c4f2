#pragma once

// The `service-secret` command: provisions, checks and removes the secrets a service reads.
//
//   service-secret set <reference> [--file PATH]     stores one line of standard input as the
//                                                    secret and says whether it was added or
//                                                    replaced an entry
//   service-secret check <reference> [--file PATH]   resolves the reference as CredentialLoader
//                                                    does and prints "<reference>: <shown>", the
//                                                    first and last three bytes of a secret of
//                                                    kShownFromBytes or more, ***REDACTED***
//                                                    of a shorter one
//   service-secret check <reference> [--file PATH] --matches
//                                                    reads a candidate as set does and says only
//                                                    whether it is the stored secret
//   service-secret remove <reference> [--file PATH]  removes the secret
//   service-secret list --file PATH                  prints the file's references, one a line
//   service-secret reseal --file PATH                seals the file again (Linux; set, remove
//                                                    and reseal take --with-key=KEY)
//   service-secret COMMAND --help                    prints that command's usage
//   service-secret --help | --version                prints the usage, or the version
//
// Without --file the command uses the platform's store (Credential Manager on Windows); where
// there is none (Linux) every command needs --file. With --file PATH (or --file=PATH) it uses
// the fallback file there, and `check` resolves the reference as a service that loaded the file
// would: through CredentialLoader, an unreachable Windows-side store first and the file's
// secrets in its fallback store. `--reader ACCOUNT`, with --file and only where the platform
// takes it (Windows), names the account the file's ACL lets read it; without it an existing
// file keeps its reader. set and remove take it, as both write the file anew; check and list
// only read the file, and refuse it as bad usage.
//
// Exit status (kExit*): 0 done, and for check --matches the candidate is the secret; 1 the
// reference is not there (check, remove: a store error of kind Missing), the reference or the
// input was refused (kind InvalidReference, a reference the format check refuses, an empty
// secret, one the store's check_secret refuses), or the candidate is not the secret (check
// --matches); 2 bad usage, as one line and a hint to see --help; 3 the file or the store cannot
// be used (kinds BackendUnavailable and WriteFailed, or a file that cannot be opened).
// Every failure goes to `err` as one line that names the command and the reference (the path,
// for list), says in words what is wrong and, where the command knows, what to do, and ends with
// the store's code in brackets ("[write_failed]") when a store error caused it. Every line on
// `out` and `err` goes through utf8::shown, so that a control character in a reference, a path
// or a store's message is shown escaped and never breaks the line. The secret never goes to
// `out` or `err` but shown as above, and `set` reads no input, and shows no prompt, unless the
// command line is complete and the format check, the store's check_reference and its
// prepare_set all accept the reference. A reference that fails the format check is shown as
// check shows a secret: it may be a secret typed in its place. An empty secret is refused
// before any store is asked to write it, so that the entry keeps what it held.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "security/encrypted_fallback_store.hpp"
#include "security/secret_store.hpp"
#include "tools/file_sealer.hpp"
#include "tools/secret_buffer.hpp"
#include "tools/secret_source.hpp"

namespace service::tools {

// The exit statuses, as the usage states them.
inline constexpr int kExitDone = 0;
inline constexpr int kExitNotThere = 1;  // not there (check, remove), refused (set), no match
inline constexpr int kExitBadUsage = 2;
inline constexpr int kExitUnusable = 3;  // the file or the store cannot be used

// The exit status of a store error: what a script needs to tell "set it" from "mend the host".
[[nodiscard]] int exit_status_of(security::SecretStoreErrorKind kind) noexcept;

// `check` shows the first and last three bytes of a secret at least this long, and nothing of a
// shorter one: six bytes of a 7-byte secret leave one to guess, of a 24-byte one eighteen.
inline constexpr std::size_t kShownFromBytes = 24;

// What `check` prints for `secret`.
[[nodiscard]] std::string shown_secret(std::string_view secret);

// What a successful set did, for the line that reports it.
enum class SetOutcome : std::uint8_t {
  kAdded,     // there was no entry under the reference
  kReplaced,  // an entry was there and now holds the new secret
};

// A store the command can write as well as read.
class ProvisioningStore : public security::SecretStore {
 public:
  // Why the store would refuse `reference` whatever the secret, asked before one is read for it.
  // Reaches no backend. The default accepts every reference, leaving refusals to the calls.
  [[nodiscard]] virtual std::expected<void, security::SecretStoreError> check_reference(
      std::string_view /*reference*/) const {
    return {};
  }
  // Why a set of `reference` would fail whatever the secret, asked before one is read for it, so
  // that nobody types a secret that cannot be stored. Unlike check_reference it may reach the
  // backend (is the file usable, its folder writable, the key readable). The default is
  // check_reference. The command asks check_reference first, then this.
  [[nodiscard]] virtual std::expected<void, security::SecretStoreError> prepare_set(
      std::string_view reference) {
    return check_reference(reference);
  }
  // Why the store would refuse `secret` for what it is (too long, not text), asked once it is
  // read and before the set, so that the command can tell a refused input (exit 1) from a store
  // that failed. Reaches no backend. The default accepts every secret.
  [[nodiscard]] virtual std::expected<void, security::SecretStoreError> check_secret(
      std::string_view /*reference*/, std::string_view /*secret*/) const {
    return {};
  }
  [[nodiscard]] virtual std::expected<SetOutcome, security::SecretStoreError> set(
      std::string_view reference, std::string_view secret) = 0;
  [[nodiscard]] virtual std::expected<void, security::SecretStoreError> remove(
      std::string_view reference) = 0;
};

// Any store with get, set and remove of that shape (WindowsCredentialStore), borrowed; its
// check_reference, prepare_set and check_secret(secret), where it has them, answer for the
// adapter's. A set that does
// not say what it did (one that returns no SetOutcome) is preceded by a get of the reference:
// Credential Manager overwrites without a word, and a read is the one way to know whether there
// was an entry. What the get read is wiped at once. A writer between the two may make the report
// stale, never the stored secret wrong.
template <typename Store>
class ProvisioningAdapter final : public ProvisioningStore {
 public:
  explicit ProvisioningAdapter(Store& store) noexcept : store_(store) {}

  [[nodiscard]] std::expected<void, security::SecretStoreError> check_reference(
      std::string_view reference) const override {
    if constexpr (requires(const Store& checked) { checked.check_reference(reference); }) {
      return store_.check_reference(reference);
    } else {
      return {};
    }
  }

  [[nodiscard]] std::expected<void, security::SecretStoreError> prepare_set(
      std::string_view reference) override {
    if constexpr (requires(Store& prepared) { prepared.prepare_set(reference); }) {
      return store_.prepare_set(reference);
    } else {
      return check_reference(reference);
    }
  }

  [[nodiscard]] std::expected<void, security::SecretStoreError> check_secret(
      std::string_view /*reference*/, std::string_view secret) const override {
    if constexpr (requires(const Store& checked) { checked.check_secret(secret); }) {
      return store_.check_secret(secret);
    } else {
      return {};
    }
  }

  [[nodiscard]] std::expected<std::string, security::SecretStoreError> get(
      std::string_view reference) const override {
    return store_.get(reference);
  }

  [[nodiscard]] std::expected<SetOutcome, security::SecretStoreError> set(
      std::string_view reference, std::string_view secret) override {
    if constexpr (requires(Store& written) {
                    {
                      written.set(reference, secret)
                    } -> std::same_as<std::expected<SetOutcome, security::SecretStoreError>>;
                  }) {
      return store_.set(reference, secret);
    } else {
      auto before = store_.get(reference);
      // Any answer but "missing" means something is there for the set to overwrite, or a store
      // that the set will find unusable too.
      const bool was_there =
          before.has_value() || before.error().kind != security::SecretStoreErrorKind::Missing;
      if (before) {
        wipe(*before);
      }
      if (auto stored = store_.set(reference, secret); !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      return was_there ? SetOutcome::kReplaced : SetOutcome::kAdded;
    }
  }
  [[nodiscard]] std::expected<void, security::SecretStoreError> remove(
      std::string_view reference) override {
    return store_.remove(reference);
  }

 private:
  Store& store_;
};

// The fallback file as the command uses it: a store it provisions, whose references it lists and
// whose secrets it loads into a fallback store as a service does.
class FileStore : public ProvisioningStore {
 public:
  // The references in the file, in file order.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, security::SecretStoreError> list()
      const = 0;
  // Sets every secret of the file in `store`; the number of them.
  [[nodiscard]] virtual std::expected<std::size_t, security::SecretStoreError> load_into(
      security::EncryptedFallbackStore& store) const = 0;
  // Decrypts the file and seals the same entries again, under the writers' lock, with the key the
  // store was opened with (--with-key); the number of entries. The default: the store cannot.
  [[nodiscard]] virtual std::expected<std::size_t, security::SecretStoreError> reseal() {
    return std::unexpected(
        security::SecretStoreError{.kind = security::SecretStoreErrorKind::BackendUnavailable,
                                   .message = "this store cannot be sealed again"});
  }
};

// Opens the fallback file that --file names; the error says why it cannot be had (exit 3).
using FileStoreFactory =
    std::function<std::expected<std::unique_ptr<FileStore>, std::string>(const FileOptions&)>;

// The stores the command may use on this platform.
struct CommandStores {
  ProvisioningStore* platform_store = nullptr;  // without --file; none: every command needs it
  FileStoreFactory open_file;                   // --file PATH; none: --file is refused
  bool takes_reader = false;                    // --reader ACCOUNT is accepted, with --file
  bool takes_key = false;                       // --with-key=KEY and reseal (systemd-creds)
};

// The usage text, ending in a line end.
[[nodiscard]] std::string_view service_secret_usage() noexcept;

// The usage of one command ("set", "check", ...), ending in a line end; empty for a name that is
// no command.
[[nodiscard]] std::string command_usage(std::string_view command);

// "service-secret <version>", the project's version, ending in a line end.
[[nodiscard]] std::string service_secret_version();

// Reports a command line that is not Unicode text, with the hint to see --help, and returns 2.
[[nodiscard]] int refuse_command_line(std::ostream& err);

// Runs the command with `arguments` (without the program name) and returns its exit status.
[[nodiscard]] int run_service_secret(std::span<const std::string> arguments, SecretSource& input,
                                     std::ostream& out, std::ostream& err,
                                     const CommandStores& stores);

// The same with `store` as the platform's store and no --file.
[[nodiscard]] int run_service_secret(std::span<const std::string> arguments, SecretSource& input,
                                     std::ostream& out, std::ostream& err,
                                     ProvisioningStore& store);

}  // namespace service::tools
