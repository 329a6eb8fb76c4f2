// Resolves a GitHub token on Linux. There is no Windows-side store here, so the loader's first slot
// holds one that is never reachable, and every reference goes to the fallback store. The
// application fills that from wherever it keeps its secrets: here, an environment variable.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <service/bootstrap/credential_loader.hpp>
#include <service/security/encrypted_fallback_store.hpp>
#include <service/security/redaction.hpp>
#include <service/security/unavailable_store.hpp>

int main() {
  const char* token = std::getenv("GITHUB_TOKEN");
  if (token == nullptr) {
    std::fputs("GITHUB_TOKEN is not set\n", stderr);
    return 1;
  }
  // The key only obfuscates the secrets in memory: a new one on every run, never one in the source.
  std::random_device random;
  service::security::EncryptedFallbackStore fallback(static_cast<std::uint8_t>(random()));
  if (auto stored = fallback.set("encfile:github/token", token); !stored) {
    std::fprintf(stderr, "%s\n", to_string(stored.error()).c_str());
    return 1;
  }

  const service::security::UnavailableStore windows;
  const service::bootstrap::CredentialLoader loader(windows, fallback);
  auto secret =
      loader.resolve_secret({.secret_ref = "encfile:github/token", .client_id = "my-app"});
  if (!secret) {
    std::fprintf(stderr, "%s\n", secret.error().c_str());  // names the reference, not the secret
    return 1;
  }
  // Use *secret; print it only redacted.
  std::printf("%s\n", service::security::redact_assignment("GITHUB_TOKEN", *secret).c_str());
  return 0;
}
