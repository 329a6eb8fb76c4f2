#include "case_assertions.hpp"

namespace service::tests {

::testing::AssertionResult condition_holds(const char* condition_text, bool holds) {
  if (holds) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "assertion failed: " << condition_text;
}

::testing::AssertionResult sides_equal(const char* left_text, const char* right_text,
                                       std::string_view left, std::string_view right) {
  if (left == right) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "assertion failed: " << left_text << " == " << right_text
                                       << ": the sides differ (their values are not shown)";
}

}  // namespace service::tests
