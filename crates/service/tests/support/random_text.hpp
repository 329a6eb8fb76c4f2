#pragma once

// Seeded random inputs for property tests. Every run uses the same seed unless
// SERVICE_PROPERTY_SEED names another, so a failure repeats; tests put `trace()` in a SCOPED_TRACE
// so a failure report names the seed that produced it, and the variable set to it replays the
// test's draws in the same build. A value that is not a seed ends the process with a message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace service::tests {

// The seed a value of SERVICE_PROPERTY_SEED names: decimal digits alone, at most 2^64 - 1; nothing
// for any other text, which RandomText refuses rather than run under a seed nobody gave.
[[nodiscard]] std::optional<std::uint64_t> parse_seed(std::string_view text) noexcept;

// The 256 byte values, each once, in order: a fixed input that no random draw guarantees.
[[nodiscard]] std::string every_byte_value();

class RandomText {
 public:
  RandomText();

  // "seed <n> (rerun with SERVICE_PROPERTY_SEED=<n>)".
  [[nodiscard]] std::string trace() const;

  // Uniform in [low, high].
  [[nodiscard]] std::size_t size_between(std::size_t low, std::size_t high);
  [[nodiscard]] bool coin();

  // Any bytes, mostly not UTF-8.
  [[nodiscard]] std::string bytes(std::size_t length);
  // Well-formed UTF-8 of exactly `length` bytes, mixing 1- to 4-byte characters.
  [[nodiscard]] std::string utf8(std::size_t length);
  // `count` characters, each picked from `alphabet` (whole encoded characters).
  [[nodiscard]] std::string pick(std::span<const std::string_view> alphabet, std::size_t count);

 private:
  std::uint64_t seed_;
  std::mt19937_64 engine_;
};

}  // namespace service::tests
