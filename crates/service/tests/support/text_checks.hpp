#pragma once

// Checks of what the library's text functions produce, shared by the unit tests and the fuzz
// targets. They report what is wrong without repeating the input, which may be a secret.

#include <cstddef>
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

// holds_piece_of for a text made of base64 (A-Z a-z 0-9 + / =) and line ends, such as a sealed
// file, whose random characters hold some 4-byte piece of a secret far too often: true when `text`
// holds 4 consecutive bytes of `secret` with one outside that alphabet, which such a text never
// shows, or a run of the secret's base64 characters of at least `whole_run` (1 or more) bytes,
// whole. Pieces inside shorter runs are not looked for.
[[nodiscard]] bool base64_text_holds_piece_of(std::string_view text, std::string_view secret,
                                              std::size_t whole_run) noexcept;

}  // namespace service::tests
