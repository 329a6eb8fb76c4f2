#pragma once

// Resolves a configuration's secret: format check first, then the Windows-side store, and the
// fallback store only when the Windows-side backend is unavailable. Every failure is one error
// text naming the reference and the cause, never the secret.
//
//   const EncryptedFallbackStore fallback(key);
//   const CredentialLoader loader(windows_store, fallback);
//   auto secret = loader.resolve_secret({.secret_ref = "wincred:github/oauth",
//                                        .client_id = "client-id"});
//   if (!secret) log(secret.error());  // e.g. "windows secret resolution failed for ..."
//
// The loader borrows both stores and must not outlive them; it has no state of its own, so
// concurrent resolve_secret calls are safe while nobody calls `set` on the fallback store.

#include <expected>
#include <string>

#include "bootstrap/credential_config.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/secret_store.hpp"

namespace service::bootstrap {

class CredentialLoader {
 public:
  CredentialLoader(const security::SecretStore& windows_store,
                   const security::EncryptedFallbackStore& fallback_store) noexcept
      : windows_store_(windows_store), fallback_store_(fallback_store) {}

  // A temporary store would die before the loader that borrows it.
  CredentialLoader(const security::SecretStore&&, const security::EncryptedFallbackStore&) = delete;
  CredentialLoader(const security::SecretStore&, const security::EncryptedFallbackStore&&) = delete;
  CredentialLoader(const security::SecretStore&&,
                   const security::EncryptedFallbackStore&&) = delete;

  [[nodiscard]] std::expected<std::string, std::string> resolve_secret(
      const CredentialConfig& config) const;

 private:
  const security::SecretStore& windows_store_;
  const security::EncryptedFallbackStore& fallback_store_;
};

}  // namespace service::bootstrap
