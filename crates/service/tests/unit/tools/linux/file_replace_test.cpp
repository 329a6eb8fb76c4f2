// Whole-file replacement on POSIX: owner-only files from the start, a replace that leaves the old
// file or the new one, a temp file that an ending signal takes away, and the writers' lock: a
// flock on the folder, which must be one only trusted accounts can change, that leaves no file
// behind, is the same whatever path reaches the folder, and waits as told.

#include "tools/file_replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "case_assertions.hpp"
#include "scratch_folder.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::tests::contents_of;
using service::tests::FakeClock;
using service::tests::FolderLockHolder;
using service::tests::mode_of;
using service::tests::names_in;
using service::tools::discard_temp_file;
using service::tools::FileLock;
using service::tools::replace_file;
using service::tools::temp_path_for;
using service::tools::write_temp_file;

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.made()); }

  [[nodiscard]] std::string folder() const { return path_.substr(0, path_.rfind('/')); }

  service::tests::ScratchFolder folder_;
  std::string path_ = folder_.file("data");
};

TEST_F(FileReplaceTest, TempAndReplacedFileAreOwnerOnlyWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  const auto written = write_temp_file(temp_path_for(path_), "new");
  ::umask(previous);
  CASE_ASSERT_OK(written, "write the temp file");
  EXPECT_EQ(mode_of(temp_path_for(path_)), 0600);
  CASE_ASSERT_OK(replace_file(temp_path_for(path_), path_), "replace");
  EXPECT_EQ(mode_of(path_), 0600);
  EXPECT_EQ(contents_of(path_), "new");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)));
}

TEST_F(FileReplaceTest, ReplaceSwapsTheWholeFile) {
  std::ofstream(path_) << "old content, longer than the new";
  CASE_ASSERT_OK(write_temp_file(temp_path_for(path_), "new"), "write the temp file");
  EXPECT_EQ(contents_of(path_), "old content, longer than the new");
  CASE_ASSERT_OK(replace_file(temp_path_for(path_), path_), "replace");
  EXPECT_EQ(contents_of(path_), "new");
}

TEST_F(FileReplaceTest, AStaleTempFileIsReplacedNotFollowed) {
  // An interrupted writer's temp file, and a link planted where the next temp file goes.
  std::ofstream(temp_path_for(path_)) << "stale";
  CASE_ASSERT_OK(write_temp_file(temp_path_for(path_), "fresh"), "write over a stale temp file");
  EXPECT_EQ(contents_of(temp_path_for(path_)), "fresh");
  discard_temp_file(temp_path_for(path_));
  const std::string victim = folder_.file("victim");
  std::ofstream(victim) << "victim";
  std::filesystem::create_symlink(victim, temp_path_for(path_));
  CASE_ASSERT_OK(write_temp_file(temp_path_for(path_), "fresh"), "write over a link");
  EXPECT_EQ(contents_of(victim), "victim");
  EXPECT_FALSE(std::filesystem::is_symlink(temp_path_for(path_)));
}

TEST_F(FileReplaceTest, FailuresNameThePathAndLeaveNoTempFile) {
  const std::string nowhere = folder_.file("no-such-folder/data");
  const auto written = write_temp_file(temp_path_for(nowhere), "x");
  CASE_ASSERT_ERR(written, "write into a missing folder");
  EXPECT_NE(written.error().find(temp_path_for(nowhere)), std::string::npos) << written.error();
  EXPECT_NE(written.error().find(" does not exist; make it first"), std::string::npos);

  std::ofstream(path_) << "old";
  std::filesystem::create_directory(folder_.file("target-is-a-folder"));
  std::ofstream(folder_.file("target-is-a-folder/inside")) << "x";
  CASE_ASSERT_OK(write_temp_file(temp_path_for(path_), "new"), "write the temp file");
  const auto replaced = replace_file(temp_path_for(path_), folder_.file("target-is-a-folder"));
  CASE_ASSERT_ERR(replaced, "replace a folder that is not empty");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)));
  EXPECT_EQ(contents_of(path_), "old");
}

// An ending signal while the temp file exists takes it away before it ends the process; the
// signal still ends it. In a child process, since the signal ends whoever gets it.
TEST_F(FileReplaceTest, AnEndingSignalRemovesTheTempFile) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signal_number));
    const pid_t child = ::fork();
    if (child == 0) {
      service::tests::default_ending_signals();
      // SIGQUIT ends the process with a core dump, which no test wants written.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (!write_temp_file(temp_path_for(path_), "half a change")) {
        std::_Exit(2);
      }
      ::raise(signal_number);
      std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << "the child did not end by the signal; status " << status;
    EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_))) << "the temp file stayed";
  }
  // Once replaced, the temp name is nothing to remove: the signal leaves the new file.
  const pid_t child = ::fork();
  if (child == 0) {
    service::tests::default_ending_signals();
    if (!write_temp_file(temp_path_for(path_), "whole") ||
        !replace_file(temp_path_for(path_), path_)) {
      std::_Exit(2);
    }
    ::raise(SIGTERM);
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(contents_of(path_), "whole");
}

// A process that held a temp file before has the handler already; a child it forks that puts its
// signals back to the default, as a worker commonly does, gets the handler again on its own next
// hold, whatever this process held first.
TEST_F(FileReplaceTest, AnEndingSignalRemovesTheTempFileAfterTheSignalsWereReset) {
  CASE_ASSERT_OK(write_temp_file(temp_path_for(path_), "held here first"), "write the temp file");
  discard_temp_file(temp_path_for(path_));
  const pid_t child = ::fork();
  if (child == 0) {
    service::tests::default_ending_signals();
    if (!write_temp_file(temp_path_for(path_), "half a change")) {
      std::_Exit(2);
    }
    ::raise(SIGTERM);
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_))) << "the temp file stayed";
}

// The lock is the folder: nothing is made for it, before, during or after.
TEST_F(FileReplaceTest, TheLockMakesNoFile) {
  std::ofstream(path_) << "the credential";
  {
    auto lock = FileLock::acquire(path_);
    CASE_ASSERT_OK(lock, "lock");
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"data"});
  }
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"data"});
}

// The lock is the folder's inode: a writer that reaches the folder through a link waits for the
// same lock as one that names it.
TEST_F(FileReplaceTest, TheLockIsTheSameThroughALinkToTheFolder) {
  const std::string linked = folder_.file("linked");
  std::filesystem::create_symlink(folder(), linked);
  const FolderLockHolder holder(folder());
  ASSERT_TRUE(holder.holding());
  std::vector<std::string> notices;
  FakeClock clock;
  const auto lock = FileLock::acquire(linked + "/data", clock.wait(notices));
  CASE_ASSERT_ERR(lock, "a lock through a link while the folder is held");
  EXPECT_TRUE(
      lock.error().starts_with("gave up after 10 s waiting for the writers' lock on the "
                               "folder " +
                               linked + " (a flock)"))
      << lock.error();
}

// The waits, run at once by a clock that moves only when the waiter sleeps.
TEST_F(FileReplaceTest, AWaitingWriterSaysSoOnceAndGivesUpOrGetsTheLock) {
  FolderLockHolder holder(folder());
  ASSERT_TRUE(holder.holding());
  struct Row {
    const char* what;
    std::chrono::milliseconds notice_after;
    std::chrono::milliseconds give_up_after;
    std::vector<std::chrono::milliseconds> notices_at;
  };
  using std::chrono::milliseconds;
  const std::vector<Row> rows = {
      {"the defaults", milliseconds(1000), milliseconds(10000), {milliseconds(1000)}},
      {"a notice due after the end", milliseconds(5000), milliseconds(3000), {}},
      {"no wait at all", milliseconds(0), milliseconds(0), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> notices;
    FakeClock clock;
    const auto start = clock.now;
    auto wait = clock.wait(notices);
    wait.notice_after = row.notice_after;
    wait.give_up_after = row.give_up_after;
    const auto lock = FileLock::acquire(path_, wait);
    CASE_ASSERT_ERR(lock, "a lock another process holds");
    EXPECT_EQ(clock.now - start, row.give_up_after);
    EXPECT_EQ(clock.notices_at, row.notices_at);
    EXPECT_EQ(notices.size(), row.notices_at.size());
  }
  // A writer without a notice waits without a word and still gives up.
  {
    FakeClock clock;
    std::vector<std::string> notices;
    auto wait = clock.wait(notices);
    wait.notice = nullptr;
    CASE_ASSERT_ERR(FileLock::acquire(path_, wait), "a silent wait");
  }
  // The holder lets go three seconds in: the writer gets the lock then, having said so once.
  std::vector<std::string> notices;
  FakeClock clock;
  const auto start = clock.now;
  auto wait = clock.wait(notices);
  wait.sleep = [&](milliseconds pause) {
    clock.now += pause;
    if (clock.now - start >= std::chrono::seconds(3)) {
      holder.release();
    }
  };
  const auto lock = FileLock::acquire(path_, wait);
  CASE_ASSERT_OK(lock, "the lock once it is let go");
  EXPECT_EQ(clock.now - start, std::chrono::seconds(3));
  EXPECT_EQ(notices.size(), 1U);
}

// Folders another account could change cannot hold the credential, sticky or not: nothing but
// the credential's own files may appear beside it. Above it a sticky folder may be, since no other
// account can remove or rename what is in it.
TEST_F(FileReplaceTest, OnlyAFolderTrustedAccountsAloneCanChangeTakesTheLock) {
  struct Row {
    const char* name;
    mode_t mode;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"owner-only", 0700, true},
      {"readable by all", 0755, true},
      {"group-writable", 0770, false},
      {"world-writable", 0777, false},
      {"world-writable, sticky", 01777, false},
      {"group-writable, sticky", 01770, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = folder_.file(row.name);
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    const auto lock = FileLock::acquire(folder + "/data");
    EXPECT_EQ(lock.has_value(), row.taken) << (lock ? "" : lock.error());
    if (!row.taken && !lock) {
      EXPECT_TRUE(lock.error().starts_with("the folder " + folder + " (mode ")) << lock.error();
      EXPECT_NE(lock.error().find(") lets other accounts add files beside the credential"),
                std::string::npos);
      EXPECT_TRUE(
          lock.error().ends_with("; keep the file in a folder only its owner may write: "
                                 "install -d -m 0700 " +
                                 folder))
          << lock.error();
    }
    // The same folder above the credential's: a sticky one does, as /tmp does.
    std::filesystem::create_directory(folder + "/inner");
    const auto below = FileLock::acquire(folder + "/inner/data");
    EXPECT_EQ(below.has_value(), row.taken || (row.mode & S_ISVTX) != 0)
        << (below ? "" : below.error());
  }
  // A folder above, not the folder itself, lets others in.
  const std::string above = folder_.file("above");
  std::filesystem::create_directories(above + "/inner");
  ASSERT_EQ(::chmod(above.c_str(), 0775), 0);
  const auto lock = FileLock::acquire(above + "/inner/data");
  CASE_ASSERT_ERR(lock, "a lock below a folder others can change");
  EXPECT_TRUE(lock.error().starts_with("the folder " + above + " (mode 0775)")) << lock.error();

  const auto missing = FileLock::acquire(folder_.file("missing/data"));
  CASE_ASSERT_ERR(missing, "a lock in a folder that is not there");
  EXPECT_EQ(missing.error(), "the folder " + folder_.file("missing") +
                                 " does not exist; make it first (install -d -m 0700 " +
                                 folder_.file("missing") + ")");
}

TEST_F(FileReplaceTest, AFolderOfAnotherAccountsIsNotTrusted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another account needs root";
  }
  const std::string theirs = folder_.file("theirs");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const auto lock = FileLock::acquire(theirs + "/data");
  CASE_ASSERT_ERR(lock, "a lock in another account's folder");
  EXPECT_TRUE(lock.error().starts_with("the folder " + theirs +
                                       " belongs to uid 65534, another "
                                       "account, which could replace what is in it"))
      << lock.error();
}

// A second open file description, in a thread, waits until the first lock is released.
TEST_F(FileReplaceTest, TheLockKeepsASecondLockerOutUntilReleased) {
  auto first = FileLock::acquire(path_);
  CASE_ASSERT_OK(first, "first lock");
  std::atomic<bool> second_locked = false;
  std::thread second([&] {
    auto lock = FileLock::acquire(path_);
    second_locked = lock.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_locked) << "the second locker got in while the first held the lock";
  { auto released = std::move(*first); }
  second.join();
  EXPECT_TRUE(second_locked);
}

// Another process cannot take the lock while it is held, and can once it is released.
TEST_F(FileReplaceTest, TheLockKeepsAnotherProcessOut) {
  auto held = FileLock::acquire(path_);
  CASE_ASSERT_OK(held, "lock");
  const auto child_tries = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      service::tools::LockWait once;
      once.give_up_after = std::chrono::milliseconds(0);
      std::_Exit(FileLock::acquire(path_, once) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(child_tries(), 3) << "the other process took a lock that was held";
  { auto released = std::move(*held); }
  EXPECT_EQ(child_tries(), 0) << "the other process did not get a released lock";
}

}  // namespace
