#pragma once

// Seeded random inputs for property tests. Every run uses the same seed unless
// SERVICE_PROPERTY_SEED names another, so a failure repeats; tests put `trace()` in a SCOPED_TRACE
// so a failure report names the seed that produced it.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace service::tests {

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
