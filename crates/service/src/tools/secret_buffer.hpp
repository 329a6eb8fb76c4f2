#pragma once

// Storage for a secret on its way from the user to a store. A SecretBuffer is sized once, so its
// bytes never move to a new allocation, and it overwrites every byte it may have held when it is
// cleared or destroyed. `wipe` does the same for a std::string that received a secret.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace service::tools {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler does not drop.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites the whole capacity of `text` and leaves it empty.
void wipe(std::string& text);

class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // Appends `byte`; false, with nothing changed, when the buffer is full.
  [[nodiscard]] bool push_back(char byte) noexcept;
  // Drops the last byte, if any.
  void pop_back() noexcept;
  // Wipes the contents and leaves the buffer empty.
  void clear() noexcept;

  // Raw access for a writer that fills the buffer itself and then calls resize(bytes written);
  // resize never grows past capacity().
  [[nodiscard]] char* data() noexcept { return bytes_.get(); }
  void resize(std::size_t size) noexcept;

  [[nodiscard]] std::string_view view() const noexcept { return {bytes_.get(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace service::tools
