#include "security/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using service::security::redact_assignment;
using service::security::redact_secret;

struct RedactionRow {
  std::string_view label;
  std::string_view value;
  std::string_view redacted;
};

// Expectations are shown on failure; the actual result is not, since a faulty redaction could
// hand back the secret itself.
constexpr RedactionRow kRows[] = {
    {"empty", "", "***REDACTED***"},
    {"one byte", "a", "***REDACTED***"},
    {"six bytes", "abcdef", "***REDACTED***"},
    {"seven bytes hide the middle one", "abcdefg", "abc***efg"},
    {"vendor token", "shpat_904173625", "shp***625"},
    {"forty bytes", "0123456789abcdefghijklmnopqrstuvwxyzABCD", "012***BCD"},
    {"asterisks are ordinary text", "ab***cdefgh", "ab****fgh"},
    {"six two-byte characters", "\xc3\xa4\xc3\xb6\xc3\xbc", "***REDACTED***"},
    {"two-byte characters", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", "\xc3\xa4***\xc3\x9f"},
    {"three-byte characters", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
     "\xe2\x82\xac***\xe2\x82\xac"},
    {"four-byte characters", "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "***"},
    {"cuts inside a middle character",
     "ab\xe2\x82\xac"
     "cd",
     "ab***cd"},
    {"character at the tail", "abcdef\xc3\xa4", "abc***f\xc3\xa4"},
    {"continuation bytes only", "\x80\x80\x80\x80\x80\x80\x80", "***"},
    {"invalid lead bytes", "\xff\xff\xff\xff\xff\xff\xff", "\xff\xff\xff***\xff\xff\xff"},
};

TEST(RedactSecret, KeepsAtMostThreeBytesAtEachEnd) {
  for (const RedactionRow& row : kRows) {
    EXPECT_TRUE(redact_secret(row.value) == row.redacted)
        << row.label << ": expected \"" << row.redacted << '"';
  }
}

TEST(RedactSecret, LongValuesAlwaysGiveNineBytes) {
  for (const std::size_t length : {7U, 8U, 100U, 1U << 20U}) {
    EXPECT_EQ(redact_secret(std::string(length, 'x')).size(), 9U) << length << " bytes";
  }
}

struct AssignmentRow {
  std::string_view name;
  std::string_view value;
  std::string_view rendered;
};

constexpr AssignmentRow kAssignments[] = {
    {"token", "shpat_904173625", "token=shp***625"},
    {"", "abcdefg", "=abc***efg"},
    {"password", "short", "password=***REDACTED***"},
    {"a=b", "", "a=b=***REDACTED***"},
};

TEST(RedactAssignment, NameEqualsRedactedValue) {
  for (const AssignmentRow& row : kAssignments) {
    EXPECT_TRUE(redact_assignment(row.name, row.value) == row.rendered)
        << "expected \"" << row.rendered << '"';
  }
}

}  // namespace
