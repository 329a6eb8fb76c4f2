#pragma once

// What an ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) does while service-secret holds
// something that must not outlive it (POSIX): a terminal with echo off, a child process, a temp
// file beside the credential. The handler, installed whenever something is held and the signal has
// its default action then, puts the terminal's settings back, kills and reaps each child, removes
// each temp file, and then lets the signal end the process as it would have. A signal that is
// ignored when something is held (nohup's SIGHUP), or that has a handler of its own, is left as it
// is.
//
// The records are fixed slots written with atomics, so the handler reads them safely and several
// threads may hold things at once. A change that must not be split by a signal (a child started
// and recorded, a child's record dropped and the child reaped) runs inside EndingSignalsHeld.

#include <fcntl.h>
#include <sys/types.h>
#include <termios.h>

#include <csignal>
#include <string_view>

namespace service::tools {

// Holds the ending signals off in this thread for its lifetime; they arrive when it ends.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() noexcept;
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;
  ~EndingSignalsHeld();

 private:
  sigset_t previous_{};
};

// A child that an ending signal kills (SIGKILL) and reaps. Record it with the signals held, from
// its start; forget it with the signals held, before reaping it, so that the handler never
// reaps a process twice nor kills a reused pid. False when every slot is taken.
bool hold_child(pid_t child) noexcept;
void forget_child(pid_t child) noexcept;

// A temp file that an ending signal removes: `path` in the folder open at `folder` (the folder
// must stay open while it is held), or from the working folder; the path is copied. False when
// every slot is taken or the path is too long to keep.
bool hold_temp_file(std::string_view path, int folder = AT_FDCWD) noexcept;
void forget_temp_file(std::string_view path, int folder = AT_FDCWD) noexcept;

// The settings the terminal at `fd` gets back on an ending signal; one terminal at a time.
void hold_terminal(int fd, const termios& settings) noexcept;
void forget_terminal() noexcept;

}  // namespace service::tools
