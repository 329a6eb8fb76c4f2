#include "tools/secret_buffer.hpp"

#include <algorithm>
#include <string_view>

#include "security/wipe.hpp"

namespace service::tools {

void wipe(void* data, std::size_t size) noexcept { security::detail::wipe(data, size); }

void wipe(std::string& text) { security::detail::wipe(text); }

namespace {

// Counted at each read, not per loop round, so that a comparison that skips reads shows.
thread_local std::size_t bytes_read = 0;

// The byte of `text` at `index`, or zero past its end, without a branch on the index: a past-end
// index reads byte 0 (or a zero of its own for an empty text) and is masked out.
unsigned char byte_or_zero(std::string_view text, std::size_t index) noexcept {
  static constexpr char kNone = 0;
  const char* const bytes = text.empty() ? &kNone : text.data();
  const auto inside = static_cast<std::size_t>(index < text.size());
  const std::size_t mask = std::size_t{0} - inside;
  ++bytes_read;
  return static_cast<unsigned char>(static_cast<unsigned char>(bytes[index & mask]) &
                                    static_cast<unsigned char>(mask));
}

}  // namespace

bool equal_in_constant_time(std::string_view left, std::string_view right) noexcept {
  const std::size_t longer = std::max(left.size(), right.size());
  unsigned difference = 0;
  for (std::size_t i = 0; i < longer; ++i) {
    difference |= static_cast<unsigned>(byte_or_zero(left, i) ^ byte_or_zero(right, i));
#if defined(__GNUC__)
    // The compiler may not see the value, so it cannot stop the loop at the first difference.
    __asm__ volatile("" : "+r"(difference));
#endif
  }
  const std::size_t sizes = left.size() ^ right.size();
  difference |= static_cast<unsigned>(sizes != 0);
  return difference == 0;
}

std::size_t constant_time_bytes_read() noexcept { return bytes_read; }

SecretBuffer::SecretBuffer(std::size_t capacity)
    : bytes_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}

SecretBuffer::~SecretBuffer() { wipe(bytes_.get(), capacity_); }

bool SecretBuffer::push_back(char byte) noexcept {
  if (size_ == capacity_) {
    return false;
  }
  bytes_[size_++] = byte;
  return true;
}

void SecretBuffer::pop_back() noexcept {
  if (size_ > 0) {
    bytes_[--size_] = '\0';
  }
}

void SecretBuffer::clear() noexcept {
  wipe(bytes_.get(), capacity_);
  size_ = 0;
}

void SecretBuffer::resize(std::size_t size) noexcept { size_ = std::min(size, capacity_); }

}  // namespace service::tools
