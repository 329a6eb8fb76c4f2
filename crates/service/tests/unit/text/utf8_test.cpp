#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quoted_literal.hpp"
#include "random_text.hpp"

namespace {

namespace utf8 = service::security::utf8;
using namespace std::string_view_literals;

struct DecodeRow {
  std::string_view label;
  std::string_view bytes;
  std::optional<char32_t> code_point;  // nullopt: not well-formed
};

constexpr DecodeRow kDecodeRows[] = {
    {"ascii", "A", U'A'},
    {"nul", "\0"sv, U'\0'},
    {"last one-byte", "\x7f", 0x7F},
    {"first two-byte", "\xc2\x80", 0x80},
    {"last two-byte", "\xdf\xbf", 0x7FF},
    {"first three-byte", "\xe0\xa0\x80", 0x800},
    {"ideographic space", "\xe3\x80\x80", 0x3000},
    {"last three-byte", "\xef\xbf\xbf", 0xFFFF},
    {"first four-byte", "\xf0\x90\x80\x80", 0x10000},
    {"last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF},
    {"lone continuation", "\x80", std::nullopt},
    {"invalid lead", "\xff", std::nullopt},
    {"five-byte lead", "\xf8\x88\x80\x80\x80", std::nullopt},
    // Leads F8 to FF followed by continuations that would give a valid code point if the lead's
    // low bits were read as a 4-byte lead's.
    {"F8 lead", "\xf8\x90\x80\x80", std::nullopt},
    {"F9 lead", "\xf9\x80\x80\x80", std::nullopt},
    {"FC lead", "\xfc\x80\x80\x80", std::nullopt},
    {"truncated", "\xe3\x80", std::nullopt},
    {"interrupted", "\xe3\x41\x80", std::nullopt},
    {"overlong slash", "\xc0\xaf", std::nullopt},
    {"overlong three-byte", "\xe0\x80\xaf", std::nullopt},
    // The largest code points of the next shorter form, one byte too long.
    {"overlong three-byte U+07FF", "\xe0\x9f\xbf", std::nullopt},
    {"overlong four-byte", "\xf0\x80\x80\xaf", std::nullopt},
    {"overlong four-byte U+FFFF", "\xf0\x8f\xbf\xbf", std::nullopt},
    {"surrogate", "\xed\xa0\x80", std::nullopt},
    {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
};

TEST(Utf8Decode, AcceptsWellFormedAndRejectsTheRest) {
  for (const DecodeRow& row : kDecodeRows) {
    SCOPED_TRACE(row.label);
    const auto decoded = utf8::decode(row.bytes, 0);
    ASSERT_EQ(decoded.has_value(), row.code_point.has_value());
    if (decoded) {
      EXPECT_EQ(static_cast<std::uint32_t>(decoded->code_point),
                static_cast<std::uint32_t>(*row.code_point));
      EXPECT_EQ(decoded->length, row.bytes.size());
    }
  }
}

// The well-formed byte sequences as the Unicode Standard tabulates them (Table 3-7), written
// apart from the decoder: the length of the sequence that starts `bytes`, or 0 when none does.
std::size_t well_formed_length(const unsigned char* bytes, std::size_t size) {
  struct Range {
    unsigned char low;
    unsigned char high;
  };
  struct Form {
    Range lead;
    Range second;
    std::size_t length;
  };
  constexpr Range kTail{0x80, 0xBF};
  constexpr Form kForms[] = {
      {{0x00, 0x7F}, {0, 0}, 1},       {{0xC2, 0xDF}, kTail, 2},
      {{0xE0, 0xE0}, {0xA0, 0xBF}, 3}, {{0xE1, 0xEC}, kTail, 3},
      {{0xED, 0xED}, {0x80, 0x9F}, 3}, {{0xEE, 0xEF}, kTail, 3},
      {{0xF0, 0xF0}, {0x90, 0xBF}, 4}, {{0xF1, 0xF3}, kTail, 4},
      {{0xF4, 0xF4}, {0x80, 0x8F}, 4},
  };
  const auto within = [](unsigned char byte, Range range) {
    return byte >= range.low && byte <= range.high;
  };
  for (const Form& form : kForms) {
    if (!within(bytes[0], form.lead)) {
      continue;
    }
    if (form.length > size || (form.length > 1 && !within(bytes[1], form.second))) {
      return 0;
    }
    for (std::size_t i = 2; i < form.length; ++i) {
      if (!within(bytes[i], kTail)) {
        return 0;
      }
    }
    return form.length;
  }
  return 0;
}

void expect_decode_agrees(const unsigned char* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const std::size_t expected = well_formed_length(bytes, size);
  const auto decoded = utf8::decode(text, 0);
  ASSERT_EQ(decoded.has_value() ? decoded->length : 0, expected)
      << "bytes " << std::hex << static_cast<unsigned>(bytes[0]) << ' '
      << static_cast<unsigned>(bytes[1]) << ' ' << static_cast<unsigned>(bytes[2]) << ' '
      << static_cast<unsigned>(bytes[3]);
}

TEST(Utf8Decode, AgreesWithTheTableOfWellFormedSequences) {
  // Every sequence of up to 3 bytes, and 4-byte ones after every lead of F0 and above with
  // trailing bytes at and just past the edges of the continuation range.
  unsigned char bytes[4] = {};
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      for (unsigned third = 0; third < 256; ++third) {
        bytes[0] = static_cast<unsigned char>(first);
        bytes[1] = static_cast<unsigned char>(second);
        bytes[2] = static_cast<unsigned char>(third);
        expect_decode_agrees(bytes, 3);
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }
  constexpr unsigned char kEdges[] = {0x41, 0x7F, 0x80, 0xBF, 0xC0};
  for (unsigned first = 0xF0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      for (const unsigned char third : kEdges) {
        for (const unsigned char fourth : kEdges) {
          const unsigned char sequence[4] = {static_cast<unsigned char>(first),
                                             static_cast<unsigned char>(second), third, fourth};
          expect_decode_agrees(sequence, 4);
          if (HasFatalFailure()) {
            return;
          }
        }
      }
    }
  }
}

// A character cut short by the end of the view is not well-formed, whatever follows the view.
TEST(Utf8Decode, StopsAtTheEndOfTheView) {
  const std::string_view whole = "a\xe3\x80\x80";
  for (std::size_t cut = 2; cut < whole.size(); ++cut) {
    EXPECT_FALSE(utf8::decode(whole.substr(0, cut), 1).has_value()) << cut << " bytes";
  }
  EXPECT_TRUE(utf8::decode(whole, 1).has_value());
}

TEST(Utf8Decode, StartsAtTheGivenByte) {
  const auto decoded = utf8::decode("ab\xc3\xa4", 2);
  if (!decoded) {
    FAIL() << "not decoded";
  }
  EXPECT_EQ(static_cast<std::uint32_t>(decoded->code_point), 0xE4U);
}

TEST(Utf8WhiteSpace, MatchesTheUnicodeProperty) {
  for (const char32_t c : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85,
                                                          0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                                                          0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Look-alikes that are not White_Space: zero-width space, Mongolian vowel separator (no longer
  // a space), word joiner, byte-order mark.
  for (const char32_t c : std::initializer_list<char32_t>{
           0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F,
           0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

struct QuoteRow {
  std::string_view label;
  std::string_view text;
  std::string_view literal;
};

constexpr QuoteRow kQuoteRows[] = {
    {"empty", "", R"("")"},
    {"plain", "missing", R"("missing")"},
    {"double quote", R"(say "hi")", R"("say \"hi\"")"},
    {"backslash", R"(C:\vault)", R"("C:\\vault")"},
    {"escape-looking text", R"(\n)", R"("\\n")"},
    {"named controls", "a\nb\rc\td", R"("a\nb\rc\td")"},
    {"nul", "a\0b"sv, R"("a\0b")"},
    {"escape", "\x1b[0m", R"("\u{1b}[0m")"},
    {"control of one hex digit", "\x01", R"("\u{1}")"},
    {"unit separator", "\x1f", R"("\u{1f}")"},
    {"delete", "\x7f", R"("\u{7f}")"},
    {"printable ASCII passes", " !~", R"(" !~")"},
    {"C1 next line", "\xc2\x85", R"("\u{85}")"},
    {"C1 last", "\xc2\x9f", R"("\u{9f}")"},
    {"no-break space passes", "a\xc2\xa0z", "\"a\xc2\xa0z\""},
    {"UTF-8 passes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
     "\"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80\""},
    {"invalid byte", "a\xff", R"("a\xff")"},
    {"truncated character", "\xe3\x80", R"("\xe3\x80")"},
    {"overlong quote", "\xc0\xa2", R"("\xc0\xa2")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
};

TEST(Utf8Quoted, EscapesUnambiguously) {
  for (const QuoteRow& row : kQuoteRows) {
    EXPECT_EQ(utf8::quoted(row.text), row.literal) << row.label;
  }
}

TEST(Utf8Quoted, ReadsBackToTheSameBytes) {
  for (const QuoteRow& row : kQuoteRows) {
    const auto read = service::tests::read_quoted(utf8::quoted(row.text));
    if (!read) {
      FAIL() << row.label << ": unreadable";
    }
    EXPECT_EQ(*read, row.text) << row.label;
  }
}

struct ShownRow {
  const char* label;
  std::string_view text;
  std::string_view shown;
};

constexpr ShownRow kShownRows[] = {
    {"empty", "", ""},
    {"plain", "encfile:github/token", "encfile:github/token"},
    {"quote and backslash stay", R"(C:\vault\"a")", R"(C:\vault\"a")"},
    {"named controls", "a\nb\rc\td", R"(a\nb\rc\td)"},
    {"carriage return cannot overwrite the line", "x\rservice-secret: set OK",
     R"(x\rservice-secret: set OK)"},
    {"nul", "a\0b"sv, R"(a\x00b)"},
    {"escape", "\x1b[2K", R"(\x1b[2K)"},
    {"unit separator", "\x1f", R"(\x1f)"},
    {"delete", "\x7f", R"(\x7f)"},
    {"C1 next line", "\xc2\x85", R"(\xc2\x85)"},
    {"C1 CSI", "\xc2\x9b", R"(\xc2\x9b)"},
    {"C1 first", "\xc2\x80", R"(\xc2\x80)"},
    {"C1 last", "\xc2\x9f", R"(\xc2\x9f)"},
    {"first character past C1 passes", "\xc2\xa0", "\xc2\xa0"},
    {"no-break space passes", "a\xc2\xa0z", "a\xc2\xa0z"},
    {"UTF-8 passes", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"invalid byte", "a\xff", R"(a\xff)"},
    {"truncated character", "\xe3\x80", R"(\xe3\x80)"},
    {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
};

TEST(Utf8Shown, EscapesWhatCouldBreakOrRewriteTheLine) {
  for (const ShownRow& row : kShownRows) {
    EXPECT_EQ(utf8::shown(row.text), row.shown) << row.label;
  }
}

TEST(Utf8ShownProperty, NoControlByteSurvives) {
  for (int c = 0; c < 0x100; ++c) {
    const std::string text(1, static_cast<char>(c));
    const std::string out = utf8::shown(text);
    for (const char byte : out) {
      const auto b = static_cast<unsigned char>(byte);
      EXPECT_TRUE(b >= 0x20 && b < 0x7F) << "byte " << c << " shows as a control or non-ASCII byte";
    }
  }
}

TEST(Utf8QuotedProperty, RandomTextsReadBackToTheSameBytes) {
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  for (int round = 0; round < 3000; ++round) {
    const std::size_t length = random.size_between(0, 64);
    const std::string text = random.coin() ? random.utf8(length) : random.bytes(length);
    const std::string literal = utf8::quoted(text);
    const auto read = service::tests::read_quoted(literal);
    if (!read) {
      FAIL() << "round " << round << ": unreadable " << literal;
    }
    ASSERT_EQ(*read, text) << "round " << round;
  }
}

TEST(Utf8ReadQuoted, RefusesMalformedLiterals) {
  for (const std::string_view literal :
       {R"()", R"(")", R"(abc)", R"("a"b")", R"("a\")", R"("\q")", R"("\x4")", R"("\xg0")",
        R"("\u{}")", R"("\u{110000}")", R"("\u{d800}")", R"("\u{dfff}")", R"("\u{1234567}")",
        R"("\u{0000041}")", R"("\u41")", R"("\u{41")"}) {
    EXPECT_FALSE(service::tests::read_quoted(literal).has_value()) << literal;
  }
}

TEST(Utf8ReadQuoted, ReadsEscapesUpToTheEdgesOfTheirRanges) {
  const struct {
    std::string_view literal;
    std::string_view bytes;
  } rows[] = {
      {R"("\x00\xff")", "\0\xff"sv},     {R"("\u{0}")", "\0"sv},
      {R"("\u{000041}")", "A"},          {R"("\u{d7ff}")", "\xed\x9f\xbf"},
      {R"("\u{e000}")", "\xee\x80\x80"}, {R"("\u{10ffff}")", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& row : rows) {
    const auto read = service::tests::read_quoted(row.literal);
    if (!read) {
      ADD_FAILURE() << row.literal << ": refused";
      continue;
    }
    EXPECT_EQ(*read, row.bytes) << row.literal;
  }
}

TEST(Utf8Append, EncodesEveryScalarValueAsDecodeReadsIt) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    std::string encoded;
    utf8::append(encoded, c);
    const auto decoded = utf8::decode(encoded, 0);
    if (!decoded) {
      FAIL() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " not decoded";
    }
    ASSERT_EQ(decoded->code_point, c);
    ASSERT_EQ(decoded->length, encoded.size());
    ASSERT_EQ(utf8::encoded_length(c), encoded.size());
  }
}

}  // namespace
