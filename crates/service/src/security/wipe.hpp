#pragma once

// Overwriting memory that held a secret before it is freed or reused, internal to this library.
// The stores go through a call the compiler may not drop although nothing reads the bytes again.

#include <cstddef>
#include <string>

namespace service::security::detail {

// Overwrites `size` bytes at `data` with zeros.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites the whole capacity of `text`, not only its size (the bytes past size() may still
// hold an earlier, longer value), and leaves it empty with its storage kept.
void wipe(std::string& text) noexcept;

// A std::string wiped when it goes out of scope. Code that fills it must not grow it past its
// capacity, since growing frees the old storage unwiped: reserve first.
struct WipedString {
  WipedString() = default;  // NOLINT(bugprone-exception-escape): an empty string allocates nothing
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe(text); }

  std::string text;
};

}  // namespace service::security::detail
