// service-secret itself on Linux, run as an operator runs it: filled with 4 KiB secrets until set
// refuses, with the file still one that systemd-creds decrypts; ended by SIGINT, SIGTERM or SIGHUP
// at each of its children and at moments along a whole set, leaving no child and no temp file and
// the file whole; waiting for a lock another process holds, saying so after a second and giving
// up after ten; and, after every write, nothing in the folder but the credential.
//
// The real systemd-creds runs as root only (skipped otherwise, saying why). A stand-in that copies
// its input (SERVICE_SECRET_STAND_IN) pauses at the run a control file names, so that a signal
// can come exactly while that child runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scratch_folder.hpp"
#include "text_checks.hpp"
#include "tools/linux/interruption.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::tests::contents_of;
using service::tests::names_in;
using service::tests::Ran;
using service::tests::run_program;

constexpr std::string_view kSystemdCreds = SERVICE_SYSTEMD_CREDS;
constexpr std::string_view kControl = SERVICE_STAND_IN_CONTROL;

// A 4 KiB secret, one line: the largest a set takes.
std::string secret_of(int number) {
  std::string secret(4096, 'x');
  const std::string tag = "sk_" + std::to_string(number) + "_";
  secret.replace(0, tag.size(), tag);
  for (std::size_t at = tag.size(); at < secret.size(); ++at) {
    secret[at] = static_cast<char>('a' + (at * 7 + static_cast<std::size_t>(number)) % 26);
  }
  return secret;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The command, ended by a signal while it runs, as children of a process that is their
// subreaper: anything it left running would come back to this process.
class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.made());
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Starts `program` with `arguments` and `input` on its standard input, and with the signal
  // `ignored` (when not 0) ignored, as nohup or a shell's background job starts it; its pid.
  static pid_t start(const std::string& program, const std::vector<std::string>& arguments,
                     std::string_view input, int ignored = 0) {
    std::array<int, 2> in{};
    if (::pipe(in.data()) != 0) {
      return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      service::tests::default_ending_signals();
      if (ignored != 0) {
        ::signal(ignored, SIG_IGN);
      }
#if defined(__SANITIZE_ADDRESS__)
      // LeakSanitizer checks at exit from a tracer process of its own, which a signal then would
      // leave behind: not the command's child. The other tests check for leaks.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
      ::dup2(in[0], STDIN_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    static_cast<void>(::write(in[1], input.data(), input.size()));
    ::close(in[1]);
    return child;
  }

  // After the command ended: nothing it started is left, and the folder holds the credential
  // alone.
  void expect_nothing_left() {
    EXPECT_EQ(service::tests::end_children_left(), 0) << "the command left a child behind";
    EXPECT_EQ(names_in(folder_.file("")), std::vector<std::string>{"service.cred"})
        << "a file beside the credential";
  }

  service::tests::ScratchFolder folder_;
  std::string file_ = folder_.file("service.cred");
};

// The stand-in pauses at each of a set's runs of it in turn: the check before the input
// (decrypt, then a seal of nothing), then the change (decrypt, seal, and the read back while
// the temp file exists). Each ending signal there leaves no child and no temp file.
TEST_F(Interrupted, AtEachChildASignalLeavesNoChildAndNoTempFile) {
  const std::string control(kControl);
  // Made afresh, and gone at the end however the test ends: a pause-at left behind would pause
  // the stand-in in every later test that runs it.
  std::error_code failed;
  std::filesystem::remove_all(control, failed);
  ASSERT_FALSE(failed) << "cannot remove " << control << ": " << failed.message();
  ASSERT_TRUE(std::filesystem::create_directories(control, failed)) << failed.message();
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removed_at_end(
      &control, [](const std::string* folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
      });
  // A first secret to keep, set without a pause.
  const Ran first =
      run_program({SERVICE_SECRET_STAND_IN, "set", "encfile:a", "--file", file_}, "first-secret\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string before = contents_of(file_);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    for (int run = 1; run <= 5; ++run) {
      SCOPED_TRACE(std::string(::strsignal(signal_number)) + " at run " + std::to_string(run));
      std::filesystem::remove(control + "/count");
      std::filesystem::remove(control + "/paused");
      std::ofstream(control + "/pause-at") << run << "\n";
      const pid_t command =
          start(SERVICE_SECRET_STAND_IN, {"set", "encfile:b", "--file", file_}, "second-secret\n");
      ASSERT_GT(command, 0);
      // The stand-in's word that it runs, not a time, says when to send the signal.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!contents_of(control + "/paused").ends_with('\n') &&
             std::chrono::steady_clock::now() < end) {
        ::usleep(1000);
      }
      ASSERT_TRUE(contents_of(control + "/paused").ends_with('\n')) << "the stand-in never paused";
      const pid_t paused = std::stoi(contents_of(control + "/paused"));
      EXPECT_EQ(std::filesystem::exists(file_ + ".tmp"), run == 5)
          << "the temp file exists exactly while the new file is read back";
      ASSERT_EQ(::kill(command, signal_number), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(command, &status, 0), command);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
      // The kernel hands out pids in turn: this one comes back only after every other pid below
      // pid_max (32,768 or more) has been handed out, not in the moments since the reap.
      EXPECT_FALSE(process_exists(paused)) << "the paused child still runs";
      expect_nothing_left();
      EXPECT_TRUE(contents_of(file_) == before) << "an interrupted set changed the file";
    }
  }
}

// Whether `signal_number` is in the mask that /proc/PID/status gives on the line `field`
// ("SigIgn:", "SigCgt:").
bool in_signal_mask(pid_t pid, std::string_view field, int signal_number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      const unsigned long long mask = std::stoull(line.substr(field.size()), nullptr, 16);
      return ((mask >> (signal_number - 1)) & 1U) != 0;
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status";
  return false;
}

// A signal ignored when the command started (nohup's SIGHUP; SIGINT and SIGQUIT, which a shell
// ignores for a background job; SIGTERM too) stays ignored once the command holds a child or a
// temp file and has set up what the other ending signals undo: sent then, it ends nothing, and
// the child it runs ignores it too. The paused child is then killed, and the command ends on its
// own, saying that the child failed.
TEST_F(Interrupted, ASignalIgnoredAtTheStartStaysIgnored) {
  const std::string control(kControl);
  std::error_code failed;
  std::filesystem::remove_all(control, failed);
  ASSERT_FALSE(failed) << "cannot remove " << control << ": " << failed.message();
  ASSERT_TRUE(std::filesystem::create_directories(control, failed)) << failed.message();
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removed_at_end(
      &control, [](const std::string* folder) {
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
      });
  const Ran first =
      run_program({SERVICE_SECRET_STAND_IN, "set", "encfile:a", "--file", file_}, "first-secret\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string before = contents_of(file_);
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    // The first child the command holds, and the read back while the temp file exists.
    for (const int run : {1, 5}) {
      SCOPED_TRACE(std::string(::strsignal(signal_number)) + " ignored, at run " +
                   std::to_string(run));
      std::filesystem::remove(control + "/count");
      std::filesystem::remove(control + "/paused");
      std::ofstream(control + "/pause-at") << run << "\n";
      const pid_t command = start(SERVICE_SECRET_STAND_IN, {"set", "encfile:b", "--file", file_},
                                  "second-secret\n", signal_number);
      ASSERT_GT(command, 0);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!contents_of(control + "/paused").ends_with('\n') &&
             std::chrono::steady_clock::now() < end) {
        ::usleep(1000);
      }
      ASSERT_TRUE(contents_of(control + "/paused").ends_with('\n')) << "the stand-in never paused";
      const pid_t paused = std::stoi(contents_of(control + "/paused"));
      // The command records its child just after the child starts, and sets up its handling of
      // the ending signals then: it is waited for, on another ending signal's handler.
      const int other = signal_number == SIGTERM ? SIGHUP : SIGTERM;
      while (!in_signal_mask(command, "SigCgt:", other) && std::chrono::steady_clock::now() < end) {
        ::usleep(1000);
      }
      EXPECT_TRUE(in_signal_mask(command, "SigCgt:", other)) << "the other signals are not handled";
      EXPECT_TRUE(in_signal_mask(command, "SigIgn:", signal_number)) << "no longer ignored";
      EXPECT_FALSE(in_signal_mask(command, "SigCgt:", signal_number)) << "given a handler";
      // Its child inherits the signal ignored: a hangup of the terminal ends neither.
      EXPECT_TRUE(in_signal_mask(paused, "SigIgn:", signal_number)) << "not ignored in the child";
      // An ignored signal is dropped when it is sent; a handled one would end the command.
      ASSERT_EQ(::kill(command, signal_number), 0);
      ASSERT_EQ(::kill(paused, SIGKILL), 0);
      int status = 0;
      ASSERT_EQ(::waitpid(command, &status, 0), command);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0)
          << "the command did not end on its own: status " << status;
      expect_nothing_left();
      EXPECT_TRUE(contents_of(file_) == before) << "a failed set changed the file";
    }
  }
}

// The real command, signalled at moments spread over a whole set: whenever it comes, nothing is
// left running, no temp file stays, and the file is the old one or the new one, whole.
TEST_F(Interrupted, AtAnyMomentOfARealSetNothingIsLeft) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "systemd-creds encrypts with the host key only as root";
  }
  const Ran first =
      run_program({SERVICE_SECRET_REAL, "set", "encfile:a", "--file", file_}, "first-secret\n");
  ASSERT_EQ(first.exit_status, 0) << first.err;
  for (int moment = 0; moment < 36; ++moment) {
    SCOPED_TRACE("after " + std::to_string(moment * 4) + " ms");
    const int signal_number =
        std::array{SIGTERM, SIGINT, SIGHUP}[static_cast<std::size_t>(moment % 3)];
    const pid_t command =
        start(SERVICE_SECRET_REAL, {"set", "encfile:b", "--file", file_}, "second-secret\n");
    ASSERT_GT(command, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment * 4));
    ::kill(command, signal_number);
    ASSERT_EQ(::waitpid(command, nullptr, 0), command);
    expect_nothing_left();
    // Whichever moment it was, the file decrypts, as it was or with the new entry.
    const Ran listed = run_program({SERVICE_SECRET_REAL, "list", "--file", file_}, "");
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    EXPECT_TRUE(listed.out == "encfile:a\n" || listed.out == "encfile:a\nencfile:b\n")
        << listed.out;
  }
}

class RealCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.made());
    if (::geteuid() != 0) {
      GTEST_SKIP() << "systemd-creds encrypts with the host key only as root";
    }
  }

  [[nodiscard]] static Ran command(const std::vector<std::string>& arguments,
                                   std::string_view input = {}) {
    std::vector<std::string> argv{SERVICE_SECRET_REAL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, input);
  }

  service::tests::ScratchFolder folder_;
  std::string file_ = folder_.file("service.cred");
};

// 4 KiB secrets until set refuses: the refusal gives both sizes, the file stays one that
// systemd-creds decrypts, every entry is listed, and one can be removed.
TEST_F(RealCommand, AFileFilledUntilSetRefusesStaysReadable) {
  int stored = 0;
  Ran refused;
  for (int number = 0; number < 400; ++number) {
    const std::string secret = secret_of(number);
    const Ran set =
        command({"set", "encfile:fill/" + std::to_string(number), "--file", file_}, secret + "\n");
    ASSERT_FALSE(service::tests::holds_piece_of(set.out + set.err, secret))
        << "an output holds a piece of the secret";
    if (set.exit_status != 0) {
      refused = set;
      break;
    }
    ++stored;
  }
  ASSERT_GT(stored, 100) << "set refused early: " << refused.err;
  // The file takes no more: what fills it is its other entries, so the remedy is in the file
  // (exit 3, write_failed), not in the secret typed, and the reference is no fault (never
  // invalid_reference).
  EXPECT_EQ(refused.exit_status, 3) << "a file that takes no more cannot be used for the set";
  EXPECT_TRUE(refused.err.ends_with(" [write_failed]\n")) << refused.err;
  EXPECT_NE(refused.err.find(" bytes sealed, more than the 1179648 bytes systemd-creds decrypts, "
                             "so systemd could not load it; nothing was written"),
            std::string::npos)
      << refused.err;
  EXPECT_LE(std::filesystem::file_size(file_), 1179648U);
  EXPECT_EQ(names_in(folder_.file("")), std::vector<std::string>{"service.cred"});

  const Ran decrypted =
      run_program({std::string(kSystemdCreds), "decrypt", "--name=service.cred", file_, "-"}, "");
  EXPECT_EQ(decrypted.exit_status, 0) << decrypted.err;
  EXPECT_TRUE(decrypted.out.starts_with("service-fallback-file 1\n"));
  const Ran listed = command({"list", "--file", file_});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  std::string expected;
  for (int number = 0; number < stored; ++number) {
    expected += "encfile:fill/" + std::to_string(number) + "\n";
  }
  EXPECT_EQ(listed.out, expected);
  const Ran removed = command({"remove", "encfile:fill/7", "--file", file_});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  EXPECT_EQ(removed.out, "encfile:fill/7: removed\n");
  const Ran fits = command({"set", "encfile:fill/again", "--file", file_}, secret_of(999) + "\n");
  EXPECT_EQ(fits.exit_status, 0) << "a set fits once an entry is gone: " << fits.err;
}

// After set, a replace, reseal with each key this machine has, and remove: the folder holds the
// credential alone, so a unit that loads the folder loads nothing else.
TEST_F(RealCommand, AfterEveryWriteOnlyTheCredentialIsInItsFolder) {
  const std::vector<std::string> only = {"service.cred"};
  ASSERT_EQ(command({"set", "encfile:a", "--file", file_}, "one\n").exit_status, 0);
  EXPECT_EQ(names_in(folder_.file("")), only);
  ASSERT_EQ(command({"set", "encfile:a", "--file", file_}, "two\n").exit_status, 0);
  EXPECT_EQ(names_in(folder_.file("")), only);
  for (const char* key : {"--with-key=host", "--with-key=auto"}) {
    SCOPED_TRACE(key);
    const Ran resealed = command({"reseal", "--file", file_, key});
    EXPECT_EQ(resealed.exit_status, 0) << resealed.err;
    EXPECT_EQ(resealed.out, file_ + ": sealed again, 1 entry\n");
    EXPECT_EQ(names_in(folder_.file("")), only);
  }
  ASSERT_EQ(command({"remove", "encfile:a", "--file", file_}).exit_status, 0);
  EXPECT_EQ(names_in(folder_.file("")), only);
}

// A signal that was ignored when the command started (nohup's SIGHUP) stays ignored, and one at
// its default action still undoes and ends: each in a child, since the handler comes once per
// process, holding a temp file that the handler would remove.
TEST(ServiceSecretLinux, ASignalIgnoredAtTheStartStaysIgnored) {
  const service::tests::ScratchFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string temp = folder.file("f.tmp");
  const auto raised = [&](int signal_number, bool ignored) {
    std::ofstream(temp) << "x";
    const pid_t child = ::fork();
    if (child == 0) {
      service::tests::default_ending_signals();
      if (ignored) {
        ::signal(signal_number, SIG_IGN);
      }
      service::tools::hold_temp_file(temp);
      ::raise(signal_number);
      std::_Exit(7);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };
  const int kept = raised(SIGHUP, true);
  EXPECT_TRUE(WIFEXITED(kept) && WEXITSTATUS(kept) == 7) << "an ignored SIGHUP ended the process";
  EXPECT_TRUE(std::filesystem::exists(temp)) << "an ignored SIGHUP removed the temp file";
  const int ended = raised(SIGHUP, false);
  EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGHUP) << "SIGHUP did not end the process";
  EXPECT_FALSE(std::filesystem::exists(temp)) << "SIGHUP left the temp file";
}

// Bad usage, found before any file or key is reached: no root needed.
TEST(ServiceSecretLinux, AKeyIsOneOfTheFourAndOnlyForTheCommandsThatWrite) {
  const service::tests::ScratchFolder folder;
  ASSERT_TRUE(folder.made());
  const std::string file_ = folder.file("service.cred");
  const auto command = [](const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{SERVICE_SECRET_REAL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv, {});
  };
  struct Row {
    std::vector<std::string> arguments;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {{"reseal", "--file", file_, "--with-key=tpm3"},
       "service-secret: --with-key takes auto, host, tpm2 or host+tpm2\n"},
      {{"reseal", "--file", file_, "--with-key="},
       "service-secret: --with-key needs a key: auto, host, tpm2 or host+tpm2, not an empty "
       "one\n"},
      {{"set", "encfile:a", "--file", file_, "--with-key", "HOST"},
       "service-secret: --with-key takes auto, host, tpm2 or host+tpm2\n"},
      {{"list", "--file", file_, "--with-key=host"},
       "service-secret: --with-key is not an option of list\n"},
      {{"check", "encfile:a", "--file", file_, "--with-key=host"},
       "service-secret: --with-key is not an option of check\n"},
      {{"reseal", "--file", file_, "--with-key", "host", "--with-key=auto"},
       "service-secret: --with-key is given more than once\n"},
      {{"reseal", "encfile:a", "--file", file_},
       "service-secret: reseal takes --file PATH and "
       "nothing else\n"},
      {{"reseal"}, "service-secret: reseal needs --file PATH\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error_start);
    const Ran ran = command(row.arguments);
    EXPECT_EQ(ran.exit_status, 2);
    EXPECT_TRUE(ran.err.starts_with(row.error_start)) << ran.err;
  }
  EXPECT_FALSE(std::filesystem::exists(file_));
}

// Another process holds the folder's lock throughout: after a second the command says what it
// waits for, after ten it gives up naming the lock, and the file is as it was. The real ten
// seconds: the outcome does not depend on the time it takes. The folder's name holds a TAB and
// an escape sequence, which both lines show escaped: the notice, too, is one line.
TEST_F(RealCommand, ALockHeldThroughoutIsReportedAndGivenUp) {
  const std::string folder = folder_.file("creds\t\x1b[2J");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
  const std::string file = folder + "/service.cred";
  ASSERT_EQ(command({"set", "encfile:a", "--file", file}, "one\n").exit_status, 0);
  const std::string before = contents_of(file);
  const service::tests::FolderLockHolder holder(folder);
  ASSERT_TRUE(holder.holding());
  const Ran set = command({"set", "encfile:b", "--file", file}, "two\n");
  const std::string shown = folder.substr(0, folder.rfind('/')) + "/creds\\t\\x1b[2J";
  const std::string lock = "the writers' lock on the folder " + shown + " (a flock)";
  EXPECT_NE(set.exit_status, 0);
  EXPECT_TRUE(set.err.starts_with("service-secret: waiting for " + lock +
                                  ", which another writer holds; giving up after 10 s\n"))
      << set.err;
  EXPECT_NE(set.err.find("gave up after 10 s waiting for " + lock), std::string::npos) << set.err;
  EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 2) << set.err;
  EXPECT_TRUE(contents_of(file) == before);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"service.cred"});
}

}  // namespace
