#pragma once

/// @file
/// The in-memory store used when the Windows-side store cannot be reached, and the scrambling of
/// what it stores.

#include <service/export.hpp>

// Without C++23, <service/export.hpp> has stopped the build with one line, and nothing follows.
#ifndef LIBSERVICE_CXX23_MISSING

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <service/security/secret_store.hpp>

namespace service::security {

/// The stored form: one byte per byte of the secret, each XORed with `key`. Key 0 leaves every
/// byte as it is.
[[nodiscard]] LIBSERVICE_EXPORT std::string scramble_text(std::string_view secret,
                                                          std::uint8_t key);
/// The inverse of scramble_text under the same key.
[[nodiscard]] LIBSERVICE_EXPORT std::string unscramble_text(std::string_view scrambled,
                                                            std::uint8_t key);

/// In-memory store used when the Windows-side store cannot be reached. Each secret is kept XORed
/// with a one-byte key fixed at construction and unscrambled on every read. That is obfuscation
/// against casual inspection of memory, not encryption. It takes any reference, of either scheme.
/// The store's own memory holds each secret only as scramble_text(secret, key), so under any key
/// but 0 never in the clear, and that form is wiped before the memory is freed or given up: when a
/// secret is replaced, when the store is assigned over, moved from or destroyed.
///
/// Concurrent `get` calls are safe on an unchanged store; `set` needs exclusive access.
/// @headerfile encrypted_fallback_store.hpp <service/security/encrypted_fallback_store.hpp>
class LIBSERVICE_EXPORT EncryptedFallbackStore final : public SecretStore {
 public:
  /// An empty store that scrambles with `key`. Pick the key at run time, not in the source.
  explicit EncryptedFallbackStore(std::uint8_t key) noexcept : key_(key) {}

  /// A copy holds the same secrets under the same key.
  EncryptedFallbackStore(const EncryptedFallbackStore&) = default;
  /// Takes the other store's entries and key; the other store is left empty.
  EncryptedFallbackStore(EncryptedFallbackStore&& other) noexcept;
  /// Wipes this store's entries, then copies the other's entries and key.
  EncryptedFallbackStore& operator=(const EncryptedFallbackStore& other);
  /// Wipes this store's entries, then takes the other's entries and key; the other store is left
  /// empty.
  EncryptedFallbackStore& operator=(EncryptedFallbackStore&& other) noexcept;
  /// Wipes every stored form, in the entry itself for a short one, before its memory is freed.
  ~EncryptedFallbackStore() override;

  /// Stores `secret` under `reference`, replacing any earlier secret there, whose stored form is
  /// wiped. Never fails today; the result leaves room for a store that can.
  [[nodiscard]] std::expected<void, SecretStoreError> set(std::string_view reference,
                                                          std::string_view secret);

  /// The secret under `reference`; kind `Missing`, message "fallback secret not found:
  /// <reference>", when nothing is stored there.
  [[nodiscard]] std::expected<std::string, SecretStoreError> get(
      std::string_view reference) const override;

 private:
  // Hashes string views so that lookups by view build no temporary key.
  struct ReferenceHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view reference) const noexcept {
      return std::hash<std::string_view>{}(reference);
    }
  };

  // Wipes every stored form and drops the entries.
  void wipe_entries() noexcept;

  std::unordered_map<std::string, std::string, ReferenceHash, std::equal_to<>> entries_;
  std::uint8_t key_;
};

}  // namespace service::security

#endif  // LIBSERVICE_CXX23_MISSING
