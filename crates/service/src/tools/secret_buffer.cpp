#include "tools/secret_buffer.hpp"

#include <algorithm>

#include "security/wipe.hpp"

namespace service::tools {

void wipe(void* data, std::size_t size) noexcept { security::detail::wipe(data, size); }

void wipe(std::string& text) { security::detail::wipe(text); }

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
