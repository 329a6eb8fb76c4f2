#include "security/encrypted_fallback_store.hpp"

#include <cstddef>

#include "security/xor_bytes.hpp"

namespace service::security {
namespace {

// Makes `out` the scrambled form of `in`, reusing its storage when it is large enough.
void xor_into(std::string& out, std::string_view in, std::uint8_t key) {
  // Every byte is written below, so the new bytes need no zero fill first. The size handed to the
  // callback is not used: GCC 12's library passes the grown capacity there, not in.size().
  out.resize_and_overwrite(in.size(), [in, key](char* data, std::size_t) noexcept {
    detail::xor_bytes(data, in.data(), in.size(), key);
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
