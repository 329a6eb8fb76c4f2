#include "security/encrypted_fallback_store.hpp"

#include <cstddef>

namespace service::security {
namespace {

// XORs `size` bytes of `in` with `key` into `out`. The work is done in fixed-size blocks because
// GCC at -O2 vectorises only loops that need no scalar remainder; the remainder gets its own loop.
// On x86-64 an AVX2 version is chosen at load time where the processor has it: the baseline
// instruction set moves half as many bytes per instruction, which makes the loop twice as slow as
// memcpy. ThreadSanitizer cannot run the load-time chooser (it runs before the sanitizer starts).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
[[gnu::target_clones("avx2", "default")]]
#endif
void xor_bytes(char* __restrict out, const char* __restrict in, std::size_t size,
               std::uint8_t key) noexcept {
  constexpr std::size_t kBlock = 64;
  const auto flip = [key](char byte) {
    return static_cast<char>(static_cast<unsigned char>(byte) ^ key);
  };
  std::size_t done = 0;
  for (; done + kBlock <= size; done += kBlock) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      out[done + i] = flip(in[done + i]);
    }
  }
  for (; done < size; ++done) {
    out[done] = flip(in[done]);
  }
}

// Makes `out` the scrambled form of `in`, reusing its storage when it is large enough.
void xor_into(std::string& out, std::string_view in, std::uint8_t key) {
  // Every byte is written below, so the new bytes need no zero fill first. The size handed to the
  // callback is not used: GCC 12's library passes the grown capacity there, not in.size().
  out.resize_and_overwrite(in.size(), [in, key](char* data, std::size_t) noexcept {
    xor_bytes(data, in.data(), in.size(), key);
    return in.size();
  });
}

}  // namespace

std::string scramble_text(std::string_view secret, std::uint8_t key) {
  std::string out;
  xor_into(out, secret, key);
  return out;
}

std::string unscramble_text(std::string_view scrambled, std::uint8_t key) {
  // XOR with the same key is its own inverse.
  return scramble_text(scrambled, key);
}

std::expected<void, SecretStoreError> EncryptedFallbackStore::set(std::string_view reference,
                                                                  std::string_view secret) {
  if (const auto found = entries_.find(reference); found != entries_.end()) {
    xor_into(found->second, secret, key_);
  } else {
    entries_.emplace(std::string(reference), scramble_text(secret, key_));
  }
  return {};
}

std::expected<std::string, SecretStoreError> EncryptedFallbackStore::get(
    std::string_view reference) const {
  const auto found = entries_.find(reference);
  if (found == entries_.end()) {
    std::string message = "fallback secret not found: ";
    message.append(reference);
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, std::move(message)});
  }
  return unscramble_text(found->second, key_);
}

}  // namespace service::security
