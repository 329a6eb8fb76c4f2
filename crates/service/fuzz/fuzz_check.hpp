#pragma once

// How a fuzz target reports a broken promise: a short reason and an abort, which libFuzzer turns
// into a saved crashing input. The reason never repeats the input, which may be a secret.

#include <cstdio>
#include <cstdlib>

namespace service::fuzz {

[[noreturn]] inline void broken(const char* reason) {
  std::fprintf(stderr, "broken promise: %s\n", reason);
  std::abort();
}

inline void require(bool holds, const char* reason) {
  if (!holds) {
    broken(reason);
  }
}

}  // namespace service::fuzz
