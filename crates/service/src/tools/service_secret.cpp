#include "tools/service_secret.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "bootstrap/credential_config.hpp"
#include "bootstrap/credential_loader.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/redaction.hpp"
#include "tools/secret_buffer.hpp"

namespace service::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: service-secret set <reference>     store one line of standard input as the secret\n"
    "       service-secret check <reference>   show the secret the service reads, redacted\n"
    "       service-secret remove <reference>  remove the secret\n"
    "       service-secret --help              show this text\n"
    "A reference is wincred:<target>, the generic credential <target> of the account that runs\n"
    "the command. The secret is never taken from the command line; when standard input is a\n"
    "console, set asks for it and does not echo it.\n";

// Bad usage. The arguments are not repeated: a mistyped command line may hold the secret.
int bad_usage(std::ostream& err, std::string_view problem) {
  err << "service-secret: " << problem << "\n" << kUsage;
  return 2;
}

int failure(std::ostream& err, std::string_view command, std::string_view reference,
            std::string_view cause) {
  err << "service-secret: " << command << " failed for " << reference << ": " << cause << "\n";
  return 1;
}

// The configuration the service's loader would check, with the client id requirement waived:
// this command has no client id to give.
bootstrap::CredentialConfig config_of(std::string_view reference) {
  return {.secret_ref = std::string(reference), .client_id_optional = true};
}

// The store as the loader sees it, remembering the error of the last read so that the command
// can tell an unavailable store from the fallback's answer the loader reports then.
class WatchedStore final : public security::SecretStore {
 public:
  explicit WatchedStore(const security::SecretStore& store) noexcept : store_(store) {}

  [[nodiscard]] std::expected<std::string, security::SecretStoreError> get(
      std::string_view reference) const override {
    auto secret = store_.get(reference);
    last_error_ = secret ? std::nullopt : std::optional(secret.error());
    return secret;
  }

  [[nodiscard]] const std::optional<security::SecretStoreError>& last_error() const noexcept {
    return last_error_;
  }

 private:
  const security::SecretStore& store_;
  mutable std::optional<security::SecretStoreError> last_error_;
};

int set_secret(std::string_view reference, SecretSource& input, std::ostream& out,
               std::ostream& err, ProvisioningStore& store) {
  if (input.interactive()) {
    err << "Secret for " << reference << ": " << std::flush;
  }
  SecretBuffer secret(kMaxSecretBytes + 1);
  const auto read = input.read_secret(secret);
  if (input.interactive()) {
    // The line end typed after the secret was not echoed either.
    err << "\n";
  }
  if (!read) {
    return failure(err, "set", reference, read.error());
  }
  if (auto stored = store.set(reference, secret.view()); !stored) {
    return failure(err, "set", reference, security::to_string(stored.error()));
  }
  out << reference << ": stored\n";
  return 0;
}

int check_secret(std::string_view reference, std::ostream& out, std::ostream& err,
                 const ProvisioningStore& store) {
  const WatchedStore watched(store);
  // The service's fallback store lives in its own memory; this process has an empty one.
  const security::EncryptedFallbackStore no_fallback(0);
  const bootstrap::CredentialLoader loader(watched, no_fallback);
  auto secret = loader.resolve_secret(config_of(reference));
  if (!secret) {
    failure(err, "check", reference, secret.error());
    const auto& store_error = watched.last_error();
    if (store_error && store_error->kind == security::SecretStoreErrorKind::BackendUnavailable) {
      err << "service-secret: the store is unavailable (" << security::to_string(*store_error)
          << "), so a service would use its fallback store\n";
    }
    return 1;
  }
  out << reference << ": " << security::redact_secret(*secret) << "\n";
  wipe(*secret);
  return 0;
}

int remove_secret(std::string_view reference, std::ostream& out, std::ostream& err,
                  ProvisioningStore& store) {
  if (auto removed = store.remove(reference); !removed) {
    return failure(err, "remove", reference, security::to_string(removed.error()));
  }
  out << reference << ": removed\n";
  return 0;
}

}  // namespace

std::string_view service_secret_usage() noexcept { return kUsage; }

int refuse_command_line(std::ostream& err) {
  return bad_usage(err, "the command line is not valid Unicode text");
}

int run_service_secret(std::span<const std::string> arguments, SecretSource& input,
                       std::ostream& out, std::ostream& err, ProvisioningStore& store) {
  if (std::ranges::find(arguments, std::string_view("--help")) != arguments.end()) {
    out << kUsage;
    return 0;
  }
  if (arguments.empty()) {
    return bad_usage(err, "no command given");
  }
  const std::string_view command = arguments[0];
  if (command != "set" && command != "check" && command != "remove") {
    return bad_usage(err, "unknown command; the commands are set, check and remove");
  }
  if (arguments.size() < 2) {
    return bad_usage(err, std::string(command) + " needs a reference");
  }
  if (arguments.size() > 2) {
    return bad_usage(err, std::string(command) +
                              " takes a reference and nothing else (set reads the secret from "
                              "standard input)");
  }
  const std::string_view reference = arguments[1];
  // A reference the loader or the store would refuse is refused before anyone types a secret for
  // it, and with the same answer by every command. One that fails the format check may be a
  // secret typed in its place, so it is shown redacted.
  if (auto valid = config_of(reference).validate_format_only(); !valid) {
    return failure(err, command, security::redact_secret(reference),
                   "invalid " + to_string(valid.error()));
  }
  if (auto accepted = store.check_reference(reference); !accepted) {
    return failure(err, command, reference, security::to_string(accepted.error()));
  }
  if (command == "set") {
    return set_secret(reference, input, out, err, store);
  }
  if (command == "check") {
    return check_secret(reference, out, err, store);
  }
  return remove_secret(reference, out, err, store);
}

}  // namespace service::tools
