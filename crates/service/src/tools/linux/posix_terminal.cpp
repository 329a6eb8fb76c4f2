#include "tools/linux/posix_terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/linux/interruption.hpp"

namespace service::tools {
namespace {

// The keys that edit a line, as the terminal is set: read without canonical mode, the line is
// edited here, as the terminal would edit it.
struct LineKeys {
  cc_t end_of_input = _POSIX_VDISABLE;  // Ctrl+D
  cc_t erase = _POSIX_VDISABLE;         // Backspace
  cc_t kill = _POSIX_VDISABLE;          // Ctrl+U
  bool utf8 = false;                    // Backspace erases a whole UTF-8 character
};

bool is_key(cc_t key, char byte) {
  return key != _POSIX_VDISABLE && static_cast<cc_t>(byte) == key;
}

// Takes the last character typed back out of `secret`.
void erase_last(SecretBuffer& secret, bool utf8) {
  if (utf8) {
    while (secret.size() > 0 &&
           (static_cast<unsigned char>(secret.view().back()) & 0xC0U) == 0x80U) {
      secret.pop_back();
    }
  }
  if (secret.size() > 0) {
    secret.pop_back();
  }
}

// One typed line from the terminal, read a byte at a time so that no buffer keeps a copy. The
// line end is the end: a terminal has no "rest of the input" to check for more lines. Canonical
// mode would cut a line at 4095 bytes without a word, so the terminal is read byte by byte and
// the line edited here. A line over the limit is read to its end before it is refused, so that
// none of its rest reaches the shell once echo is back.
std::expected<void, std::string> read_typed_line(SecretBuffer& secret, const LineKeys& keys) {
  char byte = 0;
  bool line_end = false;  // Enter: the line typed is the secret, an empty one too
  bool too_long = false;
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      wipe(&byte, 1);
      secret.clear();
      return std::unexpected(std::string("standard input could not be read"));
    }
    if (got == 0 || is_key(keys.end_of_input, byte)) {
      break;
    }
    if (byte == '\n' || byte == '\r') {
      line_end = true;
      break;
    }
    if (too_long) {
      continue;
    }
    if (is_key(keys.erase, byte)) {
      erase_last(secret, keys.utf8);
      continue;
    }
    if (is_key(keys.kill, byte)) {
      secret.clear();
      continue;
    }
    if (secret.size() == kMaxSecretBytes || !secret.push_back(byte)) {
      too_long = true;
    }
  }
  wipe(&byte, 1);
  if (!too_long) {
    // Ctrl+D, or a hang-up, with nothing typed: no secret was given, not an empty one.
    if (!line_end && secret.size() == 0) {
      return std::unexpected(std::string(kNoInput));
    }
    return {};
  }
  return std::unexpected("the secret is longer than " + std::to_string(kMaxSecretBytes) + " bytes");
}

// A terminal: echo and canonical mode are off while the line is read, and back as they were
// afterwards, also when Ctrl+C or another ending signal comes in between (interruption.hpp puts
// the settings back).
class TerminalSecretSource final : public SecretSource {
 public:
  [[nodiscard]] bool interactive() const override { return true; }

  [[nodiscard]] std::expected<void, std::string> read_secret(SecretBuffer& secret) override {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) {
      return std::unexpected(std::string("the terminal's settings cannot be read"));
    }
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    silent.c_cc[VMIN] = 1;
    silent.c_cc[VTIME] = 0;
    const LineKeys keys{.end_of_input = saved.c_cc[VEOF],
                        .erase = saved.c_cc[VERASE],
                        .kill = saved.c_cc[VKILL],
                        .utf8 = (saved.c_iflag & IUTF8) != 0};
    {
      const EndingSignalsHeld held;
      hold_terminal(STDIN_FILENO, saved);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    auto read = read_typed_line(secret, keys);
    {
      const EndingSignalsHeld held;
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      forget_terminal();
    }
    return read;
  }
};

}  // namespace

std::unique_ptr<SecretSource> standard_input_source(std::istream& in) {
  // std::cin reads through stdin's buffer, which would keep a copy of the secret.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  if (::isatty(STDIN_FILENO) == 1) {
    return std::make_unique<TerminalSecretSource>();
  }
  return std::make_unique<StreamSecretSource>(in);
}

}  // namespace service::tools
