// service-secret at a terminal (a pty): it asks for the secret only once the file is known to be
// usable, the secret typed is not echoed, and the terminal echoes again once the secret is read,
// or once Ctrl+C or another ending signal ends the command at the prompt. The line typed is the
// secret, edited as the terminal edits a line, up to the limit and not a byte more. The stand-in
// executable's systemd-creds copies its input (no root needed); the real one, as root, shows that
// a file that cannot take the secret is refused before the prompt.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_folder.hpp"
#include "text/base64.hpp"
#include "text_checks.hpp"
#include "tools/secret_source.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

constexpr std::string_view kSecret = "gho_Q7vXzK8pLm9wJ242";
constexpr std::string_view kPrompt = "Secret for encfile:terminal: ";

// Everything the pty shows until the child closes it or `limit` passes.
std::string read_all(int master, std::chrono::milliseconds limit) {
  std::string shown;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd watched{master, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) {
      continue;
    }
    std::array<char, 256> chunk{};
    const ssize_t got = ::read(master, chunk.data(), chunk.size());
    if (got <= 0) {
      break;
    }
    shown.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return shown;
}

// The shown text, unless it holds a piece of the secret.
std::string shown_safely(const std::string& text, std::string_view secret = kSecret) {
  return service::tests::holds_piece_of(text, secret) ? "<holds a piece of the secret>" : text;
}

// What the pty's own defaults are, with `change` applied to them.
termios pty_settings(const std::function<void(termios&)>& change) {
  int master = -1;
  int slave = -1;
  termios settings{};
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    ::tcgetattr(slave, &settings);
    ::close(master);
    ::close(slave);
  }
  change(settings);
  return settings;
}

// `set encfile:terminal --file FILE` of `program` at a pty, or the command `arguments` give;
// with `settings`, the pty starts with those instead of its defaults.
class AtTerminal {
 public:
  AtTerminal(const char* program, const std::string& file, bool as_nobody = false,
             const std::vector<std::string>& arguments = {}, const termios* settings = nullptr) {
    std::vector<std::string> argv{program};
    if (arguments.empty()) {
      argv.insert(argv.end(), {"set", "encfile:terminal", "--file", file});
    } else {
      argv.insert(argv.end(), arguments.begin(), arguments.end());
    }
    child_ = ::forkpty(&master_, nullptr, settings, nullptr);
    if (child_ == 0) {
      // The ending signals as a command started at a terminal has them: a test run started in
      // the background by a shell script inherits SIGINT and SIGQUIT ignored, and the command
      // keeps a signal ignored when it started.
      for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::signal(signal_number, SIG_DFL);
      }
      // SIGQUIT ends the command with a core dump, which no test wants written.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        std::_Exit(126);
      }
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (auto& argument : argv) {
        args.push_back(argument.data());
      }
      args.push_back(nullptr);
      ::execv(program, args.data());
      std::_Exit(127);
    }
    if (child_ > 0) {
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
  }
  AtTerminal(const AtTerminal&) = delete;
  AtTerminal& operator=(const AtTerminal&) = delete;
  ~AtTerminal() {
    if (child_ > 0 && !ended_) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }

  [[nodiscard]] bool started() const noexcept { return child_ > 0; }

  // Reads what the pty shows until `done` holds of it or ten seconds pass.
  bool show_until(const std::function<bool(const std::string&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(shown_) && std::chrono::steady_clock::now() < end) {
      shown_ += read_all(master_, std::chrono::milliseconds(50));
    }
    return done(shown_);
  }

  // Waits for the prompt (set's, unless another is given) and for echo to go off just after it.
  bool at_prompt(std::string_view prompt = kPrompt) {
    if (!show_until([prompt](const std::string& shown) { return shown.contains(prompt); })) {
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (echoes() && std::chrono::steady_clock::now() < end) {
      shown_ += read_all(master_, std::chrono::milliseconds(20));
    }
    return !echoes();
  }

  [[nodiscard]] bool echoes() const {
    termios settings{};
    return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }

  // Types `text` whole: a pty takes a few KiB at a time, so a long line goes in as the command
  // reads it, while what the pty shows meanwhile is kept.
  bool type(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!text.empty() && std::chrono::steady_clock::now() < end) {
      pollfd watched{master_, POLLOUT, 0};
      if (::poll(&watched, 1, 50) <= 0 || (watched.revents & POLLOUT) == 0) {
        shown_ += read_all(master_, std::chrono::milliseconds(1));
        continue;
      }
      const ssize_t written = ::write(master_, text.data(), text.size());
      if (written < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
      if (written > 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
      }
    }
    return text.empty();
  }

  void signal(int signal_number) const { ::kill(child_, signal_number); }

  // Reads the rest and reaps the child; its wait status. A child still running ten seconds on
  // (one waiting for input nobody types) is killed, and its status says so.
  int end() {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() < end) {
      shown_ += read_all(master_, std::chrono::milliseconds(50));
      reaped = ::waitpid(child_, &status, WNOHANG);
    }
    if (reaped == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &status, 0);
    }
    shown_ += read_all(master_, std::chrono::milliseconds(100));
    ended_ = true;
    return status;
  }

  [[nodiscard]] const std::string& shown() const noexcept { return shown_; }

 private:
  int master_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
  std::string shown_;
};

class PosixTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.made());
    // The stand-in pauses where a control folder tells it to; one left by a run that was killed
    // would stop it here.
    std::error_code failed;
    std::filesystem::remove_all(SERVICE_STAND_IN_CONTROL, failed);
    ASSERT_FALSE(failed) << "cannot remove " << SERVICE_STAND_IN_CONTROL << ": "
                         << failed.message();
  }

  // One test acts as nobody in it, as root.
  service::tests::ScratchFolder folder_{service::tests::ScratchFolder::Reach::every_account};
  std::string file_ = folder_.file("terminal.cred");
};

TEST_F(PosixTerminal, TheSecretIsTypedWithoutEchoAndEchoComesBack) {
  AtTerminal terminal(SERVICE_SECRET_AT_TERMINAL, file_);
  ASSERT_TRUE(terminal.started());
  ASSERT_TRUE(terminal.at_prompt())
      << "no prompt, or echo never went off: " << shown_safely(terminal.shown());
  ASSERT_TRUE(terminal.type(std::string(kSecret) + "\n"));
  const int status = terminal.end();
  EXPECT_FALSE(service::tests::holds_piece_of(terminal.shown(), kSecret))
      << "the secret was echoed";
  EXPECT_TRUE(terminal.echoes()) << "echo was left off";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown_safely(terminal.shown());
  EXPECT_TRUE(terminal.shown().contains("encfile:terminal: stored"))
      << shown_safely(terminal.shown());
  // The stand-in's "sealed" file is the plain text: the secret typed is what was stored.
  std::string encoded(service::security::detail::base64_encoded_size(kSecret.size()), '\0');
  service::security::detail::base64_encode(kSecret, encoded.data());
  EXPECT_TRUE(service::tests::contents_of(file_).contains("encfile:terminal\t" + encoded + "\n"))
      << "the stored entry is not the line typed";
}

// The line as typed is the secret: up to 4096 bytes, which a terminal in canonical mode would cut
// at 4095 without a word; one byte more is refused, and nothing is written. Enter alone is an
// empty secret, Ctrl+D alone no secret at all. Backspace and Ctrl+U edit the line as the
// terminal would (a whole character where it is set to UTF-8), Ctrl+D after the line ends it as
// Enter does, and so does a CR from a terminal that does not turn it into a line end. A terminal
// another program left reading without waiting still waits for the line.
TEST_F(PosixTerminal, TheLineTypedIsTheSecretUpToTheLimit) {
  std::string longest(4096, '\0');
  for (std::size_t at = 0; at < longest.size(); ++at) {
    longest[at] = static_cast<char>('!' + (at * 7) % 90);
  }
  const std::string too_long = longest + "x";
  const termios defaults = pty_settings([](termios&) {});
  const termios utf8 = pty_settings([](termios& settings) { settings.c_iflag |= IUTF8; });
  const termios raw_cr =
      pty_settings([](termios& settings) { settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL); });
  // Left so by a program before: a read would return at once with nothing.
  const termios no_minimum = pty_settings([](termios& settings) {
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
  });
  // `stty erase undef kill undef eof undef`: no byte is any of those keys, NUL included.
  const termios no_keys = pty_settings([](termios& settings) {
    settings.c_cc[VERASE] = _POSIX_VDISABLE;
    settings.c_cc[VKILL] = _POSIX_VDISABLE;
    settings.c_cc[VEOF] = _POSIX_VDISABLE;
  });
  const std::string typed(kSecret);
  struct Row {
    const char* what;
    std::string typed;
    const termios* settings;
    std::optional<std::string> stored;  // none: refused, with `refusal`, and no file
    std::string refusal;
  };
  const std::string longer = "the secret is longer than 4096 bytes";
  const std::string empty(service::tools::kNoInput);
  const std::string empty_line = "the secret is empty; nothing was stored";
  const std::vector<Row> rows = {
      {"4096 bytes, the most", longest + "\n", &defaults, longest, ""},
      {"4097 bytes", too_long + "\n", &defaults, std::nullopt, longer},
      {"8192 bytes, read to the line end", longest + longest + "\n", &defaults, std::nullopt,
       longer},
      {"Enter alone: an empty secret, refused", "\n", &defaults, std::nullopt, empty_line},
      {"Backspace back to nothing, then Enter", "ab\x7f\x7f\n", &defaults, std::nullopt,
       empty_line},
      {"Ctrl+D alone", "\x04", &defaults, std::nullopt, empty},
      {"Ctrl+D after the line", typed + "\x04", &defaults, typed, ""},
      {"Backspace", typed + "Q\x7f\n", &defaults, typed, ""},
      {"Backspace on nothing", "\x7f" + typed + "\n", &defaults, typed, ""},
      {"Ctrl+U", "wrong\x15" + typed + "\n", &defaults, typed, ""},
      {"Backspace after a 2-byte character, UTF-8", typed + "\xc3\xa9\x7f\n", &utf8, typed, ""},
      {"Backspace after a 2-byte character, bytes", typed + "\xc3\xa9\x7f\n", &defaults,
       typed + "\xc3", ""},
      {"Backspace back to nothing, then Ctrl+D", "ab\x7f\x7f\x04", &defaults, std::nullopt, empty},
      {"CR, not turned into a line end", typed + "\r", &raw_cr, typed, ""},
      {"a terminal left with VMIN and VTIME 0", typed + "\n", &no_minimum, typed, ""},
      {"NUL where the keys are disabled", std::string("ab\0cd\n", 6), &no_keys,
       std::string("ab\0cd", 5), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(file_);
    AtTerminal terminal(SERVICE_SECRET_AT_TERMINAL, file_, false, {}, row.settings);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.at_prompt()) << shown_safely(terminal.shown(), row.typed);
    ASSERT_TRUE(terminal.type(row.typed)) << "the command stopped reading";
    const int status = terminal.end();
    const std::string shown = shown_safely(terminal.shown(), row.typed);
    EXPECT_TRUE(terminal.echoes()) << "echo was left off";
    if (!row.stored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
          << "status " << status << ": " << shown;
      EXPECT_TRUE(terminal.shown().contains("set failed for encfile:terminal: " + row.refusal))
          << shown;
      EXPECT_FALSE(std::filesystem::exists(file_)) << "a refused line was stored";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << ": " << shown;
    // The stand-in's "sealed" file is the plain text: the entry is the secret, base64-encoded.
    std::string encoded(service::security::detail::base64_encoded_size(row.stored->size()), '\0');
    service::security::detail::base64_encode(*row.stored, encoded.data());
    EXPECT_TRUE(service::tests::contents_of(file_).contains("encfile:terminal\t" + encoded + "\n"))
        << "the stored entry is not the line as typed and edited";
  }
}

// check --matches reads its candidate at the terminal as set reads the secret: the 4096-byte
// secret typed again matches, and with one byte changed it does not.
TEST_F(PosixTerminal, ACandidateOfTheLongestSecretIsComparedWhole) {
  std::string longest(4096, 'k');
  longest.replace(0, 4, "sk_9");
  AtTerminal made(SERVICE_SECRET_AT_TERMINAL, file_);
  ASSERT_TRUE(made.at_prompt()) << shown_safely(made.shown(), longest);
  ASSERT_TRUE(made.type(longest + "\n"));
  const int made_status = made.end();
  ASSERT_TRUE(WIFEXITED(made_status) && WEXITSTATUS(made_status) == 0)
      << shown_safely(made.shown(), longest);
  std::string last_changed = longest;
  last_changed.back() = 'j';
  struct Row {
    std::string typed;
    int exit_status;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {longest, 0, "encfile:terminal: matches"},
      {last_changed, 1, "encfile:terminal: does not match"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    AtTerminal terminal(SERVICE_SECRET_AT_TERMINAL, file_, false,
                        {"check", "encfile:terminal", "--file", file_, "--matches"});
    ASSERT_TRUE(terminal.at_prompt("Secret to compare for encfile:terminal: "))
        << shown_safely(terminal.shown(), longest);
    ASSERT_TRUE(terminal.type(row.typed + "\n"));
    const int status = terminal.end();
    EXPECT_FALSE(service::tests::holds_piece_of(terminal.shown(), longest))
        << "the candidate was echoed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.exit_status) << "status " << status;
    EXPECT_TRUE(terminal.shown().contains(row.answer)) << shown_safely(terminal.shown(), longest);
  }
}

// Ctrl+C typed at the prompt, and each other ending signal sent there: the command ends by the
// signal, and the terminal echoes again.
TEST_F(PosixTerminal, AnEndingSignalAtThePromptPutsEchoBack) {
  struct Row {
    const char* what;
    int signal_number;
    bool typed;
  };
  const std::vector<Row> rows = {
      {"Ctrl+C typed", SIGINT, true}, {"SIGINT", SIGINT, false},        {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},      {"Ctrl+\\ typed", SIGQUIT, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AtTerminal terminal(SERVICE_SECRET_AT_TERMINAL, file_);
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.at_prompt()) << shown_safely(terminal.shown());
    ASSERT_TRUE(terminal.type(kSecret.substr(0, 6)));
    if (row.typed) {
      ASSERT_TRUE(terminal.type(row.signal_number == SIGINT ? "\x03" : "\x1c"));
    } else {
      terminal.signal(row.signal_number);
    }
    const int status = terminal.end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal_number)
        << "status " << status << ": " << shown_safely(terminal.shown());
    EXPECT_TRUE(terminal.echoes()) << "echo was left off";
    EXPECT_FALSE(std::filesystem::exists(file_)) << "an interrupted set wrote the file";
  }
}

// A file that cannot take a secret is refused before anyone types one: no prompt, and the reason
// on the terminal. With the real systemd-creds.
TEST_F(PosixTerminal, AFileThatCannotTakeTheSecretIsRefusedBeforeThePrompt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "systemd-creds encrypts with the host key only as root";
  }
  // A file sealed for another name, one with a byte changed, a FIFO, a missing folder, and the
  // same command as another account.
  AtTerminal made(SERVICE_SECRET_REAL, file_);
  ASSERT_TRUE(made.at_prompt()) << shown_safely(made.shown());
  ASSERT_TRUE(made.type(std::string(kSecret) + "\n"));
  const int made_status = made.end();
  ASSERT_TRUE(WIFEXITED(made_status) && WEXITSTATUS(made_status) == 0)
      << shown_safely(made.shown());
  const std::string renamed = folder_.file("renamed.cred");
  std::filesystem::copy_file(file_, renamed);
  const std::string tampered = folder_.file("tampered.cred");
  std::string sealed = service::tests::contents_of(file_);
  sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == 'A' ? 'B' : 'A';
  std::ofstream(folder_.file("other.cred")) << sealed;
  std::filesystem::rename(folder_.file("other.cred"), tampered);
  const std::string fifo = folder_.file("fifo.cred");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder_.file("").c_str(), 0755), 0);
  const std::string theirs = folder_.file("theirs");
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // nobody cannot reach a build folder in a private home (/root is 0700 on Debian), so its row
  // runs a copy of the command in the scratch folder, which every account may reach.
  const std::string reachable = folder_.file("service-secret");
  std::filesystem::copy_file(SERVICE_SECRET_REAL, reachable);
  ASSERT_EQ(::chmod(reachable.c_str(), 0755), 0);
  if (const std::string why = service::tests::why_nobody_cannot_reach(reachable, X_OK);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  struct Row {
    std::string file;
    bool as_nobody;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {renamed, false, "the file was sealed as terminal.cred; keep that file name"},
      {tampered, false, "is tampered or not sealed for this machine"},
      {fifo, false, "is not a regular file (a FIFO)"},
      {folder_.file("missing/terminal.cred"), false, "does not exist; make it first"},
      {theirs + "/terminal.cred", true, "run as root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    AtTerminal terminal(row.as_nobody ? reachable.c_str() : SERVICE_SECRET_REAL, row.file,
                        row.as_nobody);
    ASSERT_TRUE(terminal.started());
    const int status = terminal.end();
    EXPECT_FALSE(terminal.shown().contains("Secret for")) << "asked for the secret first";
    EXPECT_TRUE(terminal.shown().contains(row.reason)) << terminal.shown();
    // 3: the file or the store cannot be used.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
  }
}

}  // namespace
