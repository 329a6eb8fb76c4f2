#pragma once

// Reads back the double-quoted literals that the library's debug forms write, for checking that
// they are unambiguous: every text must read back to exactly the bytes it was made from.

#include <optional>
#include <string>
#include <string_view>

namespace service::tests {

// The bytes a literal stands for, or nullopt when `literal` is not one whole well-formed literal:
// unquoted '"' or '\', unknown escapes, \x or \u{} out of range, or text after the closing quote.
[[nodiscard]] std::optional<std::string> read_quoted(std::string_view literal);

}  // namespace service::tests
