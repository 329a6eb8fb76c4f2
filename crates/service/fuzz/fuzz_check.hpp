#pragma once

// How a fuzz target reports a broken promise: a short reason and an abort, which libFuzzer turns
// into a saved crashing input. The reason never repeats the input, which may be a secret.

#include <cstdio>
#include <cstdlib>

namespace service::fuzz {

inline void require(bool holds, const char* reason) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", reason);
    std::abort();
  }
}

}  // namespace service::fuzz
