#pragma once

// Checks of what the library's text functions produce, shared by the unit tests and the fuzz
// targets. They report what is wrong without repeating the input, which may be a secret.

#include <optional>
#include <string_view>

namespace service::tests {

// True when every byte of `text` belongs to a well-formed UTF-8 character.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Why `redacted` is not an acceptable redaction of `value`, or nullopt when it is. Acceptable:
// "***REDACTED***" for a value of at most 6 bytes; otherwise a head of at most 3 bytes that starts
// the value, "***", and a tail of at most 3 bytes that ends it, together shorter than the value;
// valid UTF-8 must stay valid.
[[nodiscard]] std::optional<std::string_view> redaction_fault(std::string_view value,
                                                              std::string_view redacted) noexcept;

// True when `text` holds any 4 consecutive bytes of `secret`: a redacted form shows at most 3, so
// a piece of 4 in an output can only be a leak. A secret shorter than 4 bytes has no piece.
[[nodiscard]] bool holds_piece_of(std::string_view text, std::string_view secret) noexcept;

}  // namespace service::tests
