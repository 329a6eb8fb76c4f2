#pragma once

// The error language and lookup contract shared by every secret store. An error carries a kind,
// which callers act on, and a message, which never holds a secret value (it may name a reference).

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>

namespace service::security {

enum class SecretStoreErrorKind : std::uint8_t {
  Missing = 0,             // the store works but holds nothing under the reference
  BackendUnavailable = 1,  // the store cannot be reached; the only kind that allows a fallback
  InvalidReference = 2,    // the store cannot accept the reference (a wrong scheme, say)
  WriteFailed = 3,         // storing or removing a secret did not succeed
};

struct SecretStoreError {  // NOLINT(bugprone-exception-escape): its moves are noexcept
  SecretStoreErrorKind kind;
  std::string message;

  friend bool operator==(const SecretStoreError&, const SecretStoreError&) = default;
};
static_assert(std::is_nothrow_move_constructible_v<SecretStoreError> &&
              std::is_nothrow_move_assignable_v<SecretStoreError>);

// Machine-readable code of a kind, such as "backend_unavailable".
[[nodiscard]] std::string_view as_str(SecretStoreErrorKind kind) noexcept;

// Display form, embedded in other messages: "<code>: <message>".
[[nodiscard]] std::string to_string(const SecretStoreError& error);

// Debug forms, for test reports: the member name of a kind, and
// `SecretStoreError { kind: Missing, message: "missing" }` with the message escaped.
[[nodiscard]] std::string debug_string(SecretStoreErrorKind kind);
[[nodiscard]] std::string debug_string(const SecretStoreError& error);

void PrintTo(SecretStoreErrorKind kind, std::ostream* out);
void PrintTo(const SecretStoreError& error, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const SecretStoreError& error);

// Lookup of a secret by reference. `get` needs only shared access, changes nothing the caller can
// see and returns a fresh copy of the secret on every call.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  [[nodiscard]] virtual std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const = 0;

 protected:
  SecretStore() = default;
  SecretStore(const SecretStore&) = default;
  SecretStore(SecretStore&&) = default;
  SecretStore& operator=(const SecretStore&) = default;
  SecretStore& operator=(SecretStore&&) = default;
};

}  // namespace service::security
