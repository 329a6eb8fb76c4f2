#include "random_text.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "text/utf8.hpp"

namespace service::tests {
namespace {

constexpr std::uint64_t kDefaultSeed = 20261220;

std::uint64_t seed_from_environment() {
  const char* text = std::getenv("SERVICE_PROPERTY_SEED");
  if (text == nullptr || *text == '\0') {
    return kDefaultSeed;
  }
  const auto seed = parse_seed(text);
  if (!seed) {
    std::fputs(
        "SERVICE_PROPERTY_SEED is not a seed: give decimal digits alone, at most "
        "18446744073709551615\n",
        stderr);
    std::exit(2);
  }
  return *seed;
}

}  // namespace

std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept {
  std::uint64_t seed = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, seed);
  if (text.empty() || error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return seed;
}

std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

RandomText::RandomText() : seed_(seed_from_environment()), engine_(seed_) {}

std::string RandomText::trace() const {
  return "seed " + std::to_string(seed_) +
         " (rerun with SERVICE_PROPERTY_SEED=" + std::to_string(seed_) + ")";
}

std::size_t RandomText::size_between(std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(engine_);
}

bool RandomText::coin() { return size_between(0, 1) == 1; }

std::string RandomText::bytes(std::size_t length) {
  std::string out(length, '\0');
  std::uniform_int_distribution<int> value(0, 255);
  for (char& c : out) {
    c = static_cast<char>(static_cast<unsigned char>(value(engine_)));
  }
  return out;
}

std::string RandomText::utf8(std::size_t length) {
  // Ranges of each encoded length, surrogates left out.
  static constexpr std::uint32_t kRanges[][2] = {
      {0x00, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  static constexpr std::size_t kLengths[] = {1, 2, 3, 3, 4};
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    const std::size_t room = length - out.size();
    std::size_t range = size_between(0, std::size(kRanges) - 1);
    while (kLengths[range] > room) {
      --range;
    }
    const auto [low, high] = kRanges[range];
    security::utf8::append(out, std::uniform_int_distribution<std::uint32_t>(low, high)(engine_));
  }
  return out;
}

std::string RandomText::pick(std::span<const std::string_view> alphabet, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(alphabet[size_between(0, alphabet.size() - 1)]);
  }
  return out;
}

}  // namespace service::tests
