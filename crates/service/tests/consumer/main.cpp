// Resolves a secret through the installed library and prints only its redacted form.

#include <cstdio>
#include <service/bootstrap/credential_loader.hpp>
#include <service/security/encrypted_fallback_store.hpp>
#include <service/security/redaction.hpp>
#include <string>

namespace {

class UnavailableStore final : public service::security::SecretStore {
 public:
  std::expected<std::string, service::security::SecretStoreError> get(
      std::string_view) const override {
    return std::unexpected(service::security::SecretStoreError{
        service::security::SecretStoreErrorKind::BackendUnavailable, "no windows here"});
  }
};

}  // namespace

int main() {
  const UnavailableStore windows;
  service::security::EncryptedFallbackStore fallback(0x5A);
  if (!fallback.set("encfile:shopify/token", "shpat_consumer").has_value()) {
    return 1;
  }
  const service::bootstrap::CredentialLoader loader(windows, fallback);
  const auto secret =
      loader.resolve_secret({.secret_ref = "encfile:shopify/token", .client_id_optional = true});
  if (!secret) {
    std::printf("%s\n", secret.error().c_str());
    return 1;
  }
  std::printf("%s\n", service::security::redact_assignment("token", *secret).c_str());
  return 0;
}
