#include "security/base64.hpp"

#include <array>

namespace service::security::detail {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}();

std::uint32_t value_of(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

std::uint32_t byte_of(std::string_view data, std::size_t at) noexcept {
  return static_cast<unsigned char>(data[at]);
}

}  // namespace

void base64_encode(std::string_view data, char* out) noexcept {
  std::size_t at = 0;
  for (; at + 3 <= data.size(); at += 3) {
    const std::uint32_t group =
        (byte_of(data, at) << 16U) | (byte_of(data, at + 1) << 8U) | byte_of(data, at + 2);
    *out++ = kAlphabet[(group >> 18U) & 0x3FU];
    *out++ = kAlphabet[(group >> 12U) & 0x3FU];
    *out++ = kAlphabet[(group >> 6U) & 0x3FU];
    *out++ = kAlphabet[group & 0x3FU];
  }
  const std::size_t left = data.size() - at;
  if (left == 0) {
    return;
  }
  std::uint32_t group = byte_of(data, at) << 16U;
  if (left == 2) {
    group |= byte_of(data, at + 1) << 8U;
  }
  *out++ = kAlphabet[(group >> 18U) & 0x3FU];
  *out++ = kAlphabet[(group >> 12U) & 0x3FU];
  *out++ = left == 2 ? kAlphabet[(group >> 6U) & 0x3FU] : '=';
  *out = '=';
}

std::expected<std::size_t, Base64Fault> base64_check(std::string_view text) noexcept {
  if (text.size() % 4 != 0) {
    return std::unexpected(Base64Fault::Length);
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t data_end = text.size() - padding;
  for (std::size_t at = 0; at < data_end; ++at) {
    if (value_of(text[at]) == kNotInAlphabet) {
      return std::unexpected(text[at] == '=' ? Base64Fault::Padding : Base64Fault::Alphabet);
    }
  }
  if (padding > 0) {
    // Two characters carry one byte and leave 4 bits over, three carry two and leave 2.
    const std::uint32_t unused_bits = padding == 2 ? 0x0FU : 0x03U;
    if ((value_of(text[data_end - 1]) & unused_bits) != 0) {
      return std::unexpected(Base64Fault::TrailingBits);
    }
  }
  return text.size() / 4 * 3 - padding;
}

std::size_t base64_decode(std::string_view text, char* out) noexcept {
  const char* const start = out;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::size_t whole_end = padding == 0 ? text.size() : text.size() - 4;
  std::size_t at = 0;
  for (; at < whole_end; at += 4) {
    const std::uint32_t group = (value_of(text[at]) << 18U) | (value_of(text[at + 1]) << 12U) |
                                (value_of(text[at + 2]) << 6U) | value_of(text[at + 3]);
    *out++ = static_cast<char>(group >> 16U);
    *out++ = static_cast<char>((group >> 8U) & 0xFFU);
    *out++ = static_cast<char>(group & 0xFFU);
  }
  if (padding > 0) {
    std::uint32_t group = (value_of(text[at]) << 18U) | (value_of(text[at + 1]) << 12U);
    if (padding == 1) {
      group |= value_of(text[at + 2]) << 6U;
    }
    *out++ = static_cast<char>(group >> 16U);
    if (padding == 1) {
      *out++ = static_cast<char>((group >> 8U) & 0xFFU);
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace service::security::detail
