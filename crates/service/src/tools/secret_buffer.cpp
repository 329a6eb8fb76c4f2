#include "tools/secret_buffer.hpp"

#include <algorithm>

namespace service::tools {

void wipe(void* data, std::size_t size) noexcept {
  // Stores through a volatile pointer are observable behaviour, so they survive optimisation
  // even though nothing reads the bytes afterwards.
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = 0;
  }
}

void wipe(std::string& text) {
  // The characters past size() may still hold an earlier, longer value.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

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
