// The checks that the property tests and fuzz targets trust to judge the library's output: each
// must accept what is right and refuse what is not, or those tests prove nothing.

#include "text_checks.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace {

using service::tests::base64_text_holds_piece_of;
using service::tests::holds_piece_of;
using service::tests::is_valid_utf8;
using service::tests::redaction_fault;

struct Utf8Row {
  std::string_view label;
  std::string_view text;
  bool valid;
};

constexpr Utf8Row kUtf8Rows[] = {
    {"empty", "", true},
    {"ascii", "abc", true},
    {"mixed", "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
    {"bad first byte",
     "\xff"
     "abc",
     false},
    {"bad byte in the middle",
     "ab\xff"
     "cd",
     false},
    {"bad last byte", "abc\x80", false},
    {"truncated at the end", "abc\xe2\x82", false},
};

TEST(IsValidUtf8, JudgesEveryByte) {
  for (const Utf8Row& row : kUtf8Rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << row.label;
  }
  // Only the bytes of the view count, not the one after it.
  EXPECT_TRUE(is_valid_utf8(std::string_view("ab\xff").substr(0, 2)));
}

struct RedactionRow {
  std::string_view label;
  std::string_view value;
  std::string_view redacted;
  std::string_view fault;  // empty when the redaction is acceptable
};

constexpr std::string_view kShortShown = "short value not hidden";
constexpr std::string_view kBroken = "valid UTF-8 became invalid";
constexpr std::string_view kNoMask = "no mask";
constexpr std::string_view kNotEnds = "not a head of the value, the mask and a tail of it";

constexpr RedactionRow kRedactionRows[] = {
    {"short value hidden", "abcdef", "***REDACTED***", ""},
    {"short value shown", "abcdef", "abc***def", kShortShown},
    {"short value partly shown", "abcdef", "a***f", kShortShown},
    {"seven bytes", "abcdefg", "abc***efg", ""},
    {"fewer bytes kept", "abcdefg", "a***g", ""},
    {"nothing kept", "abcdefgh", "***", ""},
    {"four-byte head", "abcdefgh", "abcd***fgh", kNotEnds},
    {"four-byte tail", "abcdefgh", "abc***efgh", kNotEnds},
    {"head not from the value", "abcdefgh", "xbc***fgh", kNotEnds},
    {"tail not from the value", "abcdefgh", "abc***fgx", kNotEnds},
    // Bytes of the value, but not where a head or a tail is taken from.
    {"head from inside the value", "abcdefgh", "bcd***fgh", kNotEnds},
    {"head from its end", "abcdefgh", "fgh***fgh", kNotEnds},
    {"tail from inside the value", "abcdefgh", "abc***def", kNotEnds},
    {"tail from its start", "abcdefgh", "abc***abc", kNotEnds},
    {"one-byte head from inside", "abcdefgh", "b***h", kNotEnds},
    {"one-byte tail from inside", "abcdefgh", "a***g", kNotEnds},
    {"no mask", "abcdefgh", "abcfgh", kNotEnds},
    {"shorter than the mask", "abcdefgh", "ab", kNoMask},
    {"two asterisks", "abcdefgh", "abc**fgh", kNotEnds},
    {"whole value around the mask", "abcdefg", "abcd***efg", kNotEnds},
    {"long value hidden entirely", "abcdefgh", "***REDACTED***", kNotEnds},
    {"a split character", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4\xc3***\xc3\x9f", kBroken},
    {"whole characters", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4***\xc3\x9f", ""},
};

// The reason matters as much as the verdict: it is all a failing property test reports.
TEST(RedactionFault, AcceptsOnlyAHeadTheMaskAndATail) {
  for (const RedactionRow& row : kRedactionRows) {
    SCOPED_TRACE(row.label);
    const auto fault = redaction_fault(row.value, row.redacted);
    EXPECT_EQ(fault.has_value(), !row.fault.empty());
    if (fault) {
      EXPECT_EQ(*fault, row.fault);
    }
  }
}

struct PieceRow {
  std::string_view label;
  std::string_view text;
  std::string_view secret;
  bool holds;
};

constexpr PieceRow kPieceRows[] = {
    {"whole secret", "error: s3cr3t!", "s3cr3t!", true},
    {"four bytes at its end", "error: ret!", "s3cr3t!ret!", true},
    {"four bytes from its middle", "x cr3t x", "s3cr3t!", true},
    {"three bytes, as a redaction shows", "s3c***3t!", "s3cr3t!", false},
    {"three bytes on each side of a gap", "s3c r3t", "s3cr3t!", false},
    {"a secret too short to have a piece", "abc", "abc", false},
    {"bytes after a NUL", std::string_view("a\0bcd", 5), std::string_view("\0bcd", 4), true},
};

// A leak check that misses a piece proves nothing; one that sees a piece in a redaction fails
// every good output.
TEST(HoldsPieceOf, FindsAnyFourConsecutiveBytes) {
  for (const PieceRow& row : kPieceRows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(holds_piece_of(row.text, row.secret), row.holds);
  }
}

struct Base64PieceRow {
  std::string_view label;
  std::string_view text;
  std::string_view secret;
  std::size_t whole_run;
  bool holds;
};

constexpr std::string_view kTokenLike = "ghp_Q7x9Zk2Wv";  // runs "ghp" and "Q7x9Zk2Wv"

constexpr Base64PieceRow kBase64PieceRows[] = {
    {"a piece with a byte outside base64", "AAAghp_QAAA", kTokenLike, 9, true},
    {"the first such piece alone", "AAAghp_AAA", kTokenLike, 9, true},
    {"a piece with another byte outside base64", "AAAb-cdAAA", "ab-cd", 9, true},
    {"the alphabet's first and last characters are base64", "AAZaz09+AA", "AZaz09+/=", 10, false},
    {"'@', before 'A', is not", "AAB@CDAA", "AB@CD", 9, true},
    {"'[', after 'Z', is not", "AAB[CDAA", "AB[CD", 9, true},
    {"'`', before 'a', is not", "AAB`CDAA", "AB`CD", 9, true},
    {"'{', after 'z', is not", "AAB{CDAA", "AB{CD", 9, true},
    {"':', after '9', is not", "AAB:CDAA", "AB:CD", 9, true},
    {"'+' is base64", "AAx9+ZAA", "Q7x9+Zk2Wv", 9, false},
    {"'/' is base64", "AAx9/ZAA", "Q7x9/Zk2Wv", 9, false},
    {"the piece with it at its end", "AAAp_Q7AAA", kTokenLike, 9, true},
    {"the long run whole", "AAAQ7x9Zk2WvAAA", kTokenLike, 9, true},
    {"the long run, its last byte missing", "AAAQ7x9Zk2WAAA", kTokenLike, 9, false},
    {"the long run, its first byte missing", "AAA7x9Zk2WvAAA", kTokenLike, 9, false},
    {"a 4-byte piece of the long run", "AAAx9ZkAAA", kTokenLike, 9, false},
    {"the long run cut by a line end", "AAAQ7x9Z\nk2WvAAA", kTokenLike, 9, false},
    {"the short run whole", "AAAghpAAA", kTokenLike, 3, true},
    {"a run one byte shorter than asked", "AAAQ7x9Zk2WvAAA", kTokenLike, 10, false},
    {"padding is base64: a secret's base64 whole",
     "AAZ2hwX1E3eDlaazJXdg==", "Z2hwX1E3eDlaazJXdg==", 9, true},
    {"padding is base64: its end alone", "AAAAXdg==", "Z2hwX1E3eDlaazJXdg==", 9, false},
    {"the run after the last byte outside base64", "AAAdefghijAA", "ab:defghij", 6, true},
    {"that run without its first byte", "AAAefghijAA", "ab:defghij", 6, false},
    {"a secret of base64 bytes alone, shorter than asked", "AAAabcAAA", "abc", 4, false},
    {"nothing of the secret", "AAAAAAAA", kTokenLike, 9, false},
};

// The sealed-file check may skip only what a random base64 text shows by chance: every piece with
// a byte outside base64 is looked for, and every long run whole.
TEST(Base64TextHoldsPieceOf, FindsOutsidePiecesAndLongRunsWhole) {
  for (const Base64PieceRow& row : kBase64PieceRows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(base64_text_holds_piece_of(row.text, row.secret, row.whole_run), row.holds);
  }
}

}  // namespace
