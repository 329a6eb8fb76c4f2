#include "text/utf8.hpp"

namespace service::security::utf8 {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void append_hex(std::string& out, char32_t value, std::size_t min_digits) {
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kHexDigits[value & 0xFU];
    value >>= 4U;
  } while (value != 0 || count < min_digits);
  while (count > 0) {
    out += digits[--count];
  }
}

constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<Decoded> decode(std::string_view text, std::size_t pos) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80U) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t smallest = 0;  // anything below this is an overlong form
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    code_point = lead & 0x1FU;
    smallest = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    code_point = lead & 0x0FU;
    smallest = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    code_point = lead & 0x07U;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const char byte = text[pos + i];
    if (!is_continuation(byte)) {
      return std::nullopt;
    }
    code_point = (code_point << 6U) | (static_cast<unsigned char>(byte) & 0x3FU);
  }
  if (code_point < smallest || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code_point, length};
}

char* encode(char32_t c, char* out) noexcept {
  const auto byte = [](char32_t bits) {
    return static_cast<char>(static_cast<unsigned char>(bits));
  };
  if (c < 0x80) {
    *out++ = byte(c);
  } else if (c < 0x800) {
    *out++ = byte(0xC0 | (c >> 6));
    *out++ = byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = byte(0xE0 | (c >> 12));
    *out++ = byte(0x80 | ((c >> 6) & 0x3F));
    *out++ = byte(0x80 | (c & 0x3F));
  } else {
    *out++ = byte(0xF0 | (c >> 18));
    *out++ = byte(0x80 | ((c >> 12) & 0x3F));
    *out++ = byte(0x80 | ((c >> 6) & 0x3F));
    *out++ = byte(0x80 | (c & 0x3F));
  }
  return out;
}

void append(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode(c, bytes));
}

namespace {

// Appends `text` escaped for one line of a message: named escapes for line breaks and tabs, \xhh
// for every other byte of a control character and for bytes that are not UTF-8. A literal also
// escapes its quote and backslash and spells other controls as \u{hex}, so that it reads back.
void append_escaped(std::string& out, std::string_view text, bool literal) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<Decoded> decoded = decode(text, pos);
    if (!decoded) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    const char32_t c = decoded->code_point;
    if (literal && (c == U'"' || c == U'\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (literal && c == U'\0') {
      out += "\\0";
    } else if (is_control(c) && literal) {
      out += "\\u{";
      append_hex(out, c, 1);
      out += '}';
    } else if (is_control(c)) {
      for (std::size_t i = 0; i < decoded->length; ++i) {
        out += "\\x";
        append_hex(out, static_cast<unsigned char>(text[pos + i]), 2);
      }
    } else {
      out.append(text, pos, decoded->length);
    }
    pos += decoded->length;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

}  // namespace service::security::utf8
