// service-secret on Linux: provisions the fallback file a service loads with
// LoadCredentialEncrypted=, sealed by systemd-creds. See service_secret.hpp for the commands.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "text/utf8.hpp"
#include "tools/fallback_file_store.hpp"
#include "tools/linux/posix_terminal.hpp"
#include "tools/linux/systemd_creds_sealer.hpp"
#include "tools/service_secret.hpp"

// Only std::bad_alloc can leave main, and ending the process then is what it should do.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto input = service::tools::standard_input_source(std::cin);
  // A writer that waits for the file's lock says so on standard error, as it says what failed,
  // and escaped as every other line is: the notice names the folder, which may hold any byte.
  // What the stores escaped already stays as it is.
  service::tools::LockWait lock_wait;
  lock_wait.notice = [](std::string_view notice) {
    std::cerr << "service-secret: " << service::security::utf8::shown(notice) << "\n" << std::flush;
  };
  // systemd-creds from where the build found it (SERVICE_SYSTEMD_CREDS), never from PATH.
  const service::tools::CommandStores stores{
      .platform_store = nullptr,
      .open_file = service::tools::fallback_file_stores(
          [](const service::tools::FileOptions& options)
              -> std::expected<std::unique_ptr<service::tools::FileSealer>, std::string> {
            return std::make_unique<service::tools::SystemdCredsSealer>(SERVICE_SYSTEMD_CREDS,
                                                                        options.key);
          },
          lock_wait),
      .takes_reader = false,
      .takes_key = true};
  return service::tools::run_service_secret(arguments, *input, std::cout, std::cerr, stores);
}
