#include "bootstrap/credential_loader.hpp"

#include <string_view>
#include <utility>

namespace service::bootstrap {
namespace {

// "<what> secret resolution failed for <reference>: <code>: <message>"
std::string resolution_failure(std::string_view what, std::string_view reference,
                               const security::SecretStoreError& error) {
  std::string text;
  text.append(what).append(" secret resolution failed for ").append(reference).append(": ");
  text.append(security::to_string(error));
  return text;
}

}  // namespace

std::expected<std::string, std::string> CredentialLoader::resolve_secret(
    const CredentialConfig& config) const {
  if (auto valid = config.validate_format_only(); !valid) {
    return std::unexpected("invalid " + to_string(valid.error()));
  }

  auto windows = windows_store_.get(config.secret_ref);
  if (windows) {
    return std::move(*windows);
  }
  if (windows.error().kind != security::SecretStoreErrorKind::BackendUnavailable) {
    return std::unexpected(resolution_failure("windows", config.secret_ref, windows.error()));
  }

  auto fallback = fallback_store_.get(config.secret_ref);
  if (fallback) {
    return std::move(*fallback);
  }
  return std::unexpected(resolution_failure("fallback", config.secret_ref, fallback.error()));
}

}  // namespace service::bootstrap
