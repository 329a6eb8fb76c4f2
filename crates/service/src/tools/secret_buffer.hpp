#pragma once

// Storage for a secret on its way from the user to a store. A SecretBuffer is sized once, so its
// bytes never move to a new allocation, and it overwrites every byte it may have held when it is
// cleared or destroyed. `wipe` does the same for a std::string that received a secret, and
// equal_in_constant_time compares two secrets without telling where they differ.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace service::tools {

// Overwrites `size` bytes at `data` with zeros, in a way the compiler does not drop.
void wipe(void* data, std::size_t size) noexcept;

// Overwrites the whole capacity of `text` and leaves it empty.
void wipe(std::string& text);

// Whether `left` and `right` hold the same bytes, found in a time that depends on the longer
// length alone: every byte up to it is read and compared, with no branch on a byte's value or on
// where the two first differ, and a shorter side reads as zeros past its end. The lengths
// themselves are compared too, at the end, so "ab" is not "ab\0". What the time does show is the
// longer length, which the reads that brought the two here show anyway.
[[nodiscard]] bool equal_in_constant_time(std::string_view left, std::string_view right) noexcept;

// How many bytes equal_in_constant_time has read in this thread, both sides counted, so that a
// test can see that a comparison read all of them without timing it: 2 * the longer length per
// call.
[[nodiscard]] std::size_t constant_time_bytes_read() noexcept;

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
