// The service-secret command over a store in memory: every command, its exit status and output,
// and the secret's absence from that output.

#include "tools/service_secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <ios>
#include <istream>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "case_assertions.hpp"
#include "set_outcome_cases.hpp"
#include "text/utf8.hpp"
#include "text_checks.hpp"
#include "tools/secret_buffer.hpp"
#include "tools/secret_source.hpp"

namespace {

using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::tests::holds_piece_of;
using service::tools::kMaxSecretBytes;
using service::tools::ProvisioningAdapter;
using service::tools::ProvisioningStore;
using service::tools::run_service_secret;
using service::tools::SecretBuffer;
using service::tools::SecretSource;
using service::tools::service_secret_usage;
using service::tools::SetOutcome;
using service::tools::StreamSecretSource;

constexpr std::string_view kReference = "wincred:app/token";
constexpr std::string_view kSecret = "gho_Q7vXzTk9wJ242";
constexpr std::string_view kOtherSecret = "xoxb-93NfLr2Hq";

// The Windows-side store's rules in memory: "wincred:" references with a target only, Missing
// when absent. `failing` makes every call fail with that kind, as an unusable store would; it
// still judges references, as an unreachable Credential Manager does.
class FakeStore final : public ProvisioningStore {
 public:
  std::map<std::string, std::string, std::less<>> secrets;
  std::optional<SecretStoreErrorKind> failing;
  // What prepare_set answers; nothing: it accepts.
  std::optional<SecretStoreError> unprepared;
  int prepares = 0;

  std::expected<void, SecretStoreError> prepare_set(std::string_view reference) override {
    ++prepares;
    if (unprepared) {
      return std::unexpected(*unprepared);
    }
    return check_reference(reference);
  }

  std::expected<void, SecretStoreError> check_reference(std::string_view reference) const override {
    if (auto refused = bad_reference(reference)) {
      return std::unexpected(*refused);
    }
    return {};
  }

  std::expected<std::string, SecretStoreError> get(std::string_view reference) const override {
    if (auto refused = refusal(reference)) {
      return std::unexpected(*refused);
    }
    const auto found = secrets.find(reference);
    if (found == secrets.end()) {
      return std::unexpected(missing(reference));
    }
    return found->second;
  }

  std::expected<SetOutcome, SecretStoreError> set(std::string_view reference,
                                                  std::string_view secret) override {
    if (auto refused = refusal(reference)) {
      return std::unexpected(*refused);
    }
    const bool added = secrets.insert_or_assign(std::string(reference), std::string(secret)).second;
    return added ? SetOutcome::kAdded : SetOutcome::kReplaced;
  }

  std::expected<void, SecretStoreError> remove(std::string_view reference) override {
    if (auto refused = refusal(reference)) {
      return std::unexpected(*refused);
    }
    const auto found = secrets.find(reference);
    if (found == secrets.end()) {
      return std::unexpected(missing(reference));
    }
    secrets.erase(found);
    return {};
  }

 private:
  static SecretStoreError missing(std::string_view reference) {
    return {SecretStoreErrorKind::Missing, "not found: " + std::string(reference)};
  }

  static std::optional<SecretStoreError> bad_reference(std::string_view reference) {
    if (!reference.starts_with("wincred:")) {
      return SecretStoreError{SecretStoreErrorKind::InvalidReference,
                              "not a wincred: reference: " + std::string(reference)};
    }
    if (reference == "wincred:") {
      return SecretStoreError{SecretStoreErrorKind::InvalidReference,
                              "empty target name in " + std::string(reference)};
    }
    return std::nullopt;
  }

  std::optional<SecretStoreError> refusal(std::string_view reference) const {
    if (auto refused = bad_reference(reference)) {
      return refused;
    }
    if (failing) {
      return SecretStoreError{*failing, "store failure for " + std::string(reference)};
    }
    return std::nullopt;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& arguments, SecretSource& input, FakeStore& store) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_service_secret(arguments, input, out, err, store);
  return {status, out.str(), err.str()};
}

// `output` as a failure report may show it: in full, unless it holds a piece of a secret.
std::string shown(std::string_view output) {
  if (holds_piece_of(output, kSecret) || holds_piece_of(output, kOtherSecret)) {
    return "<output holding a piece of a secret, not shown>";
  }
  return std::string(output);
}

struct Row {
  std::string_view label;
  std::vector<std::string> arguments;
  std::string input;   // standard input
  bool stored_before;  // the store holds kSecret under kReference before the run
  std::optional<SecretStoreErrorKind> failing;
  int status;
  std::string_view out;                     // stdout, exactly
  std::vector<std::string_view> err_holds;  // pieces of stderr; none means stderr is empty
  bool reads_input;
  std::optional<std::string_view> stored_after;  // under kReference after the run
};

const std::string kRef(kReference);
const std::string kLine = std::string(kSecret) + "\n";
const std::string kLongest(kMaxSecretBytes, 'k');
constexpr std::string_view kUsageStart = "usage: service-secret set <reference>";
constexpr std::string_view kHint = "\nTry 'service-secret --help'.\n";

const std::string kSetUsage = service::tools::command_usage("set");

const std::vector<Row> kRows = {
    // Usage and bad usage: the usage on stdout for --help, on stderr with the problem otherwise;
    // nothing read and nothing stored.
    {"--help", {"--help"}, kLine, false, {}, 0, service_secret_usage(), {}, false, {}},
    {"--help among other arguments: the command's usage",
     {"set", kRef, "--help"},
     kLine,
     false,
     {},
     0,
     kSetUsage,
     {},
     false,
     {}},
    {"no command", {}, kLine, false, {}, 2, "", {"no command given\n", kHint}, false, {}},
    {"unknown command, not repeated",
     {std::string(kSecret)},
     kLine,
     false,
     {},
     2,
     "",
     {"unknown command; the commands are set, check, remove and list\n", kHint},
     false,
     {}},
    {"set without a reference",
     {"set"},
     kLine,
     false,
     {},
     2,
     "",
     {"set needs a reference\n", "\nTry 'service-secret set --help'.\n"},
     false,
     {}},
    {"check without a reference",
     {"check"},
     kLine,
     true,
     {},
     2,
     "",
     {"check needs a reference\n", "\nTry 'service-secret check --help'.\n"},
     false,
     kSecret},
    {"remove without a reference",
     {"remove"},
     kLine,
     true,
     {},
     2,
     "",
     {"remove needs a reference\n", "\nTry 'service-secret remove --help'.\n"},
     false,
     kSecret},
    {"set with the secret as an extra argument",
     {"set", kRef, std::string(kOtherSecret)},
     kLine,
     false,
     {},
     2,
     "",
     {"set takes a reference and nothing else", "\nTry 'service-secret set --help'.\n"},
     false,
     {}},
    {"check with an extra argument",
     {"check", kRef, "now"},
     kLine,
     true,
     {},
     2,
     "",
     {"check takes a reference and nothing else", "\nTry 'service-secret check --help'.\n"},
     false,
     kSecret},
    {"remove with an extra argument",
     {"remove", kRef, kRef},
     kLine,
     true,
     {},
     2,
     "",
     {"remove takes a reference and nothing else", "\nTry 'service-secret remove --help'.\n"},
     false,
     kSecret},

    // set: one line of input, without its line end.
    {"set, the longest secret with CRLF",
     {"set", kRef},
     kLongest + "\r\n",
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     kLongest},
    {"set, one byte past the longest",
     {"set", kRef},
     kLongest + "a\n",
     false,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is longer than 4096 bytes"},
     true,
     {}},
    {"set, LF",
     {"set", kRef},
     kLine,
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     kSecret},
    {"set, CRLF",
     {"set", kRef},
     std::string(kSecret) + "\r\n",
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     kSecret},
    {"set, no line end",
     {"set", kRef},
     std::string(kSecret),
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     kSecret},
    {"set keeps a CR inside the line",
     {"set", kRef},
     "ab\rcd\r\n",
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     "ab\rcd"},
    {"set, a line of only CRLF is an empty secret, refused",
     {"set", kRef},
     "\r\n",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty; nothing was stored"},
     true,
     kSecret},
    {"set, an empty line is an empty secret, refused",
     {"set", kRef},
     "\n",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty; nothing was stored"},
     true,
     kSecret},
    {"set replaces the secret",
     {"set", kRef},
     std::string(kOtherSecret) + "\n",
     true,
     {},
     0,
     "wincred:app/token: stored (replaced)\n",
     {},
     true,
     kOtherSecret},
    {"set, empty input",
     {"set", kRef},
     "",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty"},
     true,
     kSecret},
    {"set, two lines",
     {"set", kRef},
     kLine + "more\n",
     false,
     {},
     1,
     "",
     {"set failed for wincred:app/token: standard input holds more than one line"},
     true,
     {}},
    {"set, a reference the loader refuses, before reading, redacted",
     {"set", "app/token"},
     kLine,
     false,
     {},
     1,
     "",
     {"set failed for ***REDACTED***: invalid secret_ref: secret_ref must start with wincred: or "
      "encfile:"},
     false,
     {}},
    {"set, the secret in the reference's place, redacted",
     {"set", std::string(kSecret)},
     kLine,
     false,
     {},
     1,
     "",
     {"set failed for ***REDACTED***: invalid secret_ref"},
     false,
     {}},
    {"set, a reference the store refuses, before reading",
     {"set", "encfile:app/token"},
     kLine,
     false,
     {},
     1,
     "",
     {"set failed for encfile:app/token: not a wincred: reference: encfile:app/token "
      "[invalid_reference]\n"},
     false,
     {}},
    {"set, an empty target, before reading",
     {"set", "wincred:"},
     kLine,
     false,
     {},
     1,
     "",
     {"set failed for wincred:: empty target name in wincred: [invalid_reference]\n"},
     false,
     {}},
    {"set, a reference the store refuses while it fails",
     {"set", "encfile:app/token"},
     kLine,
     true,
     SecretStoreErrorKind::WriteFailed,
     1,
     "",
     {"set failed for encfile:app/token: not a wincred: reference", "[invalid_reference]\n"},
     false,
     kSecret},
    {"set, a byte order mark and LF only is an empty secret, refused",
     {"set", kRef},
     "\xEF\xBB\xBF\n",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty; nothing was stored"},
     true,
     kSecret},
    {"set, an empty line where nothing was stored: nothing is added",
     {"set", kRef},
     "\n",
     false,
     {},
     1,
     "",
     {"the secret is empty"},
     true,
     {}},
    {"set, a byte order mark before the secret",
     {"set", kRef},
     "\xEF\xBB\xBF" + kLine,
     false,
     {},
     0,
     "wincred:app/token: stored (added)\n",
     {},
     true,
     kSecret},
    {"set, a byte order mark and CRLF only is an empty secret, refused",
     {"set", kRef},
     "\xEF\xBB\xBF\r\n",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty; nothing was stored"},
     true,
     kSecret},
    {"set, only a byte order mark is empty input",
     {"set", kRef},
     "\xEF\xBB\xBF",
     true,
     {},
     1,
     "",
     {"set failed for wincred:app/token: the secret is empty"},
     true,
     kSecret},
    {"set, the store fails",
     {"set", kRef},
     kLine,
     false,
     SecretStoreErrorKind::WriteFailed,
     3,
     "",
     {"set failed for wincred:app/token: store failure for wincred:app/token [write_failed]\n"},
     true,
     {}},

    // check: as the loader resolves it, redacted.
    {"check",
     {"check", kRef},
     kLine,
     true,
     {},
     0,
     "wincred:app/token: ***REDACTED***\n",
     {},
     false,
     kSecret},
    {"check, missing",
     {"check", kRef},
     kLine,
     false,
     {},
     1,
     "",
     {"check failed for wincred:app/token: not found: wincred:app/token; store it with: "
      "service-secret set wincred:app/token [missing]\n"},
     false,
     {}},
    {"check, a reference the loader refuses",
     {"check", " wincred:app/token"},
     kLine,
     false,
     {},
     1,
     "",
     {"check failed for ***REDACTED***: invalid secret_ref: secret_ref must start with "
      "wincred: or encfile:"},
     false,
     {}},
    {"check, a reference the store refuses",
     {"check", "encfile:app/token"},
     kLine,
     false,
     {},
     1,
     "",
     {"check failed for encfile:app/token: not a wincred: reference: encfile:app/token "
      "[invalid_reference]\n"},
     false,
     {}},
    {"check, an empty target",
     {"check", "wincred:"},
     kLine,
     false,
     {},
     1,
     "",
     {"check failed for wincred:: empty target name in wincred: [invalid_reference]\n"},
     false,
     {}},
    {"check, the store unavailable",
     {"check", kRef},
     kLine,
     true,
     SecretStoreErrorKind::BackendUnavailable,
     3,
     "",
     {"check failed for wincred:app/token: store failure for wincred:app/token; a service would "
      "use its fallback store",
      "[backend_unavailable]\n"},
     false,
     kSecret},

    // remove.
    {"remove", {"remove", kRef}, kLine, true, {}, 0, "wincred:app/token: removed\n", {}, false, {}},
    {"remove, missing",
     {"remove", kRef},
     kLine,
     false,
     {},
     1,
     "",
     {"remove failed for wincred:app/token: not found: wincred:app/token; nothing was removed "
      "[missing]\n"},
     false,
     {}},
    {"remove, a reference the loader refuses, redacted",
     {"remove", "\twincred:app/token"},
     kLine,
     true,
     {},
     1,
     "",
     {"remove failed for ***REDACTED***: invalid secret_ref: secret_ref must start with wincred: "
      "or "
      "encfile:"},
     false,
     kSecret},
    {"remove, a blank reference, redacted",
     {"remove", " "},
     kLine,
     true,
     {},
     1,
     "",
     {"remove failed for ***REDACTED***: invalid secret_ref: secret_ref is required"},
     false,
     kSecret},
    {"remove, a reference the store refuses",
     {"remove", "encfile:app/token"},
     kLine,
     true,
     {},
     1,
     "",
     {"remove failed for encfile:app/token: not a wincred: reference: encfile:app/token "
      "[invalid_reference]\n"},
     false,
     kSecret},
    {"remove, the store fails",
     {"remove", kRef},
     kLine,
     true,
     SecretStoreErrorKind::WriteFailed,
     3,
     "",
     {"remove failed for wincred:app/token: store failure", "[write_failed]\n"},
     false,
     kSecret},
};

// Runs one row of the table and checks everything it promises.
void check_row(const Row& row) {
  FakeStore store;
  if (row.stored_before) {
    store.secrets.emplace(kReference, kSecret);
  }
  store.failing = row.failing;
  std::istringstream in(row.input);
  StreamSecretSource input(in);

  const Outcome outcome = run(row.arguments, input, store);

  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(shown(outcome.out), row.out);
  if (row.err_holds.empty()) {
    EXPECT_EQ(shown(outcome.err), "");
  }
  for (const std::string_view piece : row.err_holds) {
    EXPECT_TRUE(shown(outcome.err).contains(piece)) << "stderr lacks: " << piece;
  }
  // A failure is one line; bad usage adds the hint to see --help, never the whole usage.
  if (row.status != 0) {
    EXPECT_EQ(std::ranges::count(outcome.err, '\n'), row.status == 2 ? 2 : 1) << shown(outcome.err);
    EXPECT_FALSE(outcome.err.contains(kUsageStart)) << "the whole usage on a mistake";
  }
  for (const std::string_view secret : {kSecret, kOtherSecret}) {
    EXPECT_FALSE(holds_piece_of(outcome.out, secret)) << "stdout holds a piece of a secret";
    EXPECT_FALSE(holds_piece_of(outcome.err, secret)) << "stderr holds a piece of a secret";
  }
  EXPECT_EQ(in.tellg() != 0, row.reads_input) << "reads input";

  store.failing.reset();
  const auto stored = store.secrets.find(kReference);
  ASSERT_EQ(stored != store.secrets.end(), row.stored_after.has_value()) << "holds a secret";
  if (row.stored_after) {
    CASE_EXPECT_SECRET_EQ(stored->second, *row.stored_after);
  }
  EXPECT_EQ(store.secrets.size(), row.stored_after ? 1U : 0U) << "nothing else is stored";
}

TEST(ServiceSecret, CommandTable) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    check_row(row);
  }
}

// Whole texts, where the table above looks for pieces: what a script or a person reads.
TEST(ServiceSecret, MessagesAreExact) {
  const std::string usage(service_secret_usage());
  for (const std::string_view line :
       {"usage: service-secret set <reference>", "service-secret check <reference>",
        "service-secret remove <reference>", "service-secret --help",
        "A reference is wincred:<target>", "never taken from the command line", "do not echo it.",
        "at most 4096 bytes", "  --matches ", "  --version ", "  --help ", "  --file PATH ",
        "Exit status:\n  0  done", "\n  1  the reference is not there", "\n  2  bad usage\n",
        "\n  3  the file or the store cannot be used\n"}) {
    EXPECT_TRUE(usage.contains(line)) << "the usage lacks: " << line;
  }
  struct MessageRow {
    std::string_view label;
    std::vector<std::string> arguments;
    std::string err;
  };
  const MessageRow rows[] = {
      {"no command", {}, "service-secret: no command given\nTry 'service-secret --help'.\n"},
      {"an extra argument",
       {"set", kRef, "x"},
       "service-secret: set takes a reference and nothing else (set reads the secret from "
       "standard input)\nTry 'service-secret set --help'.\n"},
      {"an option no command has, not repeated",
       {"check", kRef, "--secret=" + std::string(kSecret)},
       "service-secret: check takes no such option\nTry 'service-secret check --help'.\n"},
      {"a reference the loader refuses, redacted",
       {"check", "app/token"},
       "service-secret: check failed for ***REDACTED***: invalid secret_ref: secret_ref must start "
       "with "
       "wincred: or encfile:\n"},
      {"a short reference the loader refuses, redacted",
       {"set", "x"},
       "service-secret: set failed for ***REDACTED***: invalid secret_ref: secret_ref must start "
       "with wincred: or encfile:\n"},
      {"a reference the store refuses",
       {"set", "encfile:app/token"},
       "service-secret: set failed for encfile:app/token: not a wincred: reference: "
       "encfile:app/token [invalid_reference]\n"},
      {"a missing secret to check",
       {"check", kRef},
       "service-secret: check failed for wincred:app/token: not found: wincred:app/token; store "
       "it with: service-secret set wincred:app/token [missing]\n"},
      {"a long reference the loader refuses, its ends shown",
       {"check", "app/token/for-the-service-x"},
       "service-secret: check failed for app***e-x: invalid secret_ref: secret_ref must start with "
       "wincred: or encfile:\n"},
      {"a missing secret",
       {"remove", kRef},
       "service-secret: remove failed for wincred:app/token: not found: wincred:app/token; "
       "nothing was removed [missing]\n"},
      {"an empty secret",
       {"set", kRef},
       "service-secret: set failed for wincred:app/token: the secret is empty; nothing was "
       "stored, and whatever the reference held stays: give the secret as one line of standard "
       "input\n"},
  };
  for (const MessageRow& row : rows) {
    SCOPED_TRACE(row.label);
    FakeStore store;
    std::istringstream in(row.label == "an empty secret" ? "\n" : kLine);
    StreamSecretSource input(in);
    const Outcome outcome = run(row.arguments, input, store);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(shown(outcome.err), row.err);
  }
}

TEST(ServiceSecret, ACommandLineThatIsNotUnicodeIsBadUsage) {
  std::ostringstream err;
  EXPECT_EQ(service::tools::refuse_command_line(err), 2);
  EXPECT_EQ(err.str(),
            "service-secret: the command line is not valid Unicode text\nTry 'service-secret "
            "--help'.\n");
}

// A store shaped as WindowsCredentialStore is, not derived from ProvisioningStore, that records
// each call with its reference (and secret, for set).
class RecordingStore {
 public:
  mutable std::vector<std::string> calls;
  std::map<std::string, std::string, std::less<>> secrets;

  std::expected<std::string, SecretStoreError> get(std::string_view reference) const {
    calls.push_back("get " + std::string(reference));
    const auto found = secrets.find(reference);
    if (found == secrets.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "none"});
    }
    return found->second;
  }
  std::expected<void, SecretStoreError> set(std::string_view reference, std::string_view secret) {
    calls.push_back("set " + std::string(reference) + " " + std::string(secret));
    secrets.insert_or_assign(std::string(reference), std::string(secret));
    return {};
  }
  std::expected<void, SecretStoreError> remove(std::string_view reference) {
    calls.push_back("remove " + std::string(reference));
    const auto found = secrets.find(reference);
    if (found == secrets.end()) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "none"});
    }
    secrets.erase(found);
    return {};
  }
};

// The same with a check of its own, which refuses "bad:" references.
class CheckingStore : public RecordingStore {
 public:
  std::expected<void, SecretStoreError> check_reference(std::string_view reference) const {
    calls.push_back("check " + std::string(reference));
    if (reference.starts_with("wincred:bad")) {
      return std::unexpected(SecretStoreError{SecretStoreErrorKind::InvalidReference, "bad"});
    }
    return {};
  }
};

// Each call goes to the store's own, with its arguments, once; its answer comes back as it is.
// The secrets here are stand-ins that are no one's.
TEST(ProvisioningAdapter, ForwardsEachCallToItsOwn) {
  RecordingStore recording;
  ProvisioningAdapter<RecordingStore> plain(recording);
  EXPECT_TRUE(plain.check_reference("anything").has_value()) << "no check of its own: accepts";
  const auto added = plain.set("wincred:a", "one");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, SetOutcome::kAdded);
  const auto got = plain.get("wincred:a");
  ASSERT_TRUE(got.has_value());
  CASE_EXPECT_SECRET_EQ(*got, "one");
  EXPECT_EQ(plain.get("wincred:b").error(),
            (SecretStoreError{SecretStoreErrorKind::Missing, "none"}));
  ASSERT_TRUE(plain.remove("wincred:a").has_value());
  EXPECT_EQ(plain.remove("wincred:a").error().kind, SecretStoreErrorKind::Missing);
  // A set that says nothing of what it overwrote is preceded by a get that tells.
  EXPECT_EQ(recording.calls,
            (std::vector<std::string>{"get wincred:a", "set wincred:a one", "get wincred:a",
                                      "get wincred:b", "remove wincred:a", "remove wincred:a"}));
  EXPECT_TRUE(recording.secrets.empty()) << "remove removes, it stores nothing";

  CheckingStore checking;
  ProvisioningAdapter<CheckingStore> checked(checking);
  EXPECT_TRUE(checked.check_reference("wincred:a").has_value());
  EXPECT_EQ(checked.check_reference("wincred:bad").error(),
            (SecretStoreError{SecretStoreErrorKind::InvalidReference, "bad"}));
  EXPECT_EQ(checking.calls, (std::vector<std::string>{"check wincred:a", "check wincred:bad"}));
}

// The command through the adapter, as the executable runs it: the calls each command makes.
TEST(ProvisioningAdapter, CommandsMakeTheirCallsOnly) {
  struct CallRow {
    std::string_view label;
    std::vector<std::string> arguments;
    std::vector<std::string> calls;
    int status;
  };
  const CallRow rows[] = {
      // check_reference, then prepare_set (the store has none of its own: check_reference
      // again), then the get that tells whether the set replaces, then the set.
      {"set",
       {"set", "wincred:a"},
       {"check wincred:a", "check wincred:a", "get wincred:a", "set wincred:a one"},
       0},
      {"check", {"check", "wincred:a"}, {"check wincred:a", "get wincred:a"}, 0},
      {"remove", {"remove", "wincred:a"}, {"check wincred:a", "remove wincred:a"}, 0},
      {"set, refused by the store's check", {"set", "wincred:bad"}, {"check wincred:bad"}, 1},
      {"remove, refused by the store's check", {"remove", "wincred:bad"}, {"check wincred:bad"}, 1},
      {"a reference the format check refuses", {"remove", "a"}, {}, 1},
  };
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.label);
    CheckingStore checking;
    checking.secrets.emplace("wincred:a", "old");
    ProvisioningAdapter<CheckingStore> store(checking);
    std::istringstream in("one\n");
    StreamSecretSource input(in);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(run_service_secret(row.arguments, input, out, err, store), row.status);
    EXPECT_EQ(checking.calls, row.calls);
  }
}

// An empty secret is a secret: check shows it redacted, as any other, and does not fail.
TEST(ServiceSecret, CheckShowsAnEmptySecret) {
  FakeStore store;
  store.secrets.emplace(kReference, "");
  std::istringstream in;
  StreamSecretSource input(in);
  const Outcome outcome = run({"check", kRef}, input, store);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "wincred:app/token: ***REDACTED***\n");
  EXPECT_EQ(outcome.err, "");
}

// A console: interactive, answering with `typed` and recording what stderr held when asked.
class FakeConsole final : public SecretSource {
 public:
  FakeConsole(std::string_view typed, const std::ostringstream& err) : typed_(typed), err_(err) {}

  [[nodiscard]] bool interactive() const override { return true; }

  std::expected<void, std::string> read_secret(SecretBuffer& secret) override {
    ++reads;
    err_when_read = err_.str();
    for (const char c : typed_) {
      if (!secret.push_back(c)) {
        return std::unexpected(std::string("full"));
      }
    }
    return {};
  }

  int reads = 0;
  std::string err_when_read;

 private:
  std::string_view typed_;
  const std::ostringstream& err_;
};

TEST(ServiceSecret, ConsolePromptsOnStderrAndEndsTheLine) {
  FakeStore store;
  std::ostringstream out;
  std::ostringstream err;
  FakeConsole console(kSecret, err);

  const std::vector<std::string> arguments = {"set", kRef};
  EXPECT_EQ(run_service_secret(arguments, console, out, err, store), 0);

  EXPECT_EQ(console.reads, 1);
  EXPECT_EQ(shown(console.err_when_read), "Secret for wincred:app/token: ");
  EXPECT_EQ(shown(err.str()), "Secret for wincred:app/token: \n");
  EXPECT_EQ(shown(out.str()), "wincred:app/token: stored (added)\n");
  CASE_EXPECT_SECRET_EQ(store.secrets[kRef], kSecret);
}

TEST(ServiceSecret, ConsoleIsNotAskedWhenTheCommandCannotSucceed) {
  const std::vector<std::vector<std::string>> cases = {
      {"set"},        {"set", kRef, "extra"}, {"set", "app/token"},
      {"set", ""},    {"set", "encfile:x"},   {"set", "wincred:"},
      {"check", kRef}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    FakeStore store;
    std::ostringstream out;
    std::ostringstream err;
    FakeConsole console(kSecret, err);
    EXPECT_NE(run_service_secret(arguments, console, out, err, store), 0);
    EXPECT_EQ(console.reads, 0);
    EXPECT_FALSE(err.str().contains("Secret for")) << "prompted";
  }
}

// The line as StreamSecretSource takes it: up to the length limit, and without one UTF-8 byte
// order mark at the very start; any other bytes are the secret's.
TEST(ServiceSecret, StreamSourceLengthLimitAndByteOrderMark) {
  const std::string longest(kMaxSecretBytes, 'a');
  const std::string bom = "\xEF\xBB\xBF";
  const std::string_view too_long = "the secret is longer than 4096 bytes";
  struct SourceRow {
    std::string_view label;
    std::string input;
    std::optional<std::string> secret;  // nullopt when refused with `error`
    std::string_view error;
  };
  const SourceRow rows[] = {
      {"at the limit, LF", longest + "\n", longest, ""},
      {"at the limit, CRLF", longest + "\r\n", longest, ""},
      {"at the limit, no line end", longest, longest, ""},
      {"past the limit, LF", longest + "a\n", std::nullopt, too_long},
      {"past the limit, a CR without LF", longest + "\r", std::nullopt, too_long},
      {"far past the limit", std::string(3 * kMaxSecretBytes, 'a'), std::nullopt, too_long},
      {"a mark, LF", bom + "ab\n", "ab", ""},
      {"a mark, no line end", bom + "ab", "ab", ""},
      {"two marks keep the second", bom + bom + "ab\n", bom + "ab", ""},
      {"a mark after the start", "a" + bom + "\n", "a" + bom, ""},
      {"part of a mark", "\xEF\xBB" + std::string("ab\n"), "\xEF\xBB" + std::string("ab"), ""},
      {"a mark alone on its line is the empty secret", bom + "\n", "", ""},
      {"a mark and the longest secret", bom + longest + "\r\n", longest, ""},
      {"a mark and one byte past the longest", bom + longest + "a", std::nullopt, too_long},
      {"only a mark", bom, std::nullopt, service::tools::kNoInput},
      {"nothing", "", std::nullopt, service::tools::kNoInput},
      {"a mark and a second line", bom + "\nab", std::nullopt,
       "standard input holds more than one line; give the secret alone, on one line"},
  };
  for (const SourceRow& row : rows) {
    SCOPED_TRACE(row.label);
    std::istringstream in(row.input);
    StreamSecretSource source(in);
    SecretBuffer secret(kMaxSecretBytes + 1);
    const auto read = source.read_secret(secret);
    ASSERT_EQ(read.has_value(), row.secret.has_value());
    if (row.secret) {
      CASE_EXPECT_SECRET_EQ(secret.view(), *row.secret);
    } else {
      EXPECT_EQ(read.error(), row.error);
      EXPECT_EQ(secret.size(), 0U) << "a refused secret is cleared";
    }
  }
}

// Input that fails part way, as a broken pipe or a failing disk would.
class FailingInput final : public std::streambuf {
 public:
  explicit FailingInput(std::string_view first) : first_(first) {}

 protected:
  int_type underflow() override {
    if (given_) {
      throw std::ios_base::failure("the input broke");
    }
    given_ = true;
    setg(first_.data(), first_.data(), first_.data() + first_.size());
    return traits_type::to_int_type(first_[0]);
  }

 private:
  std::string first_;
  bool given_ = false;
};

TEST(ServiceSecret, StreamSourceRefusesAndClearsWhatItCannotTakeWhole) {
  struct SourceRow {
    std::string_view label;
    std::string input;  // before the input fails, or all of it
    bool fails;
    std::string_view error;
  };
  const SourceRow rows[] = {
      {"input that breaks", "gho_PART", true, "standard input could not be read"},
      {"two lines", "gho_FIRST\nsecond\n", false,
       "standard input holds more than one line; give the secret alone, on one line"},
  };
  for (const SourceRow& row : rows) {
    SCOPED_TRACE(row.label);
    FailingInput failing(row.input);
    std::istringstream whole(row.input);
    std::istream failing_stream(&failing);
    std::istream& in = row.fails ? failing_stream : whole;
    StreamSecretSource source(in);
    SecretBuffer secret(kMaxSecretBytes + 1);
    const auto read = source.read_secret(secret);
    ASSERT_FALSE(read.has_value()) << "a secret was read";
    EXPECT_EQ(read.error(), row.error);
    EXPECT_EQ(secret.size(), 0U) << "a refused secret is cleared";
    secret.resize(8);
    EXPECT_EQ(secret.view(), std::string_view("\0\0\0\0\0\0\0\0", 8)) << "not wiped";
  }
}

TEST(SecretBuffer, WipeTouchesOnlyWhatItIsGiven) {
  char bytes[] = "abcdef";
  service::tools::wipe(bytes, 3);
  EXPECT_EQ(std::string_view(bytes, 6), std::string_view("\0\0\0def", 6));
}

TEST(SecretBuffer, StaysWithinCapacityAndClearsEveryByte) {
  SecretBuffer buffer(3);
  EXPECT_TRUE(buffer.push_back('a'));
  EXPECT_TRUE(buffer.push_back('b'));
  EXPECT_TRUE(buffer.push_back('c'));
  EXPECT_FALSE(buffer.push_back('d'));
  EXPECT_EQ(buffer.view(), "abc");
  buffer.resize(10);
  EXPECT_EQ(buffer.size(), 3U);

  buffer.resize(1);
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0U);
  buffer.resize(3);  // the bytes past the old size must be wiped too
  EXPECT_EQ(buffer.view(), std::string_view("\0\0\0", 3));
}

TEST(SecretBuffer, WipeEmptiesAStringInPlace) {
  std::string text(100, 's');
  const char* storage = text.data();
  text.resize(10);
  service::tools::wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), storage) << "the storage is not given up before it is wiped";
  // Read through the old pointer: resizing would write zeros itself.
  EXPECT_EQ(std::string_view(storage, 100), std::string(100, '\0'));
}

// set asks the store's prepare_set after check_reference and before the prompt; a refusal there
// is reported with the exit status of its kind, and nobody is asked for a secret.
TEST(ServiceSecret, SetAsksPrepareSetBeforeThePrompt) {
  struct PrepareRow {
    std::string_view label;
    SecretStoreErrorKind kind;
    int status;
  };
  const PrepareRow rows[] = {
      {"the store cannot be reached", SecretStoreErrorKind::BackendUnavailable, 3},
      {"the store cannot be written", SecretStoreErrorKind::WriteFailed, 3},
      {"the store refuses the reference", SecretStoreErrorKind::InvalidReference, 1},
  };
  for (const PrepareRow& row : rows) {
    SCOPED_TRACE(row.label);
    FakeStore store;
    store.unprepared = SecretStoreError{row.kind, "not ready; mend it first"};
    std::ostringstream out;
    std::ostringstream err;
    FakeConsole console(kSecret, err);
    EXPECT_EQ(run_service_secret(std::vector<std::string>{"set", kRef}, console, out, err, store),
              row.status);
    EXPECT_EQ(store.prepares, 1);
    EXPECT_EQ(console.reads, 0) << "the secret was asked for";
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "service-secret: set failed for wincred:app/token: not ready; mend it "
              "first [" +
                  std::string(service::security::as_str(row.kind)) + "]\n");
    EXPECT_TRUE(store.secrets.empty());
  }

  // Accepted: prepared once, before the prompt; the other commands never prepare.
  class PreparedFirst final : public SecretSource {
   public:
    explicit PreparedFirst(const FakeStore& store) : store_(store) {}
    [[nodiscard]] bool interactive() const override { return true; }
    std::expected<void, std::string> read_secret(SecretBuffer& secret) override {
      prepares_when_read = store_.prepares;
      static_cast<void>(secret.push_back('x'));
      return {};
    }
    int prepares_when_read = -1;

   private:
    const FakeStore& store_;
  };
  FakeStore store;
  PreparedFirst console(store);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_service_secret(std::vector<std::string>{"set", kRef}, console, out, err, store), 0);
  EXPECT_EQ(console.prepares_when_read, 1);
  for (const std::string_view command : {"check", "remove"}) {
    SCOPED_TRACE(command);
    std::istringstream in(kLine);
    StreamSecretSource input(in);
    static_cast<void>(run({std::string(command), kRef}, input, store));
    EXPECT_EQ(store.prepares, 1) << "prepared for a command that sets nothing";
  }
}

// A store error's kind decides the exit status: a script tells "set it" from "mend the host".
TEST(ServiceSecret, ExitStatusOfEachKind) {
  const std::pair<SecretStoreErrorKind, int> rows[] = {
      {SecretStoreErrorKind::Missing, 1},
      {SecretStoreErrorKind::InvalidReference, 1},
      {SecretStoreErrorKind::BackendUnavailable, 3},
      {SecretStoreErrorKind::WriteFailed, 3},
  };
  for (const auto& [kind, status] : rows) {
    SCOPED_TRACE(service::security::as_str(kind));
    EXPECT_EQ(service::tools::exit_status_of(kind), status);
  }
}

// check shows part of a secret only when enough of it stays hidden: the first and last three
// bytes of one of 24 bytes or more, nothing of a shorter one. The cut keeps whole characters.
TEST(ServiceSecret, CheckShowsPartOfLongSecretsOnly) {
  struct ShownRow {
    std::string_view label;
    std::string secret;
    std::string_view shown;
  };
  const ShownRow rows[] = {
      {"empty", "", "***REDACTED***"},
      {"7 bytes", "1234567", "***REDACTED***"},
      {"23 bytes", "abc" + std::string(17, 'm') + "xyz", "***REDACTED***"},
      {"24 bytes", "abc" + std::string(18, 'm') + "xyz", "abc***xyz"},
      {"25 bytes", "abc" + std::string(19, 'm') + "xyz", "abc***xyz"},
      {"24 bytes, a character across each cut",
       "a\xC3\xA9"
       "b" +
           std::string(16, 'm') + "y\xC3\xA9z",
       "a\xC3\xA9***\xC3\xA9z"},
      {"24 bytes, control bytes and a byte that is not UTF-8 at the ends, escaped",
       "\x1b[m" + std::string(18, 'm') + "x\r\xFF", "\\x1b[m***x\\r\\xff"},
  };
  for (const ShownRow& row : rows) {
    SCOPED_TRACE(row.label);
    FakeStore store;
    store.secrets.emplace(kReference, row.secret);
    std::istringstream in;
    StreamSecretSource input(in);
    const Outcome outcome = run({"check", kRef}, input, store);
    EXPECT_EQ(outcome.status, 0);
    const std::string expected = kRef + ": " + std::string(row.shown) + "\n";
    // Whole when it is what was expected; else only whether it holds a piece of the secret.
    if (outcome.out != expected) {
      ADD_FAILURE() << "stdout is not " << expected << "; it "
                    << (holds_piece_of(outcome.out, row.secret) ? "holds" : "holds no")
                    << " piece of the secret";
    }
    EXPECT_EQ(service::security::utf8::shown(service::tools::shown_secret(row.secret)) == row.shown,
              true);
  }
}

// check --matches: the stored secret is resolved first, then the candidate read as set reads it,
// and only "matches" or "does not match" is said.
TEST(ServiceSecret, CheckMatchesSaysOnlyWhether) {
  struct MatchRow {
    std::string_view label;
    std::vector<std::string> arguments;
    std::optional<std::string> stored;
    std::optional<SecretStoreErrorKind> failing;
    std::string input;
    int status;
    std::string out;
    std::string_view err_holds;  // empty: stderr is empty
    bool reads_input;
  };
  const std::vector<std::string> matches = {"check", kRef, "--matches"};
  const std::string secret(kSecret);
  const MatchRow rows[] = {
      {"the same", matches, secret, {}, kLine, 0, kRef + ": matches\n", "", true},
      {"the same, CRLF", matches, secret, {}, secret + "\r\n", 0, kRef + ": matches\n", "", true},
      {"the option first",
       {"check", "--matches", kRef},
       secret,
       {},
       kLine,
       0,
       kRef + ": matches\n",
       "",
       true},
      {"the last byte differs",
       matches,
       secret,
       {},
       secret.substr(0, secret.size() - 1) + "3\n",
       1,
       kRef + ": does not match\n",
       "",
       true},
      {"the first byte differs",
       matches,
       secret,
       {},
       "G" + secret.substr(1) + "\n",
       1,
       kRef + ": does not match\n",
       "",
       true},
      {"a prefix",
       matches,
       secret,
       {},
       secret.substr(0, 5) + "\n",
       1,
       kRef + ": does not match\n",
       "",
       true},
      {"longer", matches, secret, {}, secret + "x\n", 1, kRef + ": does not match\n", "", true},
      {"a zero byte more",
       matches,
       secret,
       {},
       secret + std::string(1, '\0') + "\n",
       1,
       kRef + ": does not match\n",
       "",
       true},
      {"an empty candidate is refused, not compared",
       matches,
       "",
       {},
       "\n",
       1,
       "",
       "check failed for wincred:app/token: the candidate is empty",
       true},
      {"the empty secret, a byte",
       matches,
       "",
       {},
       std::string("\0\n", 2),
       1,
       kRef + ": does not match\n",
       "",
       true},
      {"nothing stored: not read",
       matches,
       std::nullopt,
       {},
       kLine,
       1,
       "",
       "not found: wincred:app/token; store it with: service-secret set wincred:app/token "
       "[missing]\n",
       false},
      {"the store unavailable: not read", matches, secret, SecretStoreErrorKind::BackendUnavailable,
       kLine, 3, "", "a service would use its fallback store", false},
      {"no input", matches, secret, {}, "", 1, "", "the secret is empty", true},
      {"two lines",
       matches,
       secret,
       {},
       kLine + kLine,
       1,
       "",
       "standard input holds more than one line",
       true},
  };
  for (const MatchRow& row : rows) {
    SCOPED_TRACE(row.label);
    FakeStore store;
    if (row.stored) {
      store.secrets.emplace(kReference, *row.stored);
    }
    store.failing = row.failing;
    std::istringstream in(row.input);
    StreamSecretSource input(in);
    const std::size_t read_before = service::tools::constant_time_bytes_read();
    const Outcome outcome = run(row.arguments, input, store);
    const std::size_t compared = service::tools::constant_time_bytes_read() - read_before;
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(shown(outcome.out), row.out);
    if (row.err_holds.empty()) {
      EXPECT_EQ(shown(outcome.err), "");
    } else {
      EXPECT_TRUE(shown(outcome.err).contains(row.err_holds)) << shown(outcome.err);
    }
    EXPECT_EQ(in.tellg() != 0, row.reads_input) << "reads input";
    // A candidate compared is read whole, both sides, however early it differs.
    if (row.out.ends_with("match\n")) {
      std::string_view candidate(row.input);
      candidate.remove_suffix(candidate.ends_with("\r\n") ? 2 : 1);
      EXPECT_EQ(compared, 2 * std::max(candidate.size(), row.stored->size()))
          << "bytes the comparison read";
    }
  }

  // At a console the candidate is asked for, once the stored secret is had.
  FakeStore store;
  store.secrets.emplace(kReference, kSecret);
  std::ostringstream out;
  std::ostringstream err;
  FakeConsole console(kSecret, err);
  EXPECT_EQ(run_service_secret(matches, console, out, err, store), 0);
  EXPECT_EQ(console.err_when_read, "Secret to compare for wincred:app/token: ");
  EXPECT_EQ(err.str(), "Secret to compare for wincred:app/token: \n");
  EXPECT_EQ(out.str(), "wincred:app/token: matches\n");
}

// --help and --version answer whatever else the command line holds; COMMAND --help gives that
// command's usage, whose synopsis is the full usage's line for it.
TEST(ServiceSecret, HelpAndVersion) {
  const std::string usage(service_secret_usage());
  const std::string version = service::tools::service_secret_version();
  EXPECT_TRUE(version.starts_with("service-secret ") && version.ends_with("\n")) << version;
  struct HelpRow {
    std::vector<std::string> arguments;
    std::string out;
  };
  const HelpRow rows[] = {
      {{"--version"}, version},
      {{"set", "--version"}, version},
      {{"--version", "--help"}, version},
      {{"--help", "--version"}, usage},
      {{"--help", "set"}, usage},
      {{std::string(kSecret), "--help"}, usage},
      {{"set", "--help"}, service::tools::command_usage("set")},
      {{"set", kRef, "--file", "--help"}, service::tools::command_usage("set")},
      {{"check", kRef, "--matches", "--help"}, service::tools::command_usage("check")},
      {{"remove", "--help"}, service::tools::command_usage("remove")},
      {{"list", "--help"}, service::tools::command_usage("list")},
  };
  for (const HelpRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.arguments));
    FakeStore store;
    std::istringstream in(kLine);
    StreamSecretSource input(in);
    const Outcome outcome = run(row.arguments, input, store);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(shown(outcome.out), row.out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(in.tellg(), 0) << "input was read";
  }
  for (const std::string_view command : {"set", "check", "remove", "list"}) {
    SCOPED_TRACE(command);
    const std::string help = service::tools::command_usage(command);
    ASSERT_TRUE(help.starts_with("usage: service-secret " + std::string(command) + " "));
    const std::string synopsis = help.substr(7, help.find('\n') - 7);
    EXPECT_TRUE(usage.contains(synopsis + "\n")) << "the usage lacks: " << synopsis;
    EXPECT_TRUE(help.contains("Exit status: 0 ")) << help;
  }
  EXPECT_EQ(service::tools::command_usage("show"), "");
}

// The same bytes, or not, whatever the lengths; a shorter side is not read past its end.
TEST(SecretBuffer, EqualInConstantTimeComparesEveryByteAndTheLengths) {
  using namespace std::string_view_literals;
  struct EqualRow {
    std::string_view left;
    std::string_view right;
    bool equal;
  };
  const EqualRow rows[] = {
      {"", "", true},
      {"a", "a", true},
      {"abcdef", "abcdef", true},
      {"abcdef", "Abcdef", false},
      {"abcdef", "abcdeF", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"ab", "ab\0"sv, false},
      {"", "\0"sv, false},
      {"\0"sv, "", false},
      {"\xFF", "\x7F", false},
  };
  for (const EqualRow& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.left)) + " and " +
                 testing::PrintToString(std::string(row.right)));
    EXPECT_EQ(service::tools::equal_in_constant_time(row.left, row.right), row.equal);
  }
}

// A store shaped as the adapter's fuller form: its own prepare_set and a set that says what it
// did, which the adapter takes in place of its own.
class TellingStore : public RecordingStore {
 public:
  std::expected<void, SecretStoreError> prepare_set(std::string_view reference) {
    calls.push_back("prepare " + std::string(reference));
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "no"});
  }
  std::expected<SetOutcome, SecretStoreError> set(std::string_view reference,
                                                  std::string_view secret) {
    calls.push_back("set " + std::string(reference) + " " + std::string(secret));
    return SetOutcome::kReplaced;
  }
};

TEST(ProvisioningAdapter, TakesTheStoresOwnAnswers) {
  TellingStore telling;
  ProvisioningAdapter<TellingStore> adapter(telling);
  EXPECT_EQ(adapter.prepare_set("wincred:a").error().kind,
            SecretStoreErrorKind::BackendUnavailable);
  const auto set = adapter.set("wincred:a", "one");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, SetOutcome::kReplaced);
  EXPECT_EQ(telling.calls, (std::vector<std::string>{"prepare wincred:a", "set wincred:a one"}))
      << "no get before a set that tells";

  // Without a set that tells: a second set replaces what the first added.
  RecordingStore recording;
  ProvisioningAdapter<RecordingStore> plain(recording);
  EXPECT_EQ(plain.set("wincred:a", "one").value(), SetOutcome::kAdded);
  EXPECT_EQ(plain.set("wincred:a", "two").value(), SetOutcome::kReplaced);
  EXPECT_EQ(plain.set("wincred:b", "one").value(), SetOutcome::kAdded);
}

// A reference with a control character, or bytes that are not UTF-8, is shown escaped on every
// line the command writes, on both streams: nothing in it can end the line, move the cursor or
// write over what the terminal shows. The store's own messages name it raw, and are escaped too.
TEST(ServiceSecret, AReferenceWithControlCharactersIsShownEscaped) {
  struct EscapeRow {
    std::string_view label;
    std::string reference;
    std::string_view escaped;  // after "wincred:"
  };
  const EscapeRow rows[] = {
      {"a tab", "wincred:a\tb", "a\\tb"},
      {"a CR that would rewrite the line", "wincred:a\rservice-secret: set OK",
       "a\\rservice-secret: set OK"},
      {"a line end", "wincred:a\nb", "a\\nb"},
      {"an escape sequence", "wincred:\x1b[2J", "\\x1b[2J"},
      {"DEL", "wincred:a\x7f", "a\\x7f"},
      {"a C1 control, CSI", "wincred:a\xC2\x9B", "a\\xc2\\x9b"},
      {"a byte that is not UTF-8", "wincred:a\xFF", "a\\xff"},
  };
  struct CommandRow {
    std::string_view label;
    std::vector<std::string_view> arguments;  // the reference follows the first
    bool stored_before;
    std::optional<SecretStoreErrorKind> failing;
    int status;
  };
  const CommandRow commands[] = {
      {"set", {"set"}, false, {}, 0},
      {"set, the store fails", {"set"}, false, SecretStoreErrorKind::WriteFailed, 3},
      {"check", {"check"}, true, {}, 0},
      {"check, missing", {"check"}, false, {}, 1},
      {"check --matches", {"check", "--matches"}, true, {}, 0},
      {"remove", {"remove"}, true, {}, 0},
      {"remove, missing", {"remove"}, false, {}, 1},
  };
  for (const EscapeRow& row : rows) {
    for (const CommandRow& command : commands) {
      SCOPED_TRACE(std::string(row.label) + ", " + std::string(command.label));
      FakeStore store;
      if (command.stored_before) {
        store.secrets.emplace(row.reference, kSecret);
      }
      store.failing = command.failing;
      std::vector<std::string> arguments = {std::string(command.arguments[0]), row.reference};
      arguments.insert(arguments.end(), command.arguments.begin() + 1, command.arguments.end());
      std::istringstream in(kLine);
      StreamSecretSource input(in);
      const Outcome outcome = run(arguments, input, store);
      EXPECT_EQ(outcome.status, command.status);
      const std::string shown_reference = "wincred:" + std::string(row.escaped);
      const std::string& written = command.status == 0 ? outcome.out : outcome.err;
      EXPECT_TRUE(written.contains(shown_reference)) << shown(written);
      for (const std::string* stream : {&outcome.out, &outcome.err}) {
        EXPECT_FALSE(stream->contains(row.reference)) << "shown raw: " << shown(*stream);
        EXPECT_EQ(std::ranges::count(*stream, '\n'), stream->empty() ? 0 : 1) << shown(*stream);
        EXPECT_FALSE(std::ranges::any_of(*stream,
                                         [](char c) {
                                           const auto byte = static_cast<unsigned char>(c);
                                           return (byte < 0x20 && c != '\n') || byte == 0x7F ||
                                                  byte == 0xFF;
                                         }))
            << "a control byte left: " << testing::PrintToString(shown(*stream));
      }
      if (command.status != 0) {
        // The message of a store that names the reference raw is escaped too.
        EXPECT_FALSE(outcome.err.contains(row.reference));
      }
    }
  }

  // The prompt at a console names it escaped.
  FakeStore store;
  std::ostringstream out;
  std::ostringstream err;
  FakeConsole console(kSecret, err);
  EXPECT_EQ(
      run_service_secret(std::vector<std::string>{"set", "wincred:a\rb"}, console, out, err, store),
      0);
  EXPECT_EQ(console.err_when_read, "Secret for wincred:a\\rb: ");
}

// A store that refuses a secret for what it is: too long for it, or not text.
class PickyStore final : public ProvisioningStore {
 public:
  int sets = 0;
  std::expected<void, SecretStoreError> check_secret(std::string_view /*reference*/,
                                                     std::string_view secret) const override {
    if (secret.size() > 8) {
      return std::unexpected(
          SecretStoreError{SecretStoreErrorKind::WriteFailed, "the secret is too long here"});
    }
    return {};
  }
  std::expected<std::string, SecretStoreError> get(std::string_view /*reference*/) const override {
    return std::unexpected(SecretStoreError{SecretStoreErrorKind::Missing, "none"});
  }
  std::expected<SetOutcome, SecretStoreError> set(std::string_view /*reference*/,
                                                  std::string_view /*secret*/) override {
    ++sets;
    return SetOutcome::kAdded;
  }
  std::expected<void, SecretStoreError> remove(std::string_view /*reference*/) override {
    return {};
  }
};

// A secret the store refuses for what it is is refused input, exit 1, whatever the kind the
// store gives it, and never reaches the store's set; the message ends with the store's code.
TEST(ServiceSecret, ASecretTheStoreRefusesIsRefusedInput) {
  PickyStore store;
  std::istringstream in(kLine);
  StreamSecretSource input(in);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_service_secret(std::vector<std::string>{"set", kRef}, input, out, err, store), 1);
  EXPECT_EQ(store.sets, 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(shown(err.str()),
            "service-secret: set failed for wincred:app/token: the secret is too long here "
            "[write_failed]\n");

  std::istringstream short_in("short\n");
  StreamSecretSource short_input(short_in);
  std::ostringstream short_out;
  std::ostringstream short_err;
  EXPECT_EQ(run_service_secret(std::vector<std::string>{"set", kRef}, short_input, short_out,
                               short_err, store),
            0);
  EXPECT_EQ(store.sets, 1);
}

// The adapter asks the store's own check_secret where it has one, with the secret alone.
TEST(ProvisioningAdapter, AsksTheStoresCheckOfTheSecret) {
  struct SecretCheckingStore : RecordingStore {
    std::expected<void, SecretStoreError> check_secret(std::string_view secret) const {
      calls.push_back("check secret " + std::string(secret));
      if (secret == "bad") {
        return std::unexpected(SecretStoreError{SecretStoreErrorKind::WriteFailed, "no"});
      }
      return {};
    }
  };
  SecretCheckingStore checking;
  ProvisioningAdapter<SecretCheckingStore> adapter(checking);
  EXPECT_TRUE(adapter.check_secret("wincred:a", "good").has_value());
  EXPECT_EQ(adapter.check_secret("wincred:a", "bad").error(),
            (SecretStoreError{SecretStoreErrorKind::WriteFailed, "no"}));
  EXPECT_EQ(checking.calls, (std::vector<std::string>{"check secret good", "check secret bad"}));

  RecordingStore plain_store;
  ProvisioningAdapter<RecordingStore> plain(plain_store);
  EXPECT_TRUE(plain.check_secret("wincred:a", "anything").has_value());
}

// Without a set that tells, the adapter says "replaced" exactly when the store held the
// reference, whatever else it holds.
TEST(ProvisioningAdapter, TellsAddedFromReplacedAmongOtherEntries) {
  const std::string_view reference = service::tests::kSetOutcomeReference;
  for (const auto& row : service::tests::set_outcome_cases()) {
    SCOPED_TRACE(row.label);
    RecordingStore recording;
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      recording.secrets.emplace(row.held[i], service::tests::held_secret(i));
    }
    ProvisioningAdapter<RecordingStore> adapter(recording);
    const auto set = adapter.set(reference, "the-new-secret");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, row.replaces ? SetOutcome::kReplaced : SetOutcome::kAdded);
    EXPECT_EQ(recording.secrets.size(), row.held.size() + (row.replaces ? 0 : 1));
  }
}

// A store whose read of the reference fails other than "missing" (an entry it cannot decode, a
// store it cannot reach) may hold something there that the set overwrites: the adapter says
// "replaced" then, never "added", and "added" only where the store says nothing is there.
class ReadFailingStore : public RecordingStore {
 public:
  SecretStoreErrorKind read_error = SecretStoreErrorKind::BackendUnavailable;
  std::expected<std::string, SecretStoreError> get(std::string_view reference) const {
    calls.push_back("get " + std::string(reference));
    return std::unexpected(SecretStoreError{read_error, "unreadable"});
  }
};

TEST(ProvisioningAdapter, SaysReplacedWhereTheStoreCannotTellWhatItHeld) {
  const std::pair<SecretStoreErrorKind, SetOutcome> rows[] = {
      {SecretStoreErrorKind::Missing, SetOutcome::kAdded},
      {SecretStoreErrorKind::BackendUnavailable, SetOutcome::kReplaced},
      {SecretStoreErrorKind::InvalidReference, SetOutcome::kReplaced},
      {SecretStoreErrorKind::WriteFailed, SetOutcome::kReplaced},
  };
  for (const auto& [read_error, outcome] : rows) {
    SCOPED_TRACE(service::security::as_str(read_error));
    ReadFailingStore store;
    store.read_error = read_error;
    ProvisioningAdapter<ReadFailingStore> adapter(store);
    const auto set = adapter.set("wincred:a", "the-new-secret");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(*set, outcome);
    EXPECT_EQ(store.calls,
              (std::vector<std::string>{"get wincred:a", "set wincred:a the-new-secret"}));
  }
}

}  // namespace
