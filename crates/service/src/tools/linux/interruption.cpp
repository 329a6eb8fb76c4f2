#include "tools/linux/interruption.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace service::tools {
namespace {

constexpr std::array kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A command holds one child and one temp file at a time; threads of the tests hold more.
constexpr std::size_t kSlots = 32;

// A slot's states: free, being written by one thread, or holding a record the handler reads.
enum : int { kFree = 0, kWriting = 1, kHeld = 2 };

struct TempSlot {
  std::atomic<int> state{kFree};
  int folder = AT_FDCWD;
  std::array<char, PATH_MAX> path{};
};

std::array<std::atomic<pid_t>, kSlots> children{};
std::array<TempSlot, kSlots> temp_files{};

std::atomic<bool> terminal_held{false};
int terminal_fd = -1;
termios terminal_settings{};

sigset_t ending_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kEndingSignals) {
    sigaddset(&set, signal_number);
  }
  return set;
}

// Only async-signal-safe calls: tcsetattr, kill, waitpid, unlinkat, signal, raise.
extern "C" void undo_and_end(int signal_number) {
  const int saved_errno = errno;
  if (terminal_held.load(std::memory_order_acquire)) {
    ::tcsetattr(terminal_fd, TCSAFLUSH, &terminal_settings);
  }
  for (auto& child : children) {
    const pid_t pid = child.exchange(0, std::memory_order_acq_rel);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  for (auto& slot : temp_files) {
    if (slot.state.load(std::memory_order_acquire) == kHeld) {
      ::unlinkat(slot.folder, slot.path.data(), 0);
    }
  }
  // The signal, blocked while its handler runs, ends the process once the handler returns.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  errno = saved_errno;
}

// Looked at on every hold, not once per process: a disposition put back to the default since the
// last hold (a forked child that resets its signals, a caller that drops its own handler) gets the
// handler again, where a flag set once would leave that signal undone for the process's life.
void install() noexcept {
  struct sigaction undoing {};
  undoing.sa_handler = undo_and_end;
  sigemptyset(&undoing.sa_mask);
  // Every ending signal waits while one handler runs, so that two do not undo at once.
  for (const int signal_number : kEndingSignals) {
    sigaddset(&undoing.sa_mask, signal_number);
  }
  // No SA_RESTART: a read blocked at the terminal then ends with EINTR, where a sanitizer that
  // holds signals back until its next interceptor (ThreadSanitizer) delivers this one; without
  // it the signal would wait for a line that nobody types.
  undoing.sa_flags = 0;
  // The look and the change are one step for the signals: no ending signal lands between them.
  const EndingSignalsHeld held;
  for (const int signal_number : kEndingSignals) {
    struct sigaction previous {};
    ::sigaction(signal_number, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL) {
      ::sigaction(signal_number, &undoing, nullptr);
    }
  }
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() noexcept {
  const sigset_t ending = ending_set();
  ::pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool hold_child(pid_t child) noexcept {
  install();
  for (auto& slot : children) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, child, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void forget_child(pid_t child) noexcept {
  for (auto& slot : children) {
    pid_t held = child;
    if (slot.compare_exchange_strong(held, 0, std::memory_order_acq_rel)) {
      return;
    }
  }
}

bool hold_temp_file(std::string_view path, int folder) noexcept {
  if (path.size() >= PATH_MAX) {
    return false;
  }
  install();
  for (auto& slot : temp_files) {
    int free = kFree;
    if (!slot.state.compare_exchange_strong(free, kWriting, std::memory_order_acq_rel)) {
      continue;
    }
    slot.folder = folder;
    std::memcpy(slot.path.data(), path.data(), path.size());
    slot.path[path.size()] = '\0';
    slot.state.store(kHeld, std::memory_order_release);
    return true;
  }
  return false;
}

void forget_temp_file(std::string_view path, int folder) noexcept {
  for (auto& slot : temp_files) {
    int held = kHeld;
    if (slot.state.load(std::memory_order_acquire) != kHeld || slot.folder != folder ||
        std::string_view(slot.path.data()) != path) {
      continue;
    }
    // Another thread may forget the same path at the same moment; one of them frees the slot.
    if (slot.state.compare_exchange_strong(held, kWriting, std::memory_order_acq_rel)) {
      slot.path[0] = '\0';
      slot.state.store(kFree, std::memory_order_release);
      return;
    }
  }
}

void hold_terminal(int fd, const termios& settings) noexcept {
  install();
  const EndingSignalsHeld held;
  terminal_fd = fd;
  terminal_settings = settings;
  terminal_held.store(true, std::memory_order_release);
}

void forget_terminal() noexcept {
  const EndingSignalsHeld held;
  terminal_held.store(false, std::memory_order_release);
}

}  // namespace service::tools
