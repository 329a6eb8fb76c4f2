// Resolves a GitHub token on Windows from Credential Manager, which holds it as the generic
// credential `github/token` of the service's account: `service-secret set wincred:github/token`,
// run as that account, writes it from standard input. The loader asks the fallback store, under the
// same reference, only when Credential Manager cannot be reached.

#include <cstdint>
#include <cstdio>
#include <random>
#include <service/bootstrap/credential_loader.hpp>
#include <service/security/encrypted_fallback_store.hpp>
#include <service/security/redaction.hpp>
#include <service/windows/credential_store.hpp>

int main() {
  const service::security::WindowsCredentialStore windows;
  // Empty here. An application that keeps a fallback file for when Credential Manager is out of
  // reach loads it into a store that is not yet const, with load_protected_fallback_file.
  std::random_device random;
  const service::security::EncryptedFallbackStore fallback(static_cast<std::uint8_t>(random()));
  const service::bootstrap::CredentialLoader loader(windows, fallback);

  auto secret =
      loader.resolve_secret({.secret_ref = "wincred:github/token", .client_id = "my-app"});
  if (!secret) {
    std::fprintf(stderr, "%s\n", secret.error().c_str());  // names the reference, not the secret
    return 1;
  }
  // Use *secret; print it only redacted.
  std::printf("%s\n", service::security::redact_assignment("GITHUB_TOKEN", *secret).c_str());
  return 0;
}
