// The credential's folder, opened folder by folder and checked on its descriptors: which symlinks
// on the way are followed, the folders above the one reached, a file with a second name, and what
// a write would meet, found before it starts.

#include "tools/linux/file_checks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "case_assertions.hpp"
#include "scratch_folder.hpp"

namespace {

using service::tools::CheckedFolder;

constexpr uid_t kNobody = 65534;

class FileChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.made());
    std::filesystem::create_directories(at("creds"));
    std::filesystem::create_directories(at("up/creds"));
    ASSERT_EQ(::chmod(at("creds").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(at("up").c_str(), 0755), 0);
  }

  [[nodiscard]] std::string at(const std::string& name) const { return folder_.file(name); }

  // A symlink at `name` to `target`, owned by `owner` (root only can give it away).
  void link(const std::string& target, const std::string& name, uid_t owner) const {
    std::filesystem::create_symlink(target, at(name));
    if (owner != ::geteuid()) {
      ASSERT_EQ(::lchown(at(name).c_str(), owner, owner), 0);
    }
  }

  service::tests::ScratchFolder folder_;
};

bool same_folder(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A link is followed where it is root's or this account's, in a folder of root's or this
// account's; never where another account could point it elsewhere, in the folder itself or above.
TEST_F(FileChecksTest, SymlinksAreFollowedOnlyWhereOnlyTrustedAccountsCanChangeThem) {
  const bool root = ::geteuid() == 0;
  link(at("creds"), "own", ::geteuid());
  link(at("up"), "own-up", ::geteuid());
  link("creds", "relative", ::geteuid());
  link("../creds", "up/back", ::geteuid());
  std::ofstream(at("creds/a-file")) << "x";
  // 33 links, one past what chase() follows.
  link(at("creds"), "chain33", ::geteuid());
  for (int i = 32; i >= 1; --i) {
    link(at("chain" + std::to_string(i + 1)), "chain" + std::to_string(i), ::geteuid());
  }
  if (root) {
    link(at("creds"), "theirs-link", kNobody);
    link(at("up"), "theirs-up", kNobody);
    std::filesystem::create_directory(at("theirs"));
    ASSERT_EQ(::chown(at("theirs").c_str(), kNobody, kNobody), 0);
    link(at("creds"), "theirs/creds", kNobody);
    // Sticky, as /tmp is, but another account's: its owner may rename anything in it.
    std::filesystem::create_directories(at("their-sticky/creds"));
    ASSERT_EQ(::chmod(at("their-sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod(at("their-sticky/creds").c_str(), 0700), 0);
    ASSERT_EQ(::chown(at("their-sticky").c_str(), kNobody, kNobody), 0);
  }
  struct Row {
    const char* name;
    std::string path;
    std::string reached;  // the folder opened; empty when refused
    std::string refusal;  // the start of the error, when refused
    bool needs_root = false;
  };
  const std::vector<Row> rows = {
      {"the folder itself", at("creds/f"), at("creds"), ""},
      {"a link of this account's as the folder", at("own/f"), at("creds"), ""},
      {"a link of this account's above", at("own-up/creds/f"), at("up/creds"), ""},
      {"a relative link", at("relative/f"), at("creds"), ""},
      {"a link back up", at("up/back/f"), at("creds"), ""},
      {"a .. in the path", at("up/../creds/f"), at("creds"), ""},
      {"32 links", at("chain2/f"), at("creds"), ""},
      {"33 links", at("chain1/f"), "",
       "the path " + at("chain1/f") + " leads through more than 32 symlinks"},
      {"a file on the way", at("creds/a-file/f"), "",
       at("creds/a-file") + " is a file, not a folder"},
      {"a missing folder", at("missing/f"), "",
       "the folder " + at("missing") + " does not exist; make it first (install -d -m 0700 " +
           at("missing") + ")"},
      {"a link of another account's as the folder", at("theirs-link/f"), "",
       at("theirs-link") + " is a symlink of uid 65534's, another account, which could point it "
                           "elsewhere at any moment",
       true},
      {"a link of another account's above", at("theirs-up/creds/f"), "",
       at("theirs-up") + " is a symlink of uid 65534's", true},
      {"a link in another account's folder", at("theirs/creds/f"), "",
       "the folder " + at("theirs") + " belongs to uid 65534, another account", true},
      {"a sticky folder of another account's above", at("their-sticky/creds/f"), "",
       "the folder " + at("their-sticky") + " belongs to uid 65534, another account", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !root) {
      continue;  // giving a link to another account needs root
    }
    const auto opened = CheckedFolder::open(row.path);
    if (row.reached.empty()) {
      CASE_ASSERT_ERR(opened, "open a folder reached through a refused route");
      EXPECT_TRUE(opened.error().starts_with(row.refusal)) << opened.error();
      continue;
    }
    CASE_ASSERT_OK(opened, "open the folder");
    EXPECT_TRUE(same_folder(opened->fd(), row.reached)) << "another folder was opened";
  }
}

// For a bare name the working folder is the credential's, and the folders that really hold it are
// checked, whatever route led there. In a child, since the working folder is the process's.
TEST_F(FileChecksTest, TheFoldersAboveTheWorkingFolderAreChecked) {
  std::filesystem::create_directories(at("open/inner"));
  std::filesystem::create_directories(at("open/mid/deep"));
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(at("open/inner").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(at("open/mid").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("open/mid/deep").c_str(), 0700), 0);
  // The open folder as the walk up names it, from the working folder.
  const auto in = [&](const std::string& working, const std::string& open_one = "./..") {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::chdir(working.c_str()) != 0) {
        std::_Exit(2);
      }
      const auto opened = CheckedFolder::open("f");
      const bool refused_above =
          !opened && opened.error().starts_with("the folder " + open_one +
                                                " (mode 0777) lets other accounts "
                                                "add and remove files");
      std::_Exit(opened ? 0 : refused_above ? 3 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(in(at("creds")), 0) << "a trusted working folder was refused";
  EXPECT_EQ(in(at("open/inner")), 3) << "a working folder under an open one was not refused so";
  EXPECT_EQ(in(at("open/mid/deep"), "./../.."), 3)
      << "a working folder two below an open one was not refused so";
}

TEST_F(FileChecksTest, AFileWithASecondNameIsRefusedNamingTheCount) {
  // Two names is the smallest count refused, the one a bound off by one would let through.
  for (const int names : {2, 3}) {
    SCOPED_TRACE(names);
    const std::string name = "f" + std::to_string(names);
    const auto folder = CheckedFolder::open(at("creds/" + name));
    CASE_ASSERT_OK(folder, "open the folder");
    std::ofstream(at("creds/" + name)) << "x";
    CASE_ASSERT_OK(folder->open_file(name), "a file with one name");
    for (int more = 1; more < names; ++more) {
      std::filesystem::create_hard_link(at("creds/" + name),
                                        at("up/" + name + "-" + std::to_string(more)));
    }
    const auto opened = folder->open_file(name);
    CASE_ASSERT_ERR(opened, "a file with more than one name");
    EXPECT_EQ(opened.error(), at("creds/" + name) + " has " + std::to_string(names) +
                                  " names (hard links): a change would replace this one and "
                                  "leave the secrets under the others; find them with find / "
                                  "-samefile " +
                                  at("creds/" + name) + ", remove the others, and try again");
  }
}

// What a write would meet is found before any secret is asked for, and a write that meets it
// anyway takes nothing away that is not this account's.
TEST_F(FileChecksTest, WhatAWriteWouldMeetIsFoundFirst) {
  const auto folder = CheckedFolder::open(at("creds/f"));
  CASE_ASSERT_OK(folder, "open the folder");
  CASE_ASSERT_OK(folder->check_writable("f.tmp"), "no temp file");
  std::ofstream(at("creds/f.tmp")) << "left by an interrupted writer";
  CASE_ASSERT_OK(folder->check_writable("f.tmp"), "a temp file of this account's");
  std::filesystem::remove(at("creds/f.tmp"));
  std::filesystem::create_directory(at("creds/f.tmp"));
  const auto in_the_way = folder->check_writable("f.tmp");
  CASE_ASSERT_ERR(in_the_way, "a folder at the temp path");
  EXPECT_EQ(in_the_way.error(), at("creds/f.tmp") +
                                    " is a folder, where a write makes its temp file; move it "
                                    "away and try again");
  const auto written = folder->write_temp("f.tmp", "new");
  CASE_ASSERT_ERR(written, "write over a folder");
  EXPECT_EQ(written.error(), "cannot make the temp file " + at("creds/f.tmp") +
                                 ": a folder is there; move it away and try again");
  EXPECT_TRUE(std::filesystem::is_directory(at("creds/f.tmp")));
  std::filesystem::remove(at("creds/f.tmp"));
  if (::geteuid() != 0) {
    return;  // giving a file to another account needs root
  }
  std::ofstream(at("creds/f.tmp")) << "theirs";
  ASSERT_EQ(::chown(at("creds/f.tmp").c_str(), kNobody, kNobody), 0);
  const auto theirs = folder->check_writable("f.tmp");
  CASE_ASSERT_ERR(theirs, "another account's temp file");
  EXPECT_TRUE(theirs.error().starts_with("the temp file " + at("creds/f.tmp") +
                                         " belongs to uid 65534, not to this account"))
      << theirs.error();
  CASE_ASSERT_ERR(folder->write_temp("f.tmp", "new"), "write over another account's temp file");
  EXPECT_EQ(service::tests::contents_of(at("creds/f.tmp")), "theirs");
}

// On a read-only file system a write is refused before it starts, naming the cause, and a write
// that tries names the step that failed.
TEST_F(FileChecksTest, AReadOnlyFileSystemIsNamed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  const std::string mounted = at("ro");
  std::filesystem::create_directory(mounted);
  if (::mount("svc-checks-ro", mounted.c_str(), "tmpfs", MS_RDONLY, "mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  {
    const auto folder = CheckedFolder::open(mounted + "/f");
    CASE_ASSERT_OK(folder, "open the folder");
    const auto ready = folder->check_writable("f.tmp");
    CASE_ASSERT_ERR(ready, "a read-only file system");
    EXPECT_EQ(ready.error(), "the folder " + mounted +
                                 " is on a read-only file system, where nothing can be written; "
                                 "remount it read-write, or keep the file elsewhere");
    const auto written = folder->write_temp("f.tmp", "new");
    CASE_ASSERT_ERR(written, "write on a read-only file system");
    EXPECT_EQ(written.error(),
              "cannot make the temp file " + mounted +
                  "/f.tmp: Read-only file system; the file system is mounted read-only: remount "
                  "it read-write, or keep the file elsewhere");
  }
  ASSERT_EQ(::umount(mounted.c_str()), 0);
}

// A write that fails half-way, on a full file system, takes its temp file away again.
TEST_F(FileChecksTest, AWriteThatFailsOnAFullFileSystemLeavesNoTempFile) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  const std::string mounted = at("full");
  std::filesystem::create_directory(mounted);
  if (::mount("svc-checks-full", mounted.c_str(), "tmpfs", 0, "mode=0700,size=64k") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
  }
  {
    const auto folder = CheckedFolder::open(mounted + "/f");
    CASE_ASSERT_OK(folder, "open the folder");
    const std::string bytes(std::size_t{1} << 20U, 'x');
    const auto written = folder->write_temp("f.tmp", bytes);
    CASE_ASSERT_ERR(written, "a write larger than the file system");
    EXPECT_EQ(written.error(),
              "cannot write the temp file " + mounted + "/f.tmp: No space left on device");
    EXPECT_FALSE(std::filesystem::exists(mounted + "/f.tmp")) << "the temp file stayed";
  }
  ASSERT_EQ(::umount(mounted.c_str()), 0);
}

}  // namespace

namespace {

// A path's control characters reach no message raw: each is shown escaped, so that a message
// stays one line and cannot move the terminal's cursor.
TEST_F(FileChecksTest, APathsControlCharactersAreShownEscaped) {
  const auto missing = CheckedFolder::open(at("tab\there\nnew/f"));
  CASE_ASSERT_ERR(missing, "a missing folder with a TAB and an LF in its name");
  EXPECT_NE(missing.error().find(at("tab\\there\\nnew")), std::string::npos) << missing.error();
  std::filesystem::create_directory(at("esc\x1b[2J"));
  ASSERT_EQ(::chmod(at("esc\x1b[2J").c_str(), 0777), 0);
  const auto open = CheckedFolder::open(at("esc\x1b[2J/f"));
  CASE_ASSERT_ERR(open, "a folder others may write, with an ESC in its name");
  EXPECT_NE(open.error().find(at("esc\\x1b[2J")), std::string::npos) << open.error();
  std::vector<std::string> said = {missing.error(), open.error()};
  if (::geteuid() == 0) {  // giving a folder to another account needs root
    std::filesystem::create_directories(at("their\tfolder/creds"));
    ASSERT_EQ(::chown(at("their\tfolder").c_str(), kNobody, kNobody), 0);
    const auto theirs = CheckedFolder::open(at("their\tfolder/creds/f"));
    CASE_ASSERT_ERR(theirs, "a folder of another account's, with a TAB in its name");
    EXPECT_NE(theirs.error().find("the folder " + at("their\\tfolder") + " belongs to uid 65534"),
              std::string::npos)
        << theirs.error();
    said.push_back(theirs.error());
  }
  for (const auto& message : said) {
    EXPECT_EQ(message.find_first_of("\t\n\r\x1b"), std::string::npos) << "a raw control character";
  }
  const auto folder = CheckedFolder::open(at("creds/f"));
  CASE_ASSERT_OK(folder, "open the folder");
  EXPECT_EQ(folder->shown_file("a\rb"), at("creds/a\\rb"));
}

}  // namespace
