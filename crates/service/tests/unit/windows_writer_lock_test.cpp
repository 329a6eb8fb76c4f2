// The name of the lock that writers of the Windows store hold: what makes two writers of case
// variants meet, in any session, and keeps other users' objects out.

#include "security/windows_writer_lock.hpp"

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <string_view>

namespace {

using service::security::detail::writer_lock_name;

std::wstring name_of(const std::wstring& target) {
  const auto name = writer_lock_name(target);
  if (!name) {
    ADD_FAILURE() << "windows error " << name.error();
    return {};
  }
  return *name;
}

TEST(WindowsWriterLock, NameIsGlobalPerUserAndEndsInTheTargetsHash) {
  const std::wstring name = name_of(L"service/token");
  constexpr std::wstring_view kPrefix = L"Global\\service-wincred-S-1-";
  ASSERT_TRUE(name.starts_with(kPrefix)) << "not in the global namespace under the user's SID";
  const std::size_t dash = name.rfind(L'-');
  ASSERT_EQ(name.size() - dash - 1, 16U) << "the hash is not 16 digits";
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    EXPECT_TRUE(std::iswxdigit(static_cast<wint_t>(name[i])) &&
                !std::iswupper(static_cast<wint_t>(name[i])))
        << "not a lower-case hex digit at " << i;
  }
}

TEST(WindowsWriterLock, CaseVariantsShareANameAndOtherTargetsDoNot) {
  const std::wstring name = name_of(L"service/token");
  for (const wchar_t* variant : {L"SERVICE/TOKEN", L"Service/Token", L"service/tokeN"}) {
    EXPECT_TRUE(name_of(variant) == name) << "a case variant has a lock of its own";
  }
  for (const wchar_t* other :
       {L"service/token2", L"service/toke", L"service/tokem", L"ervice/token", L"service/token "}) {
    EXPECT_FALSE(name_of(other) == name) << "another target shares the lock";
  }
  // Past ASCII too: the upper-casing is the invariant locale's.
  EXPECT_TRUE(name_of(L"\u00e4pfel/\u03c3") == name_of(L"\u00c4PFEL/\u03a3"));
}

}  // namespace
