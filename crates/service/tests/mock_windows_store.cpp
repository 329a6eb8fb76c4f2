#include "mock_windows_store.hpp"

#include <utility>

namespace service::tests {

using security::SecretStoreError;
using security::SecretStoreErrorKind;

MockWindowsStore::MockWindowsStore(bool available, Secrets secrets)
    : secrets_(std::move(secrets)), available_(available) {}

std::expected<std::string, SecretStoreError> MockWindowsStore::get(
    std::string_view reference) const {
  if (!available_) {
    return std::unexpected(
        SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "mock unavailable"});
  }
  const auto found = secrets_.find(reference);
  if (found == secrets_.end()) {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "missing"});
  }
  return found->second;
}

}  // namespace service::tests
