#include "security/encrypted_fallback_store.hpp"

#include <algorithm>

namespace service::security {
namespace {

// Writes `in` XORed with `key` into `out`, which is resized to fit. A branch-free byte loop over
// presized storage, so the compiler can vectorise it.
void xor_into(std::string& out, std::string_view in, std::uint8_t key) {
  out.resize(in.size());
  std::ranges::transform(in, out.begin(), [key](char byte) {
    return static_cast<char>(static_cast<unsigned char>(byte) ^ key);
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
