// Resolves a secret through the library and prints its version and the secret's redacted form.
// The secret comes from a fallback file where the headers say the library has one.

// The library's headers come first, before this project's own export header, which they must
// leave to it.
#include <cstdio>
#include <service/bootstrap/credential_loader.hpp>
#include <service/security/encrypted_fallback_store.hpp>
#include <service/security/redaction.hpp>
#include <service/security/unavailable_store.hpp>
#include <service/version.hpp>
#if SERVICE_HAS_FALLBACK_FILE
#include <service/fallback_file/fallback_file.hpp>
#endif

#include "feature_checks.hpp"
#include "report.hpp"

// Only the folder above service/ is on the include path: the library's folders do not reach here.
#if __has_include(<security/secret_store.hpp>) || __has_include(<bootstrap/credential_loader.hpp>)
#error "the library's own include folders reach its consumers"
#endif

int print_report() {
  if (!service_features_link()) {
    std::printf("a part of the API that <service/version.hpp> names is missing\n");
    return 1;
  }
  const service::security::UnavailableStore windows;
  service::security::EncryptedFallbackStore fallback(0x5A);
#if SERVICE_HAS_FALLBACK_FILE
  // "shpat_consumer" in base64.
  const auto loaded = service::security::load_fallback_file(
      "service-fallback-file 1\nencfile:shopify/token\tc2hwYXRfY29uc3VtZXI=\n", "consumer",
      fallback);
  if (!loaded) {
    std::printf("%s\n", loaded.error().c_str());
    return 1;
  }
#else
  if (!fallback.set("encfile:shopify/token", "shpat_consumer").has_value()) {
    return 1;
  }
#endif
  const service::bootstrap::CredentialLoader loader(windows, fallback);
  const auto secret =
      loader.resolve_secret({.secret_ref = "encfile:shopify/token", .client_id_optional = true});
  if (!secret) {
    std::printf("%s\n", secret.error().c_str());
    return 1;
  }
  // Each form of the version a consumer may test: the parts, the text and the one number that
  // orders releases.
  std::printf("service %d.%d.%d %s %d\n", SERVICE_VERSION_MAJOR, SERVICE_VERSION_MINOR,
              SERVICE_VERSION_PATCH, SERVICE_VERSION_STRING, SERVICE_VERSION);
  std::printf("%s\n", service::security::redact_assignment("token", *secret).c_str());
  return 0;
}
