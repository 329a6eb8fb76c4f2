#pragma once

// Where the secret of one credential lives, and a check of the record's shape that touches no
// store. References start with "wincred:" or "encfile:"; blanks are judged by Unicode White_Space.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace service::bootstrap {

// clang-tidy's bugprone-exception-escape flags the implicit move constructor, which cannot throw
// (the static_assert below proves it); declaring it would stop this being an aggregate.
struct ConfigValidationError {  // NOLINT(bugprone-exception-escape)
  std::string_view field;       // "secret_ref" or "client_id"
  std::string message;

  friend bool operator==(const ConfigValidationError&, const ConfigValidationError&) = default;
};
static_assert(std::is_nothrow_move_constructible_v<ConfigValidationError> &&
              std::is_nothrow_move_assignable_v<ConfigValidationError>);

struct CredentialConfig {
  std::string secret_ref;
  std::optional<std::string> client_id;  // the GitHub OAuth client id
  bool client_id_optional = false;       // when true, a missing or blank client id is accepted
  std::optional<std::string> label;      // a name for people; nothing here reads it

  // Checks, in order: a non-blank reference, its scheme prefix (leading blanks are not skipped),
  // and a non-blank client id unless it is optional. Reports the first failure only.
  [[nodiscard]] std::expected<void, ConfigValidationError> validate_format_only() const;
};

}  // namespace service::bootstrap
