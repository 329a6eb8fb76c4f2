#pragma once

// Where the secret of one credential lives, and a check of the record's shape that touches no
// store. References start with "wincred:" or "encfile:"; blanks are judged by Unicode White_Space.

#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace service::bootstrap {

// The field at fault and why. The message names the field and never holds a secret.
struct ConfigValidationError {  // NOLINT(bugprone-exception-escape): its moves are noexcept
  std::string_view field;       // "secret_ref" or "client_id", static text
  std::string message;

  friend bool operator==(const ConfigValidationError&, const ConfigValidationError&) = default;
};
static_assert(std::is_nothrow_move_constructible_v<ConfigValidationError> &&
              std::is_nothrow_move_assignable_v<ConfigValidationError>);

// Display form, embedded in other messages: "<field>: <message>".
[[nodiscard]] std::string to_string(const ConfigValidationError& error);

// Debug form, for test reports, with both texts quoted and escaped:
// `ConfigValidationError { field: "secret_ref", message: "secret_ref is required" }`.
[[nodiscard]] std::string debug_string(const ConfigValidationError& error);

void PrintTo(const ConfigValidationError& error, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const ConfigValidationError& error);

// Every member has a default, so a configuration names only the fields it needs:
// `CredentialConfig{.secret_ref = "wincred:github/oauth", .client_id = "client-id"}`.
struct CredentialConfig {
  std::string secret_ref{};
  std::optional<std::string> client_id{};  // the GitHub OAuth client id
  bool client_id_optional = false;         // when true, a missing or blank client id is accepted
  std::optional<std::string> label{};      // a name for people; nothing here reads it

  // Checks, in order: a non-blank reference, its scheme prefix (leading blanks are not skipped),
  // and a non-blank client id unless it is optional. Reports the first failure only.
  [[nodiscard]] std::expected<void, ConfigValidationError> validate_format_only() const;
};

}  // namespace service::bootstrap
