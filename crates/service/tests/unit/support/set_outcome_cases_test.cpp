// The cases of added and replaced are what their tests take them for: some of each, "replaces"
// exactly when the reference is held, other references near it on both sides, and no two held
// references or secrets alike.

#include "set_outcome_cases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

namespace {

using service::tests::held_secret;
using service::tests::kSetOutcomeReference;
using service::tests::set_outcome_cases;

TEST(SetOutcomeCases, HoldOtherEntriesOnBothSidesOfTheReference) {
  const auto cases = set_outcome_cases();
  std::size_t replacing = 0;
  bool held_before = false;
  bool held_after = false;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    const auto at = std::ranges::find(row.held, kSetOutcomeReference);
    EXPECT_EQ(at != row.held.end(), row.replaces);
    replacing += row.replaces ? 1 : 0;
    held_before = held_before || (at != row.held.end() && at != row.held.begin());
    held_after = held_after || (at != row.held.end() && at + 1 != row.held.end());
    EXPECT_EQ(std::set<std::string>(row.held.begin(), row.held.end()).size(), row.held.size());
    // Names like the reference, not the reference itself, in the rows that do not replace.
    if (!row.replaces && row.held.size() > 1) {
      EXPECT_TRUE(std::ranges::any_of(row.held, [](const std::string& reference) {
        return reference.starts_with(kSetOutcomeReference.substr(0, 12));
      }));
    }
  }
  EXPECT_GE(replacing, 3U) << "too few cases that replace";
  EXPECT_GE(cases.size() - replacing, 3U) << "too few cases that add";
  EXPECT_TRUE(held_before && held_after) << "no other entry before and after the reference";
  EXPECT_TRUE(kSetOutcomeReference.starts_with("wincred:"));
  EXPECT_NE(held_secret(0), held_secret(1));
  EXPECT_FALSE(held_secret(0).empty());
}

}  // namespace
