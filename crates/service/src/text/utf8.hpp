#pragma once

// UTF-8 helpers shared by this library's text handling. Decoding is strict (no overlong forms,
// surrogates or code points past U+10FFFF), so a malformed byte is never mistaken for a character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service::security::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken by the character
};

// The character starting at byte `pos` (which must be inside `text`), or nullopt where the bytes
// there are not well-formed UTF-8.
[[nodiscard]] std::optional<Decoded> decode(std::string_view text, std::size_t pos) noexcept;

// The bytes that the encoding of `c`, a Unicode scalar value, takes.
[[nodiscard]] constexpr std::size_t encoded_length(char32_t c) noexcept {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Writes the encoding of `c`, which must be a Unicode scalar value (not a surrogate, at most
// U+10FFFF), at `out`, which has room for encoded_length(c) bytes; returns the end of what it
// wrote.
char* encode(char32_t c, char* out) noexcept;

// Appends the encoding of `c`, a Unicode scalar value.
void append(std::string& out, char32_t c);

[[nodiscard]] constexpr bool is_continuation(char byte) noexcept {
  return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U;
}

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` as a double-quoted literal that can be read back unambiguously: `"` and `\` are
// backslash-escaped, control characters become \n, \r, \t, \0 or \u{hex}, bytes that are not
// UTF-8 become \xhh, and every other character is copied unchanged.
[[nodiscard]] std::string quoted(std::string_view text);

// `text` as one line of a message that an operator reads, for references and paths: \t, \r and
// \n for those, \xhh for each byte of any other control character (C0, DEL, C1) and for each
// byte that is not UTF-8, so that nothing in it can break the line or move the terminal's
// cursor. Every other character, the backslash and quote included, is copied unchanged.
[[nodiscard]] std::string shown(std::string_view text);

}  // namespace service::security::utf8
