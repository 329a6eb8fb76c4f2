#pragma once

// Processes the Linux tests of the fallback file need (POSIX): a child that holds a folder's
// writers' lock, a program run with a given standard input, a clock that a lock wait runs through
// at once, and the debug form of a sealer's error for the suite's assertions.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/file_replace.hpp"
#include "tools/file_sealer.hpp"

namespace service::tools {

// For CASE_ASSERT_OK, found by argument-dependent lookup.
[[nodiscard]] inline std::string debug_form(const SealError& error) {
  return "SealError { not_found: " + std::string(error.not_found ? "true" : "false") +
         ", too_large: " + (error.too_large ? "true" : "false") + ", message: \"" + error.message +
         "\" }";
}

}  // namespace service::tools

namespace service::tests {

// A child process that holds the flock on `folder`, as another writer of a file there would,
// until the object ends it.
class FolderLockHolder {
 public:
  explicit FolderLockHolder(const std::string& folder) {
    std::array<int, 2> ready{};
    if (::pipe(ready.data()) != 0) {
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::_Exit(2);
      }
      const char held = 'h';
      if (::write(ready[1], &held, 1) != 1) {
        std::_Exit(3);
      }
      while (true) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char held = 0;
    holding_ = child_ > 0 && ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
  }
  FolderLockHolder(const FolderLockHolder&) = delete;
  FolderLockHolder& operator=(const FolderLockHolder&) = delete;
  ~FolderLockHolder() { release(); }

  [[nodiscard]] bool holding() const noexcept { return holding_; }

  void release() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
      child_ = -1;
    }
  }

 private:
  pid_t child_ = -1;
  bool holding_ = false;
};

// A clock for LockWait that moves only when the waiter sleeps, so that a whole wait runs at once
// and its notice and its end come at exact times.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> notices_at;  // when each notice came, from the start

  [[nodiscard]] tools::LockWait wait(std::vector<std::string>& notices) {
    tools::LockWait wait;
    const auto start = now;
    wait.now = [this] { return now; };
    wait.sleep = [this](std::chrono::milliseconds pause) { now += pause; };
    wait.notice = [this, start, &notices](std::string_view notice) {
      notices.emplace_back(notice);
      notices_at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
    };
    return wait;
  }
};

// Gives the ending signals their default action, in a child that is to show what they do: a test
// run started in the background by a shell script inherits SIGINT and SIGQUIT ignored, and the
// command rightly keeps a signal that was ignored when it started (nohup).
inline void default_ending_signals() {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ::signal(signal_number, SIG_DFL);
  }
}

// How a program ended and what it wrote.
struct Ran {             // NOLINT(bugprone-exception-escape): its moves are noexcept
  int exit_status = -1;  // -1 when a signal ended it
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] an absolute path) with `input` on its standard input and the environment
// as it is; `before_exec` runs in the child first (to drop privileges, say).
inline Ran run_program(const std::vector<std::string>& argv, std::string_view input,
                       void (*before_exec)() = nullptr) {
  const std::filesystem::path scratch = std::filesystem::temp_directory_path();
  std::string in_path = (scratch / "service-run-in-XXXXXX").string();
  std::string out_path = (scratch / "service-run-out-XXXXXX").string();
  std::string err_path = (scratch / "service-run-err-XXXXXX").string();
  const int in = ::mkstemp(in_path.data());
  const int out = ::mkstemp(out_path.data());
  const int err = ::mkstemp(err_path.data());
  Ran ran;
  if (in < 0 || out < 0 || err < 0 ||
      ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ran.err = "the test could not make its files";
    return ran;
  }
  ::lseek(in, 0, SEEK_SET);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (before_exec != nullptr) {
      before_exec();
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& argument : argv) {
      args.push_back(const_cast<char*>(argument.c_str()));
    }
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    ran.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ran.signal = WTERMSIG(status);
  }
  const auto read_back = [](int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    while ((got = ::read(fd, chunk.data(), chunk.size())) > 0) {
      text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  };
  ran.out = read_back(out);
  ran.err = read_back(err);
  ::close(in);
  ::unlink(in_path.c_str());
  ::unlink(out_path.c_str());
  ::unlink(err_path.c_str());
  return ran;
}

// Runs `body` in a child process that has given up root for nobody (uid and gid 65534) and
// returns what it returned; "the child could not run" when it did not get that far.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
  std::array<int, 2> report{};
  if (::pipe(report.data()) != 0) {
    return "the child could not run";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::_Exit(2);
    }
    const std::string said = body();
    static_cast<void>(::write(report[1], said.data(), said.size()));
    std::_Exit(0);
  }
  ::close(report[1]);
  std::string said;
  std::array<char, 4096> chunk{};
  ssize_t got = 0;
  while ((got = ::read(report[0], chunk.data(), chunk.size())) > 0) {
    said.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child could not run";
}

// Why nobody cannot reach `path` for `mode` (access's F_OK, X_OK...), or empty when it can: a
// test that acts as nobody skips, saying so, where its folder lies out of nobody's reach.
inline std::string why_nobody_cannot_reach(const std::string& path, int mode) {
  const std::string said = run_as_nobody([&] {
    return ::access(path.c_str(), mode) == 0 ? std::string("reached")
                                             : std::string(std::strerror(errno));
  });
  return said == "reached" ? std::string()
                           : "nobody (uid 65534) cannot reach " + path + " (" + said +
                                 "); every folder above it must let every account search it";
}

// Ends and reaps every child this process still has, ended or running: what a command it started
// left behind, once this process is their subreaper. The number found.
inline int end_children_left() {
  int found = 0;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    ++found;
  }
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the comm may hold spaces, so the fields after its ')' count.
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == self) {
      const pid_t child = std::stoi(name);
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      ++found;
    }
  }
  return found;
}

// The names in `folder`, sorted.
[[nodiscard]] inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace service::tests
