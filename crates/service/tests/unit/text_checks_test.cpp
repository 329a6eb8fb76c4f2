// The checks that the property tests and fuzz targets trust to judge the library's output: each
// must accept what is right and refuse what is not, or those tests prove nothing.

#include "text_checks.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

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
}

struct RedactionRow {
  std::string_view label;
  std::string_view value;
  std::string_view redacted;
  bool acceptable;
};

constexpr RedactionRow kRedactionRows[] = {
    {"short value hidden", "abcdef", "***REDACTED***", true},
    {"short value shown", "abcdef", "abc***def", false},
    {"short value partly shown", "abcdef", "a***f", false},
    {"seven bytes", "abcdefg", "abc***efg", true},
    {"fewer bytes kept", "abcdefg", "a***g", true},
    {"nothing kept", "abcdefgh", "***", true},
    {"four-byte head", "abcdefgh", "abcd***fgh", false},
    {"four-byte tail", "abcdefgh", "abc***efgh", false},
    {"head not from the value", "abcdefgh", "xbc***fgh", false},
    {"tail not from the value", "abcdefgh", "abc***fgx", false},
    {"no mask", "abcdefgh", "abcfgh", false},
    {"two asterisks", "abcdefgh", "abc**fgh", false},
    {"whole value around the mask", "abcdefg", "abcd***efg", false},
    {"long value hidden entirely", "abcdefgh", "***REDACTED***", false},
    {"a split character", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4\xc3***\xc3\x9f", false},
    {"whole characters", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4***\xc3\x9f", true},
};

TEST(RedactionFault, AcceptsOnlyAHeadTheMaskAndATail) {
  for (const RedactionRow& row : kRedactionRows) {
    const auto fault = redaction_fault(row.value, row.redacted);
    EXPECT_EQ(!fault.has_value(), row.acceptable)
        << row.label << (fault ? ": " + std::string(*fault) : std::string());
  }
}

}  // namespace
