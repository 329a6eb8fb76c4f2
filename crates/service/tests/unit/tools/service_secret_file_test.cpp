// service-secret with --file, over a stand-in fallback file in memory: the command line's new
// usage errors with their exact texts, which store each command uses on a platform with and
// without its own store, and check, list, set and remove through the file.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_assertions.hpp"
#include "tools/secret_source.hpp"
#include "tools/service_secret.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::tools::CommandStores;
using service::tools::FileOptions;
using service::tools::FileStore;
using service::tools::ProvisioningStore;
using service::tools::run_service_secret;
using service::tools::service_secret_usage;
using service::tools::SetOutcome;
using service::tools::StreamSecretSource;

constexpr std::string_view kSecret = "gho_Q7vXzTk9wJ242";
const std::string kRef = "encfile:app/token";
const std::string kPath = "/srv/app/service.cred";

// Secrets in a map, refusing references with "bad" in them as a file's format would.
class MemoryStore final : public FileStore {
 public:
  std::map<std::string, std::string, std::less<>> secrets;
  std::optional<SecretStoreError> load_failure;
  std::optional<SecretStoreError> unprepared;  // what prepare_set answers
  std::optional<SecretStoreError> reseal_failure;

  std::expected<void, SecretStoreError> prepare_set(std::string_view reference) override {
    if (unprepared) {
      return std::unexpected(*unprepared);
    }
    return check_reference(reference);
  }

  std::expected<void, SecretStoreError> check_reference(std::string_view reference) const override {
    if (reference.contains("bad")) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::InvalidReference, "bad one"});
    }
    return {};
  }
  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    const auto found = secrets.find(reference);
    if (found == secrets.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "none"});
    }
    return found->second;
  }
  std::expected<SetOutcome, SecretStoreError> set(std::string_view reference,
                                                  std::string_view secret) override {
    const bool added = secrets.insert_or_assign(std::string(reference), std::string(secret)).second;
    return added ? SetOutcome::kAdded : SetOutcome::kReplaced;
  }
  std::expected<void, SecretStoreError> remove(std::string_view reference) override {
    if (secrets.erase(std::string(reference)) == 0) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "none"});
    }
    return {};
  }
  std::expected<std::vector<std::string>, SecretStoreError> list() const override {
    std::vector<std::string> references;
    references.reserve(secrets.size());
    for (const auto& [reference, secret] : secrets) {
      references.push_back(reference);
    }
    return references;
  }
  std::expected<std::size_t, SecretStoreError> load_into(
      EncryptedFallbackStore& store) const override {
    if (load_failure) {
      return std::unexpected(*load_failure);
    }
    for (const auto& [reference, secret] : secrets) {
      if (auto stored = store.set(reference, secret); !stored) {
        return std::unexpected(stored.error());
      }
    }
    return secrets.size();
  }
  std::expected<std::size_t, SecretStoreError> reseal() override {
    if (reseal_failure) {
      return std::unexpected(*reseal_failure);
    }
    return secrets.size();
  }
};

// The stand-in file, lent to the command by a factory that records what it was asked for.
struct Platform {
  MemoryStore file;
  MemoryStore platform_store;
  std::vector<FileOptions> opened;
  std::optional<std::string> open_failure;

  CommandStores stores(bool has_platform_store, bool takes_reader, bool takes_key = false) {
    return {.platform_store = has_platform_store ? &platform_store : nullptr,
            .open_file = [this](const FileOptions& options)
                -> std::expected<std::unique_ptr<FileStore>, std::string> {
              opened.push_back(options);
              if (open_failure) {
                return std::unexpected(*open_failure);
              }
              return std::make_unique<Lent>(file);
            },
            .takes_reader = takes_reader,
            .takes_key = takes_key};
  }

 private:
  // The file, borrowed for the command's run.
  class Lent final : public FileStore {
   public:
    explicit Lent(MemoryStore& store) : store_(store) {}
    std::expected<void, SecretStoreError> check_reference(std::string_view r) const override {
      return store_.check_reference(r);
    }
    std::expected<std::string, SecretStoreError> get(std::string_view r) const override {
      return store_.get(r);
    }
    std::expected<void, SecretStoreError> prepare_set(std::string_view r) override {
      return store_.prepare_set(r);
    }
    std::expected<SetOutcome, SecretStoreError> set(std::string_view r,
                                                    std::string_view s) override {
      return store_.set(r, s);
    }
    std::expected<void, SecretStoreError> remove(std::string_view r) override {
      return store_.remove(r);
    }
    std::expected<std::vector<std::string>, SecretStoreError> list() const override {
      return store_.list();
    }
    std::expected<std::size_t, SecretStoreError> load_into(
        EncryptedFallbackStore& s) const override {
      return store_.load_into(s);
    }
    std::expected<std::size_t, SecretStoreError> reseal() override { return store_.reseal(); }

   private:
    MemoryStore& store_;
  };
};

struct Outcome {  // NOLINT(bugprone-exception-escape): its moves are noexcept
  int status;
  std::string out;
  std::string err;
  bool input_read;
};

Outcome run(const std::vector<std::string>& arguments, const CommandStores& stores,
            const std::string& given = std::string(kSecret) + "\n") {
  std::istringstream in(given);
  StreamSecretSource input(in);
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_service_secret(arguments, input, out, err, stores);
  return {status, out.str(), err.str(), in.tellg() != 0};
}

TEST(ServiceSecretFile, BadUsageIsExactAndTouchesNothing) {
  struct Row {
    std::string_view label;
    bool platform_store;
    bool takes_reader;
    std::vector<std::string> arguments;
    std::string problem;
  };
  const std::string takes_one =
      " takes a reference and nothing else (set reads the secret from standard input)";
  const std::vector<Row> rows = {
      {"Linux: set without --file",
       false,
       false,
       {"set", kRef},
       "set needs --file PATH: there is no Credential Manager here"},
      {"Linux: check without --file",
       false,
       false,
       {"check", kRef},
       "check needs --file PATH: there is no Credential Manager here"},
      {"Linux: remove without --file",
       false,
       false,
       {"remove", kRef},
       "remove needs --file PATH: there is no Credential Manager here"},
      {"Linux: --reader",
       false,
       false,
       {"set", kRef, "--file", kPath, "--reader", "svc"},
       "--reader is accepted on Windows only"},
      {"list without --file", true, true, {"list"}, "list needs --file PATH"},
      {"list with a reference",
       false,
       false,
       {"list", kRef, "--file", kPath},
       "list takes --file PATH and nothing else"},
      {"--file without a path", false, false, {"set", kRef, "--file"}, "--file needs a path"},
      {"--file twice",
       false,
       false,
       {"set", kRef, "--file", kPath, "--file", kPath},
       "--file is given more than once"},
      {"--reader without an account",
       true,
       true,
       {"set", kRef, "--file", kPath, "--reader"},
       "--reader needs an account"},
      {"--reader twice",
       true,
       true,
       {"set", kRef, "--file", kPath, "--reader", "a", "--reader", "b"},
       "--reader is given more than once"},
      {"--reader with check, which only reads the file",
       true,
       true,
       {"check", kRef, "--file", kPath, "--reader", "svc"},
       "--reader is not an option of check"},
      {"--reader= with list, which only reads the file",
       true,
       true,
       {"list", "--file", kPath, "--reader=svc"},
       "--reader is not an option of list"},
      {"Windows: --reader without --file",
       true,
       true,
       {"set", kRef, "--reader", "svc"},
       "--reader needs --file PATH"},
      {"--file without a reference",
       false,
       false,
       {"remove", "--file", kPath},
       "remove needs a reference"},
      {"--file and two operands",
       false,
       false,
       {"set", kRef, "x", "--file", kPath},
       "set" + takes_one},
      {"--file with an empty path",
       false,
       false,
       {"set", kRef, "--file", ""},
       "--file needs a path, not an empty one"},
      {"--file= with an empty path",
       false,
       false,
       {"list", "--file="},
       "--file needs a path, not an empty one"},
      {"--file= twice",
       false,
       false,
       {"list", "--file=" + kPath, "--file", kPath},
       "--file is given more than once"},
      {"--reader= with an empty account",
       true,
       true,
       {"set", kRef, "--file", kPath, "--reader="},
       "--reader needs an account, not an empty one"},
      {"Linux: --reader=",
       false,
       false,
       {"set", kRef, "--file", kPath, "--reader=svc"},
       "--reader is accepted on Windows only"},
      {"--matches with set",
       false,
       false,
       {"set", kRef, "--file", kPath, "--matches"},
       "--matches is not an option of set"},
      {"--matches with list",
       false,
       false,
       {"list", "--file", kPath, "--matches"},
       "--matches is not an option of list"},
      {"--matches with a value",
       false,
       false,
       {"check", kRef, "--file", kPath, "--matches=yes"},
       "--matches takes no value"},
      {"--matches twice",
       false,
       false,
       {"check", kRef, "--file", kPath, "--matches", "--matches"},
       "--matches is given more than once"},
      {"an unknown option, not repeated",
       false,
       false,
       {"set", kRef, "--file", kPath, "--" + std::string(kSecret)},
       "set takes no such option"},
      {"an unknown command",
       false,
       false,
       {"show", kRef, "--file", kPath},
       "unknown command; the commands are set, check, remove and list"},
      // Stores that take no key, as Windows' DPAPI file: reseal is no command of theirs, though
      // it names --file, and the file store would otherwise be asked to reseal.
      {"Windows: reseal",
       true,
       true,
       {"reseal", "--file", kPath},
#ifdef _WIN32
       // A Windows build has no reseal command at all.
       "unknown command; the commands are set, check, remove and list"},
#else
       "--with-key and reseal are systemd-creds's, on Linux only"},
#endif
      {"Windows: --with-key",
       true,
       true,
       {"set", kRef, "--file", kPath, "--with-key=host"},
       "--with-key and reseal are systemd-creds's, on Linux only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Platform platform;
    const Outcome outcome =
        run(row.arguments, platform.stores(row.platform_store, row.takes_reader));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    // One line and the hint, which names the command when the line names one this build has.
    const std::string& first = row.arguments.front();
    const std::string hint = service::tools::command_usage(first).empty() ? "" : first + " ";
    EXPECT_EQ(outcome.err,
              "service-secret: " + row.problem + "\nTry 'service-secret " + hint + "--help'.\n");
    EXPECT_FALSE(outcome.input_read);
    EXPECT_TRUE(platform.opened.empty()) << "the file was opened";
  }

  const Outcome without_files =
      run({"set", kRef, "--file", kPath},
          CommandStores{.platform_store = nullptr, .open_file = {}, .takes_reader = false});
  EXPECT_EQ(without_files.status, 2);
  EXPECT_EQ(without_files.err,
            "service-secret: --file is not available on this platform\nTry 'service-secret set "
            "--help'.\n");
}

TEST(ServiceSecretFile, TheUsageSaysHowThisPlatformTakesTheFile) {
  const std::string usage(service_secret_usage());
#ifdef _WIN32
  const std::vector<std::string_view> lines = {"service-secret set <reference> [--file PATH",
                                               "(also --file=PATH)",
                                               "service-secret list --file PATH",
                                               "--reader ACCOUNT",
                                               "encrypted with DPAPI for this machine: any\n"
                                               "account on it could decrypt the file, so its ACL "
                                               "decides who reads it",
                                               "an existing file keeps its reader unless --reader "
                                               "names\nanother.\n"};
#else
  const std::vector<std::string_view> lines = {
      "usage: service-secret set <reference> --file PATH\n", "service-secret list --file PATH\n",
      "LoadCredentialEncrypted=", "every command needs --file", "(also --file=PATH)"};
#endif
  for (const auto line : lines) {
    EXPECT_TRUE(usage.contains(line)) << "the usage lacks: " << line;
  }
}

TEST(ServiceSecretFile, EachCommandUsesTheFileItNames) {
  Platform platform;
  const auto stores = platform.stores(true, true);
  Outcome outcome = run({"set", kRef, "--file", kPath, "--reader", "svc"}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + ": stored (added)\n");
  ASSERT_EQ(platform.opened.size(), 1U);
  EXPECT_EQ(platform.opened[0].path, kPath);
  EXPECT_EQ(platform.opened[0].reader, "svc");
  EXPECT_TRUE(platform.platform_store.secrets.empty()) << "set --file wrote the platform's store";
  ASSERT_TRUE(platform.file.secrets.contains(kRef));
  CASE_EXPECT_SECRET_EQ(platform.file.secrets.at(kRef), kSecret);

  outcome = run({"--file", kPath, "list"}, stores);
  EXPECT_EQ(outcome.status, 2) << "the command comes first";
  outcome = run({"list", "--file=" + kPath}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + "\n");
  EXPECT_EQ(platform.opened.back().path, kPath);
  EXPECT_FALSE(platform.opened.back().reader.has_value());

  // check resolves as a service would: the file's secrets in the fallback store.
  outcome = run({"check", kRef, "--file", kPath}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + ": ***REDACTED***\n");
  EXPECT_EQ(outcome.err, "");
  outcome = run({"check", kRef, "--file", kPath, "--matches"}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + ": matches\n");
  EXPECT_TRUE(outcome.input_read);
  outcome = run({"set", kRef, "--file=" + kPath}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + ": stored (replaced)\n");

  outcome = run({"remove", "--file", kPath, kRef}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, kRef + ": removed\n");
  outcome = run({"check", kRef, "--file", kPath}, stores);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "service-secret: check failed for " + kRef + ": " + kPath +
                             " holds no secret for " + kRef +
                             "; store one with: service-secret "
                             "set " +
                             kRef + " --file " + kPath + " [missing]\n");
  EXPECT_FALSE(outcome.input_read);
  outcome = run({"check", kRef, "--file", kPath, "--matches"}, stores);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(outcome.input_read) << "a candidate was read for nothing";

  // Without --file, the platform's store.
  outcome = run({"set", "wincred:app/token"}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(platform.platform_store.secrets.contains("wincred:app/token"));
  EXPECT_FALSE(platform.file.secrets.contains("wincred:app/token"));
}

// Both commands that write the file anew hand the file the reader --reader names, or none, and
// the file then keeps the reader it has.
TEST(ServiceSecretFile, TheReaderGoesWithEachCommandThatWritesTheFile) {
  struct Row {
    std::string_view label;
    std::vector<std::string> arguments;
    std::string out;
    std::optional<std::string> reader;
  };
  const std::string added = kRef + ": stored (added)\n";
  const std::string removed = kRef + ": removed\n";
  const std::vector<Row> rows = {
      {"set", {"set", kRef, "--file", kPath, "--reader", "svc"}, added, "svc"},
      {"set, --reader=",
       {"set", kRef, "--reader=NT SERVICE\\my-app", "--file", kPath},
       added,
       "NT SERVICE\\my-app"},
      {"set without --reader", {"set", kRef, "--file", kPath}, added, std::nullopt},
      {"remove", {"remove", kRef, "--file", kPath, "--reader", "svc"}, removed, "svc"},
      {"remove, --reader first",
       {"remove", "--reader", "S-1-5-19", kRef, "--file=" + kPath},
       removed,
       "S-1-5-19"},
      {"remove without --reader", {"remove", kRef, "--file", kPath}, removed, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Platform platform;
    if (row.arguments.front() == "remove") {
      platform.file.secrets[kRef] = std::string(kSecret);
    }
    const Outcome outcome = run(row.arguments, platform.stores(true, true));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, row.out);
    ASSERT_EQ(platform.opened.size(), 1U);
    EXPECT_EQ(platform.opened[0].path, kPath);
    EXPECT_EQ(platform.opened[0].reader, row.reader);
  }
}

TEST(ServiceSecretFile, FailuresOfTheFileAreExact) {
  struct Row {
    std::string_view label;
    std::vector<std::string> arguments;
    std::optional<std::string> open_failure;
    std::optional<SecretStoreError> load_failure;
    std::optional<SecretStoreError> unprepared;
    int status;
    std::string err;
    bool reads_input;
  };
  const SecretStoreError no_file{SecretStoreErrorKind::Missing, "no fallback file at " + kPath};
  const SecretStoreError tampered{SecretStoreErrorKind::BackendUnavailable,
                                  kPath + " is tampered with; restore it from a backup"};
  const std::vector<Row> rows = {
      {"a reference the file refuses, before the input",
       {"set", "encfile:bad", "--file", kPath},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       1,
       "service-secret: set failed for encfile:bad: bad one [invalid_reference]\n",
       false},
      {"a reference that fails the format check, redacted, before the file is opened",
       {"set", std::string(kSecret), "--file", kPath},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       1,
       "service-secret: set failed for ***REDACTED***: invalid secret_ref: secret_ref must start "
       "with wincred: or encfile:\n",
       false},
      {"a file that cannot be opened",
       {"set", kRef, "--file", kPath},
       "no such account",
       std::nullopt,
       std::nullopt,
       3,
       "service-secret: set failed for " + kRef + ": no such account\n",
       false},
      {"a list of a file that cannot be opened",
       {"list", "--file", kPath},
       "no such account",
       std::nullopt,
       std::nullopt,
       3,
       "service-secret: list failed for " + kPath + ": no such account\n",
       false},
      {"a path with a line end and an escape sequence, shown escaped, in the store's words too",
       {"list", "--file", "/srv/app\n\x1b[1m.cred"},
       "cannot open /srv/app\n\x1b[1m.cred",
       std::nullopt,
       std::nullopt,
       3,
       "service-secret: list failed for /srv/app\\n\\x1b[1m.cred: cannot open "
       "/srv/app\\n\\x1b[1m.cred\n",
       false},
      {"a file that cannot be loaded",
       {"check", kRef, "--file", kPath},
       std::nullopt,
       tampered,
       std::nullopt,
       3,
       "service-secret: check failed for " + kRef + ": " + tampered.message +
           " [backend_unavailable]\n",
       false},
      {"a file that cannot be loaded, --matches: nothing read",
       {"check", kRef, "--file", kPath, "--matches"},
       std::nullopt,
       tampered,
       std::nullopt,
       3,
       "service-secret: check failed for " + kRef + ": " + tampered.message +
           " [backend_unavailable]\n",
       false},
      {"no file to check, named, and how to make it",
       {"check", kRef, "--file", kPath},
       std::nullopt,
       no_file,
       std::nullopt,
       1,
       "service-secret: check failed for " + kRef + ": no fallback file at " + kPath +
           "; make it with: service-secret set " + kRef + " --file " + kPath + " [missing]\n",
       false},
      {"a file not ready for a set: refused before the input",
       {"set", kRef, "--file", kPath},
       std::nullopt,
       std::nullopt,
       tampered,
       3,
       "service-secret: set failed for " + kRef + ": " + tampered.message +
           " [backend_unavailable]\n",
       false},
      {"a file whose folder cannot be written: refused before the input",
       {"set", kRef, "--file", kPath},
       std::nullopt,
       std::nullopt,
       SecretStoreError{SecretStoreErrorKind::WriteFailed, "/srv/app cannot be written"},
       3,
       "service-secret: set failed for " + kRef + ": /srv/app cannot be written [write_failed]\n",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Platform platform;
    platform.open_failure = row.open_failure;
    platform.file.load_failure = row.load_failure;
    platform.file.unprepared = row.unprepared;
    const Outcome outcome = run(row.arguments, platform.stores(false, false));
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(outcome.input_read, row.reads_input);
    EXPECT_TRUE(platform.file.secrets.empty());
  }
}

// What check says of kRef when the file at `path` holds no secret for it.
std::string no_secret_in(const std::string& path) {
  return "service-secret: check failed for " + kRef + ": " + path + " holds no secret for " + kRef +
         "; store one with: service-secret set " + kRef + " --file " + path + " [missing]\n";
}

// A path without a folder is the file of that name in the current folder: it reaches the file
// store as it was typed, and the advice names it so.
TEST(ServiceSecretFile, APathWithoutAFolderIsTakenAsTyped) {
  Platform platform;
  const auto stores = platform.stores(false, false);
  for (const std::string path : {"service.cred", "-service.cred", "a=b.cred"}) {
    SCOPED_TRACE(path);
    const Outcome missing = run({"check", kRef, "--file", path}, stores);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, no_secret_in(path));
    ASSERT_FALSE(platform.opened.empty());
    EXPECT_EQ(platform.opened.back().path, path);
    static_cast<void>(run({"list", "--file=" + path}, stores));
    EXPECT_EQ(platform.opened.back().path, path) << "--file=" << path;
  }
}

// The file's references as list prints them, and a path in check's advice: each on one line,
// whatever it holds, with its control characters and bytes that are not UTF-8 escaped.
TEST(ServiceSecretFile, ListAndAdviceShowControlCharactersEscaped) {
  Platform platform;
  platform.file.secrets["encfile:a\x1b]0;owned\x07"] = std::string(kSecret);
  platform.file.secrets["encfile:b\xff"] = std::string(kSecret);
  platform.file.secrets["encfile:plain"] = std::string(kSecret);
  const auto stores = platform.stores(false, false);
  const Outcome listed = run({"list", "--file", kPath}, stores);
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "encfile:a\\x1b]0;owned\\x07\nencfile:b\\xff\nencfile:plain\n");
  EXPECT_EQ(listed.err, "");

  const std::string path = "/srv/app\t1/\rservice.cred";
  const Outcome missing = run({"check", "encfile:other", "--file", path}, stores);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "service-secret: check failed for encfile:other: /srv/app\\t1/\\rservice.cred holds no "
            "secret for encfile:other; store one with: service-secret set encfile:other --file "
            "/srv/app\\t1/\\rservice.cred [missing]\n");
}

// Each form of empty input, given to set and to check --matches, with the file and with the
// platform's store: refused (exit 1) in words, nothing written, and the stored secret kept.
TEST(ServiceSecretFile, AnEmptySecretOrCandidateIsRefusedByEitherStore) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string none =
      "the secret is empty: standard input holds nothing; give the secret as one line";
  struct Row {
    std::string_view label;
    std::string input;
    bool is_line;  // an empty line, not no input at all
  };
  const std::vector<Row> rows = {
      {"nothing", "", false},
      {"LF", "\n", true},
      {"CRLF", "\r\n", true},
      {"a byte order mark", bom, false},
      {"the mark and LF", bom + "\n", true},
      {"the mark and CRLF", bom + "\r\n", true},
  };
  for (const Row& row : rows) {
    for (const bool with_file : {true, false}) {
      SCOPED_TRACE(std::string(row.label) + (with_file ? ", --file" : ", the platform's store"));
      Platform platform;
      MemoryStore& store = with_file ? platform.file : platform.platform_store;
      store.secrets[kRef] = std::string(kSecret);
      const auto stores = platform.stores(true, false);
      std::vector<std::string> set = {"set", kRef};
      std::vector<std::string> matches = {"check", kRef, "--matches"};
      if (with_file) {
        for (auto* arguments : {&set, &matches}) {
          arguments->insert(arguments->end(), {"--file", kPath});
        }
      }
      Outcome outcome = run(set, stores, row.input);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err,
                "service-secret: set failed for " + kRef + ": " +
                    (row.is_line ? "the secret is empty; nothing was stored, and whatever the "
                                   "reference held stays: give the secret as one line of "
                                   "standard input"
                                 : none) +
                    "\n");
      ASSERT_EQ(store.secrets.size(), 1U);
      CASE_EXPECT_SECRET_EQ(store.secrets.at(kRef), kSecret);

      outcome = run(matches, stores, row.input);
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.out, "") << "an empty candidate is not compared";
      EXPECT_EQ(outcome.err,
                "service-secret: check failed for " + kRef + ": " +
                    (row.is_line ? "the candidate is empty; give the secret to compare as one "
                                   "line of standard input"
                                 : none) +
                    "\n");
      CASE_EXPECT_SECRET_EQ(store.secrets.at(kRef), kSecret);
    }
  }
}

#ifndef _WIN32
// reseal names its file on the line it prints and on the one it fails with: a path with control
// characters and a byte that is not UTF-8 is shown escaped on both, as the store's words are.
// (reseal is systemd-creds's: a Windows build has no such command.)
TEST(ServiceSecretFile, ResealShowsItsPathEscaped) {
  Platform platform;
  platform.file.secrets[kRef] = std::string(kSecret);
  const auto stores = platform.stores(false, false, true);
  const std::string path = "/srv/app\t1/\x1b[2Jservice\xff.cred";
  const std::string shown = "/srv/app\\t1/\\x1b[2Jservice\\xff.cred";
  Outcome outcome = run({"reseal", "--file", path}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, shown + ": sealed again, 1 entry\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_FALSE(outcome.input_read);
  platform.file.secrets["encfile:other"] = std::string(kSecret);
  outcome = run({"reseal", "--file=" + path}, stores);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, shown + ": sealed again, 2 entries\n");

  platform.file.reseal_failure =
      SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "cannot decrypt " + path};
  outcome = run({"reseal", "--file", path}, stores);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "service-secret: reseal failed for " + shown + ": cannot decrypt " +
                             shown + " [backend_unavailable]\n");
  EXPECT_EQ(platform.file.secrets.size(), 2U);
}
#endif

}  // namespace
