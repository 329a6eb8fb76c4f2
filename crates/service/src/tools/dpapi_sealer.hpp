#pragma once

// The FileSealer for Windows: DPAPI in machine scope, so that the service can decrypt the file in
// a logon without its password (an S4U task, a network logon), and a file created with a DACL
// that lets only the reader, SYSTEM and Administrators in (security/file_security.hpp): any
// account that can read the file can decrypt it. Windows builds only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "security/file_security.hpp"
#include "tools/file_sealer.hpp"

namespace service::tools {

class DpapiSealer final : public FileSealer {
 public:
  // Files it writes are readable by `reader` (an account name, as LookupAccountNameW takes it), by
  // default by the account that runs the process. The error names the account.
  [[nodiscard]] static std::expected<DpapiSealer, std::string> for_reader(
      std::optional<std::string_view> reader);

  [[nodiscard]] std::expected<void, SealError> unseal(std::string_view path,
                                                      SecretBuffer& plain) override;
  [[nodiscard]] std::expected<void, std::string> seal(std::string_view plain, std::string_view path,
                                                      std::string_view temp_path) override;

 private:
  explicit DpapiSealer(security::detail::FileSecurity security) noexcept
      : security_(std::move(security)) {}

  security::detail::FileSecurity security_;
};

// A DpapiSealer for each file, for the reader its options name.
[[nodiscard]] SealerFactory dpapi_sealers();

}  // namespace service::tools
