#include "security/unavailable_store.hpp"

namespace service::security {

std::expected<std::string, SecretStoreError> UnavailableStore::get(std::string_view) const {
  return std::unexpected(SecretStoreError{SecretStoreErrorKind::BackendUnavailable,
                                          "no Windows-side store on this platform"});
}

}  // namespace service::security
