// The constant-time comparison reads every byte of both sides up to the longer length, wherever
// the two first differ, seen through its count of bytes read: a comparison that stops at the
// first difference keeps its result and changes only its time, which no test measures. The
// callers' own tests count the bytes that their comparison reads too.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tools/file_sealer.hpp"
#include "tools/secret_buffer.hpp"

namespace {

using namespace std::string_literals;
using service::tools::constant_time_bytes_read;
using service::tools::equal_in_constant_time;

TEST(EqualInConstantTime, ReadsEveryByteOfBothSidesWhereverTheyDiffer) {
  const std::string long_text(4096, 'k');
  struct Row {
    std::string_view label;
    std::string left;
    std::string right;
    bool equal;
  };
  const Row rows[] = {
      {"both empty", "", "", true},
      {"the same", "sk_Q7vXz2", "sk_Q7vXz2", true},
      {"the first byte differs", "sk_Q7vXz2", "Sk_Q7vXz2", false},
      {"the last byte differs", "sk_Q7vXz2", "sk_Q7vXz3", false},
      {"one empty", "", "sk_Q7vXz2", false},
      {"a prefix", "sk_Q7", "sk_Q7vXz2", false},
      {"longer", "sk_Q7vXz2x", "sk_Q7vXz2", false},
      {"a zero byte more", "ab", "ab\0"s, false},
      {"long, the first byte differs", "x" + long_text.substr(1), long_text, false},
      {"long, the same", long_text, long_text, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::size_t before = constant_time_bytes_read();
    const bool equal = equal_in_constant_time(row.left, row.right);
    const std::size_t read = constant_time_bytes_read() - before;
    EXPECT_EQ(equal, row.equal);
    EXPECT_EQ(read, 2 * std::max(row.left.size(), row.right.size()))
        << "bytes read of " << row.left.size() << " and " << row.right.size();
  }
}

// A side that ends where its block ends is never read past its end: AddressSanitizer (the asan
// preset) stops a read of the byte after it, which the result, decided by the lengths too, would
// not show.
TEST(EqualInConstantTime, ReadsNoByteOfTheShorterSidePastItsEnd) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(size);
    const auto block = std::make_unique<char[]>(size);
    std::fill_n(block.get(), size, 'k');
    const std::string longer(size + 3, 'k');
    EXPECT_FALSE(equal_in_constant_time(std::string_view(block.get(), size), longer));
    EXPECT_FALSE(equal_in_constant_time(longer, std::string_view(block.get(), size)));
    EXPECT_TRUE(
        equal_in_constant_time(std::string_view(block.get(), size), longer.substr(0, size)));
  }
}

// A sealer whose unsealed text is given: the default verify compares it with the text meant.
class GivenTextSealer final : public service::tools::FileSealer {
 public:
  explicit GivenTextSealer(std::string text) : text_(std::move(text)) {}
  std::expected<void, service::tools::SealError> seal(std::string_view, std::string_view,
                                                      std::string_view) override {
    return {};
  }
  std::expected<void, service::tools::SealError> unseal(
      std::string_view, service::tools::SecretBuffer& plain) override {
    for (const char byte : text_) {
      if (!plain.push_back(byte)) {
        break;
      }
    }
    return {};
  }

 private:
  std::string text_;
};

TEST(EqualInConstantTime, TheDefaultReadBackComparesEveryByte) {
  const std::string meant = "service-fallback-file 1\nencfile:a\teA==\n";
  struct Row {
    std::string_view label;
    std::string read_back;
    bool taken;
  };
  const Row rows[] = {
      {"the text meant", meant, true},
      {"the first byte changed", "S" + meant.substr(1), false},
      {"a byte short", meant.substr(0, meant.size() - 1), false},
      {"a byte more", meant + "x", false},
      {"a zero byte more", meant + "\0"s, false},
      {"nothing", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    GivenTextSealer sealer(row.read_back);
    const std::size_t before = constant_time_bytes_read();
    const auto verified = sealer.verify("/x/file.tmp", "/x/file", meant);
    const std::size_t read = constant_time_bytes_read() - before;
    EXPECT_EQ(verified.has_value(), row.taken);
    EXPECT_EQ(read, 2 * std::max(meant.size(), row.read_back.size()));
  }
}

}  // namespace
