// The seeded inputs that every property test draws from: if they stop covering what they promise
// (every byte, every length of character, both ends of a range), those tests pass without looking.

#include "random_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "text_checks.hpp"

namespace {

using service::tests::RandomText;

constexpr const char* kSeedVariable = "SERVICE_PROPERTY_SEED";

void set_seed_variable(const char* value) {
#ifdef _WIN32
  _putenv_s(kSeedVariable, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(kSeedVariable);
  } else {
    setenv(kSeedVariable, value, 1);
  }
#endif
}

// Sets the seed variable for one test and puts back what was there, so that the property tests
// run after it in the same process keep their seed.
class SeedVariable {
 public:
  explicit SeedVariable(const char* value) {
    if (const char* old = std::getenv(kSeedVariable); old != nullptr && *old != '\0') {
      saved_ = old;
    }
    set_seed_variable(value);
  }
  SeedVariable(const SeedVariable&) = delete;
  SeedVariable& operator=(const SeedVariable&) = delete;
  ~SeedVariable() { set_seed_variable(saved_ ? saved_->c_str() : nullptr); }

 private:
  std::optional<std::string> saved_;
};

TEST(RandomText, TraceNamesTheSeedFromTheEnvironment) {
  const SeedVariable seed("4711");
  const RandomText random;
  EXPECT_EQ(random.trace(), "seed 4711 (rerun with SERVICE_PROPERTY_SEED=4711)");
}

// A seed is read whole or not at all: a value cut short or wrapped around would replay another
// run than the one whose seed was given.
TEST(ParseSeed, TakesDecimalDigitsAloneUpToTheLargest) {
  struct Row {
    std::string_view text;
    std::optional<std::uint64_t> seed;
  };
  constexpr Row kRows[] = {
      {"0", 0},
      {"4711", 4711},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615U},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12x", std::nullopt},
      {"0x10", std::nullopt},
      {"seed", std::nullopt},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(service::tests::parse_seed(row.text), row.seed);
  }
}

// An empty value is no value: the default seed, as when the variable is not set.
TEST(RandomText, AnEmptyValueGivesTheDefaultSeed) {
  std::string unset;
  {
    const SeedVariable seed(nullptr);
    unset = RandomText().trace();
  }
  const SeedVariable seed("");
  EXPECT_EQ(RandomText().trace(), unset);
}

#if !defined(_WIN32)
// A value that names no seed stops the run: the draws would be another run's than the one asked.
TEST(RandomTextDeathTest, AValueThatIsNotASeedEndsTheRun) {
  const SeedVariable seed("12x");
  EXPECT_EXIT(static_cast<void>(RandomText()), ::testing::ExitedWithCode(2),
              "SERVICE_PROPERTY_SEED is not a seed: give decimal digits alone, at most "
              "18446744073709551615\n");
}
#endif

TEST(RandomText, SameSeedSameDrawsOtherSeedOtherDraws) {
  const auto draws = [] {
    RandomText random;
    return random.bytes(64) + random.utf8(64);
  };
  std::string first;
  std::string again;
  std::string other;
  {
    const SeedVariable seed("4711");
    first = draws();
    again = draws();
  }
  {
    const SeedVariable seed("4712");
    other = draws();
  }
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // Without the variable, runs repeat too, under a seed the trace names.
  const SeedVariable unset(nullptr);
  EXPECT_EQ(draws(), draws());
  EXPECT_TRUE(RandomText().trace().starts_with("seed ")) << RandomText().trace();
}

TEST(RandomText, SizesCoverTheWholeRangeAndNoMore) {
  RandomText random;
  SCOPED_TRACE(random.trace());
  std::bitset<8> seen;
  std::bitset<2> sides;
  for (int round = 0; round < 400; ++round) {
    const std::size_t size = random.size_between(3, 6);
    ASSERT_GE(size, 3U);
    ASSERT_LE(size, 6U);
    seen.set(size);
    sides.set(random.coin() ? 1 : 0);
  }
  EXPECT_EQ(seen, std::bitset<8>("01111000"));
  EXPECT_TRUE(sides.all()) << "the coin always falls the same way";
}

TEST(RandomText, BytesTakeEveryValue) {
  RandomText random;
  SCOPED_TRACE(random.trace());
  EXPECT_TRUE(random.bytes(0).empty());
  const std::string bytes = random.bytes(8192);
  ASSERT_EQ(bytes.size(), 8192U);
  std::bitset<256> seen;
  for (const char c : bytes) {
    seen.set(static_cast<unsigned char>(c));
  }
  EXPECT_TRUE(seen.all()) << seen.count() << " of 256 byte values";
}

TEST(RandomText, Utf8IsWellFormedOfTheExactLengthAndMixesEveryLength) {
  RandomText random;
  SCOPED_TRACE(random.trace());
  // Enough draws that a range reaching one code point past its end (a surrogate, or a character
  // one byte longer than its slot) is drawn many times over.
  std::array<std::size_t, 5> by_length{};  // characters by encoded length, 1 to 4
  std::bitset<128> ascii;
  bool u0080 = false;
  bool u07ff = false;
  bool ue000 = false;
  bool uffff = false;
  for (int round = 0; round < 240000; ++round) {
    const auto length = static_cast<std::size_t>(round % 65);
    const std::string text = random.utf8(length);
    ASSERT_EQ(text.size(), length) << "round " << round;
    ASSERT_TRUE(service::tests::is_valid_utf8(text)) << "round " << round;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      by_length[byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0]++;
      if (byte < 0x80) {
        ascii.set(byte);
      }
      const std::string_view rest = std::string_view(text).substr(pos);
      u0080 = u0080 || rest.starts_with("\xc2\x80");
      u07ff = u07ff || rest.starts_with("\xdf\xbf");
      ue000 = ue000 || rest.starts_with("\xee\x80\x80");
      uffff = uffff || rest.starts_with("\xef\xbf\xbf");
    }
  }
  for (std::size_t length = 1; length <= 4; ++length) {
    EXPECT_GT(by_length[length], 100000U) << length << "-byte characters";
  }
  // Not only where the room left forces a length: a long text starts with any of them.
  std::bitset<5> first_lengths;
  for (int round = 0; round < 400; ++round) {
    const auto lead = static_cast<unsigned char>(random.utf8(16).front());
    first_lengths.set(lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2);
  }
  EXPECT_EQ(first_lengths, std::bitset<5>("11110"));
  // The edges that decoders get wrong, where a test can count on reaching them: every one-byte
  // character (NUL and DEL included), both ends of the two-byte form and of U+E000 to U+FFFF.
  EXPECT_TRUE(ascii.all()) << ascii.count() << " of 128 one-byte characters";
  EXPECT_TRUE(u0080 && u07ff) << "an end of the two-byte form never drawn";
  EXPECT_TRUE(ue000 && uffff) << "an end of U+E000 to U+FFFF never drawn";
}

TEST(RandomText, PickTakesWholeEntriesAndEveryOne) {
  RandomText random;
  SCOPED_TRACE(random.trace());
  constexpr std::array<std::string_view, 3> kAlphabet = {"a", "\xc3\xa4", "\xe2\x82\xac"};
  EXPECT_TRUE(random.pick(kAlphabet, 0).empty());
  std::bitset<3> seen;
  for (int round = 0; round < 200; ++round) {
    const std::string text = random.pick(kAlphabet, 4);
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size()) {
      std::size_t entry = 0;
      while (entry < kAlphabet.size() && !text.substr(pos).starts_with(kAlphabet[entry])) {
        ++entry;
      }
      ASSERT_LT(entry, kAlphabet.size()) << "round " << round << ": not an entry";
      seen.set(entry);
      pos += kAlphabet[entry].size();
      ++count;
    }
    ASSERT_EQ(count, 4U) << "round " << round;
  }
  EXPECT_TRUE(seen.all()) << "an entry never picked";
}

}  // namespace
