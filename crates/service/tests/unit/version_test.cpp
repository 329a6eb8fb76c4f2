// The feature macros of <service/version.hpp> against this build: consumer/feature_checks.cpp
// holds each one against the headers generated for this platform at compile time, and refers to
// the functions each one names; here, that they link and are there.

#include <gtest/gtest.h>

#include "consumer/feature_checks.hpp"

namespace {

TEST(FeatureMacros, EveryPartOfTheApiTheyNameIsThere) { EXPECT_TRUE(service_features_link()); }

}  // namespace
