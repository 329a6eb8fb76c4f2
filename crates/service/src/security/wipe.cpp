#include "security/wipe.hpp"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace service::security::detail {

void wipe(void* data, std::size_t size) noexcept {
  if (size == 0) {
    return;
  }
#if defined(_WIN32)
  SecureZeroMemory(data, size);
#elif defined(__GLIBC__)
  explicit_bzero(data, size);
#else
  // The empty assembly statement claims to read the memory, so the memset before it stays.
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

void wipe(std::string& text) noexcept {
  // Growing within the capacity never allocates; it only makes every byte of the storage part of
  // the string, so that the wipe below may write all of it. The library may not know that it
  // cannot throw: should it, the bytes up to size() are still wiped.
  std::size_t size = text.size();
  try {
    const std::size_t capacity = text.capacity();
    text.resize_and_overwrite(capacity,
                              [capacity](char*, std::size_t) noexcept { return capacity; });
    size = capacity;
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing to do but wipe what is reachable
  }
  wipe(text.data(), size);
  text.clear();
}

}  // namespace service::security::detail
