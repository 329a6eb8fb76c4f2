// Running a child through pipes: a child whose output does not fit is ended at once, not waited
// for, and what it wrote is wiped; its exit status and signal come back as they were.

#include "tools/linux/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_folder.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::tools::run_child;
using service::tools::SecretBuffer;

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.made()); }
  // A case that makes this process a subreaper and stops at a failed assertion would leave the
  // flag to every later case of the program.
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  service::tests::ScratchFolder folder_;
};

// The child would write without end; were it not ended, `timeout` would end it after 20 seconds
// with status 124 and this run would wait that long.
TEST_F(ChildProcessTest, AChildWhoseOutputDoesNotFitIsKilledAndItsOutputWiped) {
  const std::string endless =
      folder_.program("endless", "exec /usr/bin/timeout 20 /usr/bin/tr '\\0' s < /dev/zero");
  SecretBuffer output(4096);
  const auto run = run_child(endless, {}, {}, output);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(run->output_too_long);
  EXPECT_EQ(run->signal, SIGKILL) << "the child was not killed; exit status " << run->exit_status;
  EXPECT_EQ(output.size(), 0U);
  EXPECT_EQ(std::string_view(output.data(), output.capacity()).find('s'), std::string_view::npos)
      << "what the child wrote is still in the buffer";
}

// Output that fills the buffer exactly is all there; one byte more is too long.
TEST_F(ChildProcessTest, OutputThatFillsTheBufferExactlyIsKept) {
  for (const std::size_t size : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(size);
    SecretBuffer output(4096);
    const auto run = run_child(folder_.program("exact", "/usr/bin/head -c " + std::to_string(size) +
                                                            " /dev/zero | /usr/bin/tr '\\0' s"),
                               {}, {}, output);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->output_too_long, size > output.capacity());
    EXPECT_EQ(output.size(), size > output.capacity() ? 0U : size);
  }
}

// An ending signal while a child runs kills and reaps the child before it ends the process; in a
// process of its own, which the signal ends. This process is the subreaper of what it starts, so
// a child left behind would come back to it.
TEST_F(ChildProcessTest, AnEndingSignalLeavesNoChildBehind) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string started = folder_.file("started");
  // The shell's own echo, in one write: a process of its own (mv, say) could be left behind by
  // the signal meant for the sleeper.
  const std::string sleeper =
      folder_.program("sleeper", "echo $$ > " + started + "; exec /bin/sleep 60");
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(signal_number));
    std::filesystem::remove(started);
    const pid_t runner = ::fork();
    if (runner == 0) {
      service::tests::default_ending_signals();
      // SIGQUIT ends the process with a core dump, which no test wants written.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      SecretBuffer output(64);
      static_cast<void>(run_child(sleeper, {}, {}, output));
      std::_Exit(3);
    }
    // Waits on the child's word, not on time: the sleeper has started once its pid is written.
    while (!service::tests::contents_of(started).ends_with('\n')) {
      ::usleep(1000);
    }
    ASSERT_EQ(::kill(runner, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    // Nothing else is this process's child now: a sleeper left behind would be.
    const pid_t left = ::waitpid(-1, &status, WNOHANG);
    EXPECT_EQ(left, -1) << "a child was left behind";
    if (left == 0) {
      // It still runs: end it, so that the next round starts clean.
      const pid_t sleeping = std::stoi(service::tests::contents_of(started));
      ::kill(sleeping, SIGKILL);
      ::waitpid(sleeping, nullptr, 0);
    }
  }
}

TEST_F(ChildProcessTest, TheStatusAndTheOutputComeBackAsTheChildLeftThem) {
  struct Row {
    const char* body;
    int exit_status;
    int signal;
    std::string_view output;
  };
  const std::vector<Row> rows = {
      {"printf 'a\\0b'", 0, 0, std::string_view("a\0b", 3)},
      {"/bin/cat; exit 7", 7, 0, "piped in"},
      {"echo no >&2; kill -TERM $$", -1, SIGTERM, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    SecretBuffer output(64);
    const auto run = run_child(folder_.program("child", row.body), {}, "piped in", output);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_FALSE(run->output_too_long);
    EXPECT_EQ(run->exit_status, row.exit_status);
    EXPECT_EQ(run->signal, row.signal);
    EXPECT_EQ(output.view(), row.output);
  }
}

}  // namespace
