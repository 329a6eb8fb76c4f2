#include "tools/service_secret.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include <service/version.hpp>

#include "bootstrap/credential_config.hpp"
#include "bootstrap/credential_loader.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "security/redaction.hpp"
#include "security/unavailable_store.hpp"
#include "security/wipe.hpp"
#include "text/utf8.hpp"
#include "tools/secret_buffer.hpp"

namespace service::tools {
namespace {

// The usage: the synopsis, the commands, the options, the notes and the exit statuses, in blocks
// whose lines the man page's test reads ("  --option" and "  N  " at the start of a line), so
// each option and status written here must be in the man page too.
#ifdef _WIN32
constexpr std::string_view kUsage =
    "usage: service-secret set <reference> [--file PATH [--reader ACCOUNT]]\n"
    "       service-secret check <reference> [--file PATH] [--matches]\n"
    "       service-secret remove <reference> [--file PATH [--reader ACCOUNT]]\n"
    "       service-secret list --file PATH\n"
    "       service-secret COMMAND --help\n"
    "       service-secret --help | --version\n"
    "Commands:\n"
    "  set     store one line of standard input as the secret, and say whether it was added or\n"
    "          replaced one\n"
    "  check   show the secret the service reads, redacted; with --matches, say only whether\n"
    "          standard input holds it\n"
    "  remove  remove the secret\n"
    "  list    list the references in the file\n"
    "Options:\n"
    "  --file PATH        the fallback file at PATH (also --file=PATH) in place of Credential\n"
    "                     Manager\n"
    "  --reader ACCOUNT   with --file, the account the file's ACL lets read it (also\n"
    "                     --reader=ACCOUNT)\n"
    "  --matches          with check, compare standard input with the secret\n"
    "  --help             show this text, or with a command that command's usage\n"
    "  --version          show the version\n"
    "A reference is wincred:<target>, the generic credential <target> of the account that runs\n"
    "the command. With --file PATH, the secrets are in the fallback file at PATH, under whole\n"
    "references (wincred:... or encfile:...), encrypted with DPAPI for this machine: any\n"
    "account on it could decrypt the file, so its ACL decides who reads it (SYSTEM,\n"
    "Administrators and one reader). A new file's reader is --reader ACCOUNT or else the\n"
    "account that runs the command; an existing file keeps its reader unless --reader names\n"
    "another.\n"
    "The secret is one line of at most 4096 bytes, never taken from the command line; when\n"
    "standard input is a console, set and check --matches ask for it and do not echo it. check\n"
    "shows the first and last three bytes of a secret of 24 bytes or more, none of a shorter one.\n"
    "Exit status:\n"
    "  0  done; for check --matches, standard input holds the secret\n"
    "  1  the reference is not there (check, remove), the reference or the input was refused,\n"
    "     or standard input does not hold the secret (check --matches)\n"
    "  2  bad usage\n"
    "  3  the file or the store cannot be used\n";
#else
constexpr std::string_view kUsage =
    "usage: service-secret set <reference> --file PATH\n"
    "       service-secret check <reference> --file PATH [--matches]\n"
    "       service-secret remove <reference> --file PATH\n"
    "       service-secret list --file PATH\n"
    "       service-secret reseal --file PATH [--with-key=KEY]\n"
    "       service-secret COMMAND --help\n"
    "       service-secret --help | --version\n"
    "Commands:\n"
    "  set     store one line of standard input as the secret, and say whether it was added or\n"
    "          replaced one\n"
    "  check   show the secret a service reads, redacted; with --matches, say only whether\n"
    "          standard input holds it\n"
    "  remove  remove the secret\n"
    "  list    list the references in the file\n"
    "  reseal  decrypt the file and seal it again, with the key --with-key names\n"
    "Options:\n"
    "  --file PATH   the fallback file (also --file=PATH)\n"
    "  --matches     with check, compare standard input with the secret\n"
    "  --with-key KEY\n"
    "                with set, remove and reseal, the key systemd-creds seals the file with:\n"
    "                auto (the default: the TPM2 chip, bound to PCR 7, and the host key where\n"
    "                there is a chip), host, tpm2 or host+tpm2 (also --with-key=KEY)\n"
    "  --help        show this text, or with a command that command's usage\n"
    "  --version     show the version\n"
    "PATH is the fallback file, a systemd credential that systemd-creds encrypts with this host's\n"
    "key (as root); a unit hands it to its service with LoadCredentialEncrypted=. There is no\n"
    "Credential Manager here, so every command needs --file.\n"
    "A reference is wincred:<target> or encfile:<name>, whole, as the service asks for it.\n"
    "The secret is one line of at most 4096 bytes, never taken from the command line; when\n"
    "standard input is a terminal, set and check --matches ask for it and do not echo it. check\n"
    "shows the first and last three bytes of a secret of 24 bytes or more, none of a shorter one.\n"
    "The file, sealed, is at most 1179648 bytes, what systemd-creds decrypts: about 873000 bytes\n"
    "of references and base64 with the host key.\n"
    "Exit status:\n"
    "  0  done; for check --matches, standard input holds the secret\n"
    "  1  the reference is not there (check, remove), the reference or the input was refused,\n"
    "     or standard input does not hold the secret (check --matches)\n"
    "  2  bad usage\n"
    "  3  the file or the store cannot be used\n";
#endif

// The options, in the order of kOptions. A command takes those its row lists; one with a value
// takes it as the next argument or after "=". A new option is a value here, a row in kOptions, a
// bit in the rows of the commands that take it, and a line in the usage and the man page.
enum class Option : std::uint8_t { kFile, kReader, kMatches, kWithKey };
constexpr std::size_t kOptionCount = 4;

// The set of options a command takes, one bit each.
using Options = std::uint32_t;
constexpr Options bit(Option option) { return Options{1} << static_cast<unsigned>(option); }

struct OptionRule {
  Option option;
  std::string_view name;
  std::string_view value;  // what the value is, for "needs ..."; empty for a flag
};

constexpr std::array<OptionRule, kOptionCount> kOptions = {{
    {Option::kFile, "--file", "a path"},
    {Option::kReader, "--reader", "an account"},
    {Option::kMatches, "--matches", ""},
    {Option::kWithKey, "--with-key", "a key: auto, host, tpm2 or host+tpm2"},
}};
static_assert(
    [] {
      for (std::size_t i = 0; i < kOptions.size(); ++i) {
        if (static_cast<std::size_t>(kOptions[i].option) != i) {
          return false;
        }
      }
      return true;
    }(),
    "kOptions is in the order of Option: a parsed value is kept at its option's index");

// The commands. A new one is a value here, a row in kCommands, a case in run_command, and its
// lines in the usage and the man page.
enum class Command : std::uint8_t { kSet, kCheck, kRemove, kList, kReseal };

struct CommandRule {
  Command command;
  std::string_view name;
  bool takes_reference;       // else it takes no operand and needs --file
  Options options;            // the options it takes
  std::string_view synopsis;  // the usage line after "usage: "
  std::string_view about;     // the lines after it, in `COMMAND --help`
};

#ifdef _WIN32
#define SERVICE_SECRET_FILE_OPTIONS " [--file PATH [--reader ACCOUNT]]"
#define SERVICE_SECRET_FILE_OPTION " [--file PATH]"
#define SERVICE_SECRET_STORE "Credential Manager, or the fallback file that --file names"
#else
#define SERVICE_SECRET_FILE_OPTIONS " --file PATH"
#define SERVICE_SECRET_FILE_OPTION " --file PATH"
#define SERVICE_SECRET_STORE "the fallback file that --file names"
#endif

constexpr std::array kCommands = {
    CommandRule{Command::kSet, "set", true,
                bit(Option::kFile) | bit(Option::kReader) | bit(Option::kWithKey),
                "service-secret set <reference>" SERVICE_SECRET_FILE_OPTIONS,
                "Stores one line of standard input (at most 4096 bytes, without its line end) as\n"
                "the secret of <reference> in " SERVICE_SECRET_STORE ", and says\n"
                "whether it added the entry or replaced one. Everything that can be checked is\n"
                "checked before the secret is asked for. An empty secret is refused, and the\n"
                "entry keeps what it held.\n"
                "Exit status: 0 stored; 1 the reference or the input was refused; 2 bad usage;\n"
                "3 the file or the store cannot be used.\n"},
    // check and list only read the file: a reader for them would be taken and never used.
    CommandRule{Command::kCheck, "check", true, bit(Option::kFile) | bit(Option::kMatches),
                "service-secret check <reference>" SERVICE_SECRET_FILE_OPTION " [--matches]",
                "Resolves <reference> as the service would, from " SERVICE_SECRET_STORE ",\n"
                "and shows the secret redacted: its first and last three bytes if it has 24 or\n"
                "more, ***REDACTED*** otherwise. With --matches, reads a candidate from standard\n"
                "input as set does and says only whether it is the secret.\n"
                "Exit status: 0 found (with --matches: the same secret); 1 not there (with\n"
                "--matches: not the same secret, or the input was refused); 2 bad usage; 3 the\n"
                "file or the store cannot be used.\n"},
    CommandRule{Command::kRemove, "remove", true,
                bit(Option::kFile) | bit(Option::kReader) | bit(Option::kWithKey),
                "service-secret remove <reference>" SERVICE_SECRET_FILE_OPTIONS,
                "Removes the secret of <reference> from " SERVICE_SECRET_STORE ".\n"
                "Exit status: 0 removed; 1 not there, or the reference was refused; 2 bad usage;\n"
                "3 the file or the store cannot be used.\n"},
    CommandRule{
        Command::kList, "list", false, bit(Option::kFile), "service-secret list --file PATH",
        "Lists the references in the fallback file at PATH, one a line, in file order.\n"
        "Exit status: 0 listed; 1 there is no file at PATH; 2 bad usage; 3 the file cannot\n"
        "be used.\n"},
#ifndef _WIN32
    CommandRule{
        Command::kReseal, "reseal", false, bit(Option::kFile) | bit(Option::kWithKey),
        "service-secret reseal --file PATH [--with-key=KEY]",
        "Decrypts the fallback file at PATH and seals the same entries again, under the\n"
        "writers' lock, with the key --with-key names (systemd's default, auto, without it):\n"
        "for a change of key, or before a firmware update that would change the TPM2 chip's\n"
        "PCR 7 (seal with --with-key=host first).\n"
        "Exit status: 0 sealed again; 1 there is no file at PATH; 2 bad usage; 3 the file\n"
        "cannot be used.\n"},
#endif
};

#undef SERVICE_SECRET_FILE_OPTIONS
#undef SERVICE_SECRET_FILE_OPTION
#undef SERVICE_SECRET_STORE

const CommandRule* command_named(std::string_view name) {
  const auto* found = std::ranges::find(kCommands, name, &CommandRule::name);
  return found == kCommands.end() ? nullptr : found;
}

// One line of standard error. Everything in it goes through utf8::shown, the store's messages
// and the references and paths they name too: a control character typed or planted in any of
// them would otherwise break the line or rewrite what the operator's terminal shows. shown()
// leaves its own output as it is, so a text a store already escaped is not escaped twice.
void say(std::ostream& err, std::string_view text) {
  err << "service-secret: " << security::utf8::shown(text) << "\n";
}

// Bad usage: the problem and where to read more, two lines, as GNU tools give them; the whole
// usage is for --help. The arguments are not repeated: a mistyped command line may hold the
// secret. `command` is the command the line names, or empty.
int bad_usage(std::ostream& err, std::string_view problem, std::string_view command = {}) {
  say(err, problem);
  err << "Try 'service-secret " << command << (command.empty() ? "" : " ") << "--help'.\n";
  return kExitBadUsage;
}

int failure(std::ostream& err, std::string_view command, std::string_view about,
            std::string_view cause, int status) {
  std::string line(command);
  line.append(" failed for ").append(about).append(": ").append(cause);
  say(err, line);
  return status;
}

// The store's message in words, then the advice, then the store's code in brackets, last, where a
// script finds it without parsing the words.
std::string in_words(const security::SecretStoreError& error, std::string_view advice = {}) {
  std::string cause = error.message;
  if (!advice.empty()) {
    cause.append("; ").append(advice);
  }
  cause.append(" [").append(security::as_str(error.kind)).append("]");
  return cause;
}

int store_failure(std::ostream& err, std::string_view command, std::string_view about,
                  const security::SecretStoreError& error, std::string_view advice = {}) {
  return failure(err, command, about, in_words(error, advice), exit_status_of(error.kind));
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

// The command line, taken apart.
struct CommandLine {  // NOLINT(bugprone-exception-escape): its moves are noexcept
  const CommandRule* rule = nullptr;
  std::vector<std::string_view> operands;
  std::array<std::optional<std::string_view>, kOptionCount> values;  // a flag's is ""

  [[nodiscard]] const std::optional<std::string_view>& value(Option option) const {
    return values[static_cast<std::size_t>(option)];
  }
  [[nodiscard]] bool has(Option option) const { return value(option).has_value(); }
};
static_assert(std::is_nothrow_move_constructible_v<CommandLine>);

// What the command works on: its reference (or the file, for list), the store, and the file
// when --file names one.
struct Target {
  const CommandLine& line;
  std::string_view about;
  ProvisioningStore& store;
  const FileStore* file;
  std::string_view path;  // --file's, or empty
};

// "service-secret set REF --file PATH", for advice.
std::string command_for(std::string_view command, const Target& target) {
  std::string text = "service-secret ";
  text.append(command).append(" ").append(target.about);
  if (target.file != nullptr) {
    text.append(" --file ").append(target.path);
  }
  return text;
}

// Reads the secret, or a candidate, from `input`, prompting at a terminal.
std::expected<void, std::string> read_input(std::string_view prompt, std::string_view reference,
                                            SecretSource& input, std::ostream& err,
                                            SecretBuffer& secret) {
  if (input.interactive()) {
    err << prompt << security::utf8::shown(reference) << ": " << std::flush;
  }
  auto read = input.read_secret(secret);
  if (input.interactive()) {
    // The line end typed after the secret was not echoed either.
    err << "\n";
  }
  return read;
}

// Why set refuses an empty line, and what to do.
constexpr std::string_view kEmptySecret =
    "the secret is empty; nothing was stored, and whatever the reference held stays: give the "
    "secret as one line of standard input";

int set_secret(const Target& target, SecretSource& input, std::ostream& out, std::ostream& err) {
  const std::string_view reference = target.about;
  // Everything the store can tell before the secret is typed: the file, its folder, the key.
  if (auto prepared = target.store.prepare_set(reference); !prepared) {
    return store_failure(err, "set", reference, prepared.error());
  }
  SecretBuffer secret(kMaxSecretBytes + 1);
  if (auto read = read_input("Secret for ", reference, input, err, secret); !read) {
    return failure(err, "set", reference, read.error(), kExitNotThere);
  }
  // An unset variable piped in (printf '%s\n' "$TOKEN") gives an empty line: storing it would
  // replace a real secret with nothing, and check would show it redacted like any other.
  if (secret.size() == 0) {
    return failure(err, "set", reference, kEmptySecret, kExitNotThere);
  }
  // The store's refusals of the secret itself are the input's fault, not the store's.
  if (auto accepted = target.store.check_secret(reference, secret.view()); !accepted) {
    secret.clear();
    return failure(err, "set", reference, in_words(accepted.error()), kExitNotThere);
  }
  const auto stored = target.store.set(reference, secret.view());
  secret.clear();
  if (!stored) {
    return store_failure(err, "set", reference, stored.error());
  }
  out << security::utf8::shown(reference)
      << (*stored == SetOutcome::kAdded ? ": stored (added)\n" : ": stored (replaced)\n");
  return kExitDone;
}

// Takes the loader's secret into `secret` and wipes where it was: a move would leave the bytes of
// a short one behind in the moved-from string's own buffer.
void take_secret(std::string& resolved, std::string& secret) {
  secret.swap(resolved);
  wipe(resolved);
}

// The stored secret as a service would resolve it, into `secret`, or the exit status after the
// failure is reported.
std::expected<void, int> resolve_from_store(const Target& target, std::ostream& err,
                                            std::string& resolved_secret) {
  const std::string_view reference = target.about;
  const WatchedStore watched(target.store);
  // The service's fallback store lives in its own memory; this process has an empty one.
  const security::EncryptedFallbackStore no_fallback(0);
  const bootstrap::CredentialLoader loader(watched, no_fallback);
  auto secret = loader.resolve_secret(config_of(reference));
  if (secret) {
    take_secret(*secret, resolved_secret);
    return {};
  }
  const auto& store_error = watched.last_error();
  if (!store_error) {
    // The loader refused before it asked the store; the format check has passed, so this is
    // only a guard.
    return std::unexpected(failure(err, "check", reference, secret.error(), kExitNotThere));
  }
  if (store_error->kind == security::SecretStoreErrorKind::BackendUnavailable) {
    return std::unexpected(store_failure(
        err, "check", reference, *store_error,
        "a service would use its fallback store for this reference, which this command does not "
        "see; mend the store, or check the fallback file with --file PATH"));
  }
  const bool missing = store_error->kind == security::SecretStoreErrorKind::Missing;
  return std::unexpected(
      store_failure(err, "check", reference, *store_error,
                    missing ? "store it with: " + command_for("set", target) : std::string()));
}

// As a service that loaded the file would resolve the reference.
std::expected<void, int> resolve_from_file(const Target& target, std::ostream& err,
                                           std::string& resolved_secret) {
  const std::string_view reference = target.about;
  // The key only obfuscates the secrets in this process's memory: a new one on every run.
  std::random_device random;
  security::EncryptedFallbackStore fallback(static_cast<std::uint8_t>(random()));
  if (auto loaded = target.file->load_into(fallback); !loaded) {
    const bool no_file = loaded.error().kind == security::SecretStoreErrorKind::Missing;
    return std::unexpected(
        store_failure(err, "check", reference, loaded.error(),
                      no_file ? "make it with: " + command_for("set", target) : std::string()));
  }
  const security::UnavailableStore no_windows_store;
  const bootstrap::CredentialLoader loader(no_windows_store, fallback);
  auto secret = loader.resolve_secret(config_of(reference));
  if (!secret) {
    // The fallback store answers Missing alone, and the format check has passed.
    return std::unexpected(
        failure(err, "check", reference,
                std::string(target.path) + " holds no secret for " + std::string(reference) +
                    "; store one with: " + command_for("set", target) + " [missing]",
                kExitNotThere));
  }
  take_secret(*secret, resolved_secret);
  return {};
}

// utf8::shown of `text`, which holds bytes of a secret, built so that no copy is left unwiped:
// the result is sized for the longest escape (four characters a byte) before anything is written,
// and each character is escaped on its own, in a string short enough to live on the stack, which
// is wiped once it is appended.
std::string escaped_in_place(std::string_view text) {
  std::string result;
  result.reserve(4 * text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto character = security::utf8::decode(text, at);
    const std::size_t length = character ? character->length : 1;
    std::string piece = security::utf8::shown(text.substr(at, length));
    result.append(piece);
    wipe(piece);
    at += length;
  }
  return result;
}

int check_secret(const Target& target, SecretSource& input, std::ostream& out, std::ostream& err) {
  security::detail::WipedString secret;
  if (auto resolved = target.file != nullptr ? resolve_from_file(target, err, secret.text)
                                             : resolve_from_store(target, err, secret.text);
      !resolved) {
    return resolved.error();
  }
  const std::string_view reference = target.about;
  if (!target.line.has(Option::kMatches)) {
    // Made in place (no temporary left unwiped), and wiped once written: it holds six bytes of
    // a long secret.
    std::string redacted = shown_secret(secret.text);
    std::string shown = escaped_in_place(redacted);
    wipe(redacted);
    out << security::utf8::shown(reference) << ": " << shown << "\n";
    wipe(shown);
    return kExitDone;
  }
  // The stored secret is had first, so that nobody types a candidate for nothing.
  SecretBuffer candidate(kMaxSecretBytes + 1);
  if (auto read = read_input("Secret to compare for ", reference, input, err, candidate); !read) {
    return failure(err, "check", reference, read.error(), kExitNotThere);
  }
  if (candidate.size() == 0) {
    return failure(err, "check", reference,
                   "the candidate is empty; give the secret to compare as one line of standard "
                   "input",
                   kExitNotThere);
  }
  const bool same = equal_in_constant_time(secret.text, candidate.view());
  candidate.clear();
  out << security::utf8::shown(reference) << (same ? ": matches\n" : ": does not match\n");
  return same ? kExitDone : kExitNotThere;
}

int list_references(const Target& target, std::ostream& out, std::ostream& err) {
  auto references = target.file->list();
  if (!references) {
    return store_failure(err, "list", target.about, references.error());
  }
  // One a line, whatever a reference holds.
  for (const auto& reference : *references) {
    out << security::utf8::shown(reference) << "\n";
  }
  return kExitDone;
}

int reseal_file(const Target& target, std::ostream& out, std::ostream& err) {
  // reseal needs --file, so the store is the file's FileStore.
  auto resealed = static_cast<FileStore&>(target.store).reseal();
  if (!resealed) {
    return store_failure(err, "reseal", target.about, resealed.error());
  }
  out << security::utf8::shown(target.about) << ": sealed again, " << *resealed
      << (*resealed == 1 ? " entry\n" : " entries\n");
  return kExitDone;
}

int remove_secret(const Target& target, std::ostream& out, std::ostream& err) {
  if (auto removed = target.store.remove(target.about); !removed) {
    const bool missing = removed.error().kind == security::SecretStoreErrorKind::Missing;
    return store_failure(err, "remove", target.about, removed.error(),
                         missing ? "nothing was removed" : "");
  }
  out << security::utf8::shown(target.about) << ": removed\n";
  return kExitDone;
}

// Splits `arguments` into the command, its operands and the options, or says why it cannot.
std::expected<CommandLine, std::string> parse(std::span<const std::string> arguments,
                                              const CommandStores& stores) {
  if (arguments.empty()) {
    return std::unexpected(std::string("no command given"));
  }
  CommandLine line;
  line.rule = command_named(arguments[0]);
  if (line.rule == nullptr) {
    // The commands these stores take: reseal only where the file is systemd-creds's.
    std::vector<std::string_view> names;
    for (const CommandRule& rule : kCommands) {
      if (rule.command != Command::kReseal || stores.takes_key) {
        names.push_back(rule.name);
      }
    }
    std::string known = "unknown command; the commands are ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      known.append(i == 0 ? "" : i + 1 == names.size() ? " and " : ", ").append(names[i]);
    }
    return std::unexpected(std::move(known));
  }
  const std::string command(line.rule->name);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (!argument.starts_with("--")) {
      line.operands.push_back(argument);
      continue;
    }
    const auto equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    const auto* rule = std::ranges::find(kOptions, name, &OptionRule::name);
    if (rule == kOptions.end()) {
      // Not named: what was typed may be a secret.
      return std::unexpected(command + " takes no such option");
    }
    const auto index = static_cast<std::size_t>(rule->option);
    if (line.values[index]) {
      return std::unexpected(std::string(name) + " is given more than once");
    }
    std::string_view value;
    if (rule->value.empty()) {
      if (equals != std::string_view::npos) {
        return std::unexpected(std::string(name) + " takes no value");
      }
    } else if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 == arguments.size()) {
      return std::unexpected(std::string(name) + " needs " + std::string(rule->value));
    } else {
      value = arguments[++i];
    }
    if (!rule->value.empty() && value.empty()) {
      return std::unexpected(std::string(name) + " needs " + std::string(rule->value) +
                             ", not an empty one");
    }
    line.values[index] = value;
  }
  if (line.has(Option::kReader) && !stores.takes_reader) {
    return std::unexpected(std::string("--reader is accepted on Windows only"));
  }
  if ((line.has(Option::kWithKey) || line.rule->command == Command::kReseal) && !stores.takes_key) {
    return std::unexpected(
        std::string("--with-key and reseal are systemd-creds's, on Linux "
                    "only"));
  }
  if (const auto& key = line.value(Option::kWithKey); key && !parse_seal_key(*key)) {
    return std::unexpected(std::string("--with-key takes auto, host, tpm2 or host+tpm2"));
  }
  for (const OptionRule& option : kOptions) {
    if (line.has(option.option) && (line.rule->options & bit(option.option)) == 0) {
      return std::unexpected(std::string(option.name) + " is not an option of " + command);
    }
  }
  if (line.has(Option::kReader) && !line.has(Option::kFile)) {
    return std::unexpected(std::string("--reader needs --file PATH"));
  }
  if (!line.rule->takes_reference) {
    if (!line.operands.empty()) {
      return std::unexpected(command + " takes --file PATH and nothing else");
    }
    if (!line.has(Option::kFile)) {
      return std::unexpected(command + " needs --file PATH");
    }
  } else if (line.operands.empty()) {
    return std::unexpected(command + " needs a reference");
  } else if (line.operands.size() > 1) {
    return std::unexpected(command +
                           " takes a reference and nothing else (set reads the secret from "
                           "standard input)");
  }
  if (line.has(Option::kFile) && !stores.open_file) {
    return std::unexpected(std::string("--file is not available on this platform"));
  }
  if (!line.has(Option::kFile) && stores.platform_store == nullptr) {
    return std::unexpected(command + " needs --file PATH: there is no Credential Manager here");
  }
  return line;
}

int run_command(const Target& target, SecretSource& input, std::ostream& out, std::ostream& err) {
  const CommandRule& rule = *target.line.rule;
  if (rule.takes_reference) {
    if (auto accepted = target.store.check_reference(target.about); !accepted) {
      return store_failure(err, rule.name, target.about, accepted.error());
    }
  }
  switch (rule.command) {
    case Command::kSet:
      return set_secret(target, input, out, err);
    case Command::kCheck:
      return check_secret(target, input, out, err);
    case Command::kRemove:
      return remove_secret(target, out, err);
    case Command::kList:
      return list_references(target, out, err);
    case Command::kReseal:
      return reseal_file(target, out, err);
  }
  return kExitUnusable;
}

// --help or --version anywhere, the first one found; they answer whatever else is there.
std::optional<std::string_view> asked_about(std::span<const std::string> arguments) {
  const auto found = std::ranges::find_if(arguments, [](const std::string& argument) {
    return argument == "--help" || argument == "--version";
  });
  return found == arguments.end() ? std::nullopt : std::optional<std::string_view>(*found);
}

}  // namespace

int exit_status_of(security::SecretStoreErrorKind kind) noexcept {
  switch (kind) {
    case security::SecretStoreErrorKind::Missing:
    case security::SecretStoreErrorKind::InvalidReference:
      return kExitNotThere;
    case security::SecretStoreErrorKind::BackendUnavailable:
    case security::SecretStoreErrorKind::WriteFailed:
      return kExitUnusable;
  }
  return kExitUnusable;
}

std::string shown_secret(std::string_view secret) {
  if (secret.size() < kShownFromBytes) {
    return "***REDACTED***";
  }
  return security::redact_secret(secret);
}

std::string_view service_secret_usage() noexcept { return kUsage; }

std::string command_usage(std::string_view command) {
  const CommandRule* rule = command_named(command);
  if (rule == nullptr) {
    return {};
  }
  return "usage: " + std::string(rule->synopsis) + "\n" + std::string(rule->about);
}

std::string service_secret_version() {
  return "service-secret " + std::to_string(SERVICE_VERSION_MAJOR) + "." +
         std::to_string(SERVICE_VERSION_MINOR) + "." + std::to_string(SERVICE_VERSION_PATCH) + "\n";
}

int refuse_command_line(std::ostream& err) {
  return bad_usage(err, "the command line is not valid Unicode text");
}

int run_service_secret(std::span<const std::string> arguments, SecretSource& input,
                       std::ostream& out, std::ostream& err, const CommandStores& stores) {
  if (const auto asked = asked_about(arguments)) {
    if (*asked == "--version") {
      out << service_secret_version();
    } else if (!arguments.empty() && command_named(arguments[0]) != nullptr) {
      out << command_usage(arguments[0]);
    } else {
      out << kUsage;
    }
    return kExitDone;
  }
  const auto parsed = parse(arguments, stores);
  if (!parsed) {
    // The hint names the command when the line names one, so that its own usage is a step away.
    const CommandRule* named = arguments.empty() ? nullptr : command_named(arguments[0]);
    return bad_usage(err, parsed.error(), named == nullptr ? std::string_view() : named->name);
  }
  const CommandLine& line = *parsed;
  const std::string_view command = line.rule->name;
  const std::optional<std::string_view>& path = line.value(Option::kFile);
  // A reference the loader or the store would refuse is refused before anyone types a secret for
  // it, and with the same answer by every command. One that fails the format check may be a
  // secret typed in its place, so it is shown as check shows a secret.
  std::string_view about = path.value_or(std::string_view());
  if (line.rule->takes_reference) {
    about = line.operands.front();
    if (auto valid = config_of(about).validate_format_only(); !valid) {
      return failure(err, command, shown_secret(about), "invalid " + to_string(valid.error()),
                     kExitNotThere);
    }
  }
  if (!path) {
    return run_command(Target{.line = line,
                              .about = about,
                              .store = *stores.platform_store,
                              .file = nullptr,
                              .path = {}},
                       input, out, err);
  }
  std::optional<std::string> reader;
  if (const auto& named = line.value(Option::kReader)) {
    reader = std::string(*named);
  }
  std::optional<SealKey> key;
  if (const auto& named = line.value(Option::kWithKey)) {
    key = parse_seal_key(*named);
  }
  auto file = stores.open_file(
      FileOptions{.path = std::string(*path), .reader = std::move(reader), .key = key});
  if (!file) {
    return failure(err, command, about, file.error(), kExitUnusable);
  }
  return run_command(
      Target{.line = line, .about = about, .store = **file, .file = file->get(), .path = *path},
      input, out, err);
}

int run_service_secret(std::span<const std::string> arguments, SecretSource& input,
                       std::ostream& out, std::ostream& err, ProvisioningStore& store) {
  return run_service_secret(
      arguments, input, out, err,
      CommandStores{.platform_store = &store, .open_file = {}, .takes_reader = false});
}

}  // namespace service::tools
