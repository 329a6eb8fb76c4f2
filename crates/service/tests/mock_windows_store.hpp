#pragma once

// Stands in for the Windows credential store: either reachable, answering from the secrets it was
// built with (the suite gives it none), or an unreachable backend that fails every lookup.
// Read-only after construction, so any number of threads may call `get` at once.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "security/secret_store.hpp"

namespace service::tests {

class MockWindowsStore final : public security::SecretStore {
 public:
  using Secrets = std::map<std::string, std::string, std::less<>>;

  explicit MockWindowsStore(bool available, Secrets secrets = {});

  [[nodiscard]] std::expected<std::string, security::SecretStoreError> get(
      std::string_view reference) const override;

 private:
  Secrets secrets_;
  bool available_;
};

}  // namespace service::tests
