// A test that crashes with an access violation inside the C runtime, as a faulty test that hands
// it a null pointer would. Its CTest check requires that the crash ends the run with a failing
// status: with Wine's debugger on, a crash in one of Wine's own DLLs ends it with status 0.

#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>

namespace {

TEST(WineCrash, TheRuntimeReadsThroughANullPointer) {
  // Called through a pointer, so that the compiler cannot inline or fold the call.
  std::size_t (*const volatile length)(const wchar_t*) = &std::wcslen;
  EXPECT_EQ(length(nullptr), 0U);
}

}  // namespace
