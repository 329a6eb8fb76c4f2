// Where the tests that act as another account work: a folder that account really reaches, or the
// test would pass in a shared /tmp and fail in a checkout whose temp folder is private.

#include "scratch_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::tests::every_account_reaches;
using service::tests::ScratchFolder;

// A folder is reached only when it and every folder above it let other accounts search them.
TEST(ScratchFolderReach, EveryFolderAboveMustLetOthersSearch) {
  const ScratchFolder folder(ScratchFolder::Reach::every_account);
  ASSERT_TRUE(folder.made());
  const std::string open = folder.file("open");
  const std::string inner = open + "/inner";
  std::filesystem::create_directories(inner);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
  // The scratch folder is 0700: nothing below it is reached, however open.
  EXPECT_FALSE(every_account_reaches(folder.file("")));
  EXPECT_FALSE(every_account_reaches(inner));
  EXPECT_FALSE(every_account_reaches(folder.file("missing")));
  const std::string file = folder.file("file");
  std::ofstream(file) << "x";
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
  EXPECT_FALSE(every_account_reaches(file)) << "a file is no folder";
  EXPECT_TRUE(every_account_reaches("/"));
  const auto base = std::filesystem::path(folder.file("")).parent_path().parent_path();
  if (!every_account_reaches(base)) {
    GTEST_SKIP() << "no folder every account may search holds the scratch folder (" << base
                 << "), so nothing below it is reached";
  }
  ASSERT_EQ(::chmod(folder.file("").c_str(), 0711), 0);
  EXPECT_TRUE(every_account_reaches(folder.file("")));
  EXPECT_TRUE(every_account_reaches(inner));
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  EXPECT_FALSE(every_account_reaches(inner)) << "a folder above it lets only its group search it";
}

// A folder made for every account, opened to 0711, is one that nobody can enter: checked as
// nobody, not read from the modes.
TEST(ScratchFolderReach, NobodyEntersTheFolderMadeForEveryAccount) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "acting as nobody needs root";
  }
  bool any_reached = false;
  for (const char* base : {"/var/tmp", "/dev/shm"}) {
    any_reached = any_reached || service::tests::why_nobody_cannot_reach(base, X_OK).empty();
  }
  const std::string temp = std::filesystem::temp_directory_path().string();
  any_reached = any_reached || service::tests::why_nobody_cannot_reach(temp, X_OK).empty();
  if (!any_reached) {
    GTEST_SKIP() << "nobody (uid 65534) reaches none of " << temp << ", /var/tmp and /dev/shm";
  }
  const ScratchFolder folder(ScratchFolder::Reach::every_account);
  ASSERT_TRUE(folder.made());
  ASSERT_EQ(::chmod(folder.file("").c_str(), 0711), 0);
  EXPECT_TRUE(every_account_reaches(folder.file("")));
  EXPECT_EQ(service::tests::why_nobody_cannot_reach(folder.file(""), X_OK), "");
  // Its own mode stays the owner's until the test opens it, and then nobody is kept out.
  const ScratchFolder closed(ScratchFolder::Reach::every_account);
  EXPECT_EQ(service::tests::mode_of(closed.file("")), 0700U);
  EXPECT_NE(service::tests::why_nobody_cannot_reach(closed.file(""), X_OK), "");
}

// A temp folder that other accounts cannot reach, as one set inside a private home is, is passed
// over for one they can.
TEST(ScratchFolderReach, APrivateTempFolderIsPassedOver) {
  const ScratchFolder private_temp;
  ASSERT_TRUE(private_temp.made());
  const std::string temp = std::filesystem::path(private_temp.file("")).parent_path().string();
  const char* was = std::getenv("TMPDIR");
  const std::string saved = was == nullptr ? "" : was;
  ASSERT_EQ(::setenv("TMPDIR", temp.c_str(), 1), 0);
  const std::filesystem::path base = service::tests::base_every_account_reaches();
  const ScratchFolder made(ScratchFolder::Reach::every_account);
  if (was == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved.c_str(), 1);
  }
  if (!every_account_reaches("/var/tmp") && !every_account_reaches("/dev/shm")) {
    GTEST_SKIP() << "neither /var/tmp nor /dev/shm lets every account search it";
  }
  EXPECT_NE(base, temp);
  EXPECT_TRUE(every_account_reaches(base)) << base;
  // The fallbacks are tried in their order: /var/tmp, which outlives a reboot's tmpfs, first.
  EXPECT_EQ(base, every_account_reaches("/var/tmp") ? "/var/tmp" : "/dev/shm");
  ASSERT_TRUE(made.made());
  EXPECT_FALSE(made.file("").starts_with(temp + "/")) << made.file("");
}

}  // namespace
