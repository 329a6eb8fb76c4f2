// The fallback file store over a stand-in sealer that keeps the plain text in the file as it is,
// so that the tests can read and break the file: each change replaces the whole file after
// reading it back, a refused change or a writer stopped before the rename leaves the old file
// readable, only the credential is left in its folder, a writer waits for the folder's lock as
// told, and concurrent writers lose nothing.

#include "tools/fallback_file_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "case_assertions.hpp"
#include "fallback_file/fallback_file.hpp"
#include "fallback_file_text.hpp"
#include "scratch_folder.hpp"
#include "set_outcome_cases.hpp"
#include "tools/file_replace.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;
using service::tests::contents_of;
using service::tests::names_in;
using service::tools::FallbackFileStore;
using service::tools::FileSealer;
using service::tools::SealError;
using service::tools::SecretBuffer;
using service::tools::SetOutcome;
using service::tools::temp_path_for;

constexpr std::string_view kSecret = "gho_Q7vXzTk9wJ242";
constexpr std::string_view kOtherSecret = "xoxb-93NfLr2Hq";
constexpr std::string_view kHeader = "service-fallback-file 1\n";

// "Seals" by writing the plain text as it is; fails, or misbehaves, on demand. It keeps the
// default verify, which reads the temp file back through unseal.
class PlainSealer final : public FileSealer {
 public:
  std::optional<std::string> unseal_failure;
  std::optional<std::string> seal_failure;
  std::optional<std::string> ready_failure;
  std::optional<std::string> loadable_failure;
  std::optional<std::string> replace_failure;  // the rename over the file fails
  bool too_large = false;     // seal refuses the result as larger than the system loads
  bool writes_other = false;  // seal writes a text other than the one given
  std::vector<std::string> calls;
  std::optional<bool> ready_under_lock;  // whether the folder's lock was held at check_ready

  // Whether someone holds the flock on the folder of `path`: a lock of this process's own, taken
  // through a descriptor of its own, is refused while the store's is held.
  static bool folder_locked(std::string_view path) {
    const std::string folder(path.substr(0, path.rfind('/')));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !taken;
  }

  std::expected<void, SealError> unseal(std::string_view path, SecretBuffer& plain) override {
    calls.emplace_back("unseal");
    if (unseal_failure) {
      return std::unexpected(SealError{.message = *unseal_failure});
    }
    if (!std::filesystem::exists(std::string(path))) {
      return std::unexpected(SealError{.not_found = true, .message = "no file"});
    }
    const std::string text = contents_of(std::string(path));
    for (const char byte : text) {
      if (!plain.push_back(byte)) {
        return std::unexpected(SealError{.message = "too large"});
      }
    }
    return {};
  }

  std::expected<void, SealError> check_ready(std::string_view path) override {
    calls.emplace_back("check_ready");
    ready_under_lock = folder_locked(path);
    if (ready_failure) {
      return std::unexpected(SealError{.message = *ready_failure});
    }
    return {};
  }

  std::expected<void, std::string> replace(std::string_view temp_path,
                                           std::string_view path) override {
    calls.emplace_back("replace");
    if (replace_failure) {
      return std::unexpected(*replace_failure);
    }
    return FileSealer::replace(temp_path, path);
  }

  std::expected<void, SealError> check_loadable(std::string_view /*path*/) override {
    if (loadable_failure) {
      return std::unexpected(SealError{.message = *loadable_failure});
    }
    return {};
  }

  std::expected<void, SealError> seal(std::string_view plain, std::string_view /*path*/,
                                      std::string_view temp_path) override {
    calls.emplace_back("seal");
    if (too_large) {
      return std::unexpected(SealError{.too_large = true, .message = "too large sealed"});
    }
    std::string text(plain);
    if (writes_other) {
      text.back() = text.back() == 'A' ? 'B' : 'A';
    }
    auto written = service::tools::write_temp_file(temp_path, text);
    // A sealer may fail after it wrote part of the temp file; the store removes it.
    if (seal_failure) {
      return std::unexpected(SealError{.message = *seal_failure});
    }
    if (!written) {
      return std::unexpected(SealError{.message = written.error()});
    }
    return {};
  }
};

// The error of a call, if it failed.
template <typename T>
std::optional<SecretStoreError> error_of(const std::expected<T, SecretStoreError>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

class FallbackFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.made()); }

  [[nodiscard]] std::string file_text() const { return contents_of(path_); }
  // The folder as the store names it: the path without its last part.
  [[nodiscard]] std::string folder() const { return path_.substr(0, path_.rfind('/')); }

  service::tests::ScratchFolder folder_;
  std::string path_ = folder_.file("service.cred");
  PlainSealer sealer_;
  FallbackFileStore store_{path_, sealer_};
};

TEST_F(FallbackFileStoreTest, SetGetListAndRemoveChangeTheFile) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set a, making the file");
  CASE_ASSERT_OK(store_.set("wincred:b", kOtherSecret), "set b");
  CASE_ASSERT_OK(store_.set("encfile:a", kOtherSecret), "set a again");
  const auto got = store_.get("encfile:a");
  CASE_ASSERT_OK(got, "get a");
  CASE_EXPECT_SECRET_EQ(*got, kOtherSecret);
  const auto listed = store_.list();
  CASE_ASSERT_OK(listed, "list");
  EXPECT_EQ(*listed, (std::vector<std::string>{"encfile:a", "wincred:b"}));

  EncryptedFallbackStore loaded(0x5a);
  const auto count = store_.load_into(loaded);
  CASE_ASSERT_OK(count, "load");
  EXPECT_EQ(*count, 2U);
  const auto b = loaded.get("wincred:b");
  CASE_ASSERT_OK(b, "get b from the loaded store");
  CASE_EXPECT_SECRET_EQ(*b, kOtherSecret);

  CASE_ASSERT_OK(store_.remove("encfile:a"), "remove a");
  CASE_ASSERT_OK(store_.remove("wincred:b"), "remove b");
  EXPECT_EQ(file_text(), kHeader) << "the last remove leaves a file without entries";
}

// set says "replaced" exactly when the file held the reference, whatever else it holds, and
// changes only that entry.
TEST_F(FallbackFileStoreTest, SetTellsAddedFromReplacedAmongOtherEntries) {
  const std::string_view reference = service::tests::kSetOutcomeReference;
  std::size_t file_number = 0;
  for (const auto& row : service::tests::set_outcome_cases()) {
    SCOPED_TRACE(row.label);
    const std::string path = folder_.file("case" + std::to_string(file_number++) + ".cred");
    FallbackFileStore store(path, sealer_);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      CASE_ASSERT_OK(store.set(row.held[i], service::tests::held_secret(i)), row.held[i]);
    }
    const auto set = store.set(reference, kSecret);
    CASE_ASSERT_OK(set, "the set");
    EXPECT_EQ(*set, row.replaces ? SetOutcome::kReplaced : SetOutcome::kAdded);
    std::vector<std::string> expected = row.held;
    if (!row.replaces) {
      expected.emplace_back(reference);
    }
    EXPECT_EQ(store.list().value_or(std::vector<std::string>{}), expected);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      const std::string held =
          row.held[i] == reference ? std::string(kSecret) : service::tests::held_secret(i);
      CASE_EXPECT_SECRET_EQ(store.get(row.held[i]).value_or("(none)"), held) << row.held[i];
    }
  }
}

// A unit that loads the folder would take any other file there for a credential.
TEST_F(FallbackFileStoreTest, AfterEveryWriteOnlyTheCredentialIsInItsFolder) {
  const std::vector<std::string> only_the_file = {"service.cred"};
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  EXPECT_EQ(names_in(folder()), only_the_file);
  CASE_ASSERT_OK(store_.set("encfile:a", kOtherSecret), "replace");
  EXPECT_EQ(names_in(folder()), only_the_file);
  CASE_ASSERT_OK(store_.reseal(), "reseal");
  EXPECT_EQ(names_in(folder()), only_the_file);
  CASE_ASSERT_OK(store_.remove("encfile:a"), "remove");
  EXPECT_EQ(names_in(folder()), only_the_file);
  sealer_.seal_failure = "sealing failed";
  CASE_ASSERT_ERR(store_.set("encfile:b", kSecret), "a failed set");
  EXPECT_EQ(names_in(folder()), only_the_file);
}

// Earlier versions kept an empty lock file beside the credential for ever; the next write takes
// it away. A lock file that is not what they made is left alone.
TEST_F(FallbackFileStoreTest, TheEarlierVersionsLockFileGoesWithTheNextWrite) {
  std::ofstream(path_ + ".lock").flush();
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"service.cred"});
  std::ofstream(path_ + ".lock") << "not empty";
  CASE_ASSERT_OK(store_.set("encfile:a", kOtherSecret), "set again");
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock")) << "a lock file with content was removed";
}

TEST_F(FallbackFileStoreTest, WhatIsAbsentIsMissing) {
  struct Row {
    const char* what;
    std::optional<SecretStoreError> error;
  };
  const std::vector<Row> without_file = {
      {"get", error_of(store_.get("encfile:a"))},
      {"list", error_of(store_.list())},
      {"remove", error_of(store_.remove("encfile:a"))},
      {"reseal", error_of(store_.reseal())},
  };
  for (const auto& row : without_file) {
    SCOPED_TRACE(row.what);
    if (!row.error) {
      ADD_FAILURE() << "a call on a missing file succeeded";
      continue;
    }
    EXPECT_EQ(row.error->kind, SecretStoreErrorKind::Missing);
    EXPECT_EQ(row.error->message, "no fallback file at " + path_);
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "only set makes a new file";

  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  for (const auto& row : std::vector<Row>{{"get", error_of(store_.get("encfile:b"))},
                                          {"remove", error_of(store_.remove("encfile:b"))}}) {
    SCOPED_TRACE(row.what);
    if (!row.error) {
      ADD_FAILURE() << "a call for an absent entry succeeded";
      continue;
    }
    EXPECT_EQ(row.error->kind, SecretStoreErrorKind::Missing);
    EXPECT_EQ(row.error->message, "no secret for encfile:b in " + path_);
  }
}

// A reference typed with a control character or a byte that is not UTF-8 is named escaped where
// get and remove say it is absent, so that the message stays one line of text.
TEST_F(FallbackFileStoreTest, AnAbsentReferenceIsNamedEscaped) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string typed = "encfile:a\x1b[2J\n\xff\x7f";
  const std::string said = "no secret for encfile:a\\x1b[2J\\n\\xff\\x7f in " + path_;
  for (const auto& [what, error] : {std::pair{"get", error_of(store_.get(typed))},
                                    std::pair{"remove", error_of(store_.remove(typed))}}) {
    SCOPED_TRACE(what);
    if (!error) {
      ADD_FAILURE() << "a call for an absent entry succeeded";
      continue;
    }
    EXPECT_EQ(error->kind, SecretStoreErrorKind::Missing);
    EXPECT_EQ(error->message, said);
  }
}

TEST_F(FallbackFileStoreTest, ARefusedChangeLeavesTheFileAsItWas) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string before = file_text();
  const auto refused = store_.set("encfile:tab\there", kOtherSecret);
  CASE_ASSERT_ERR(refused, "a reference with a TAB");
  EXPECT_EQ(refused.error().kind, SecretStoreErrorKind::InvalidReference);
  // The command asks before it reads a secret, with no file at hand.
  for (const std::string_view reference :
       {"encfile:tab\there", "encfile:line\nend", "wincred:cr\r"}) {
    const auto checked = store_.check_reference(reference);
    CASE_ASSERT_ERR(checked, "check a reference the file cannot hold");
    EXPECT_EQ(checked.error().kind, SecretStoreErrorKind::InvalidReference);
    EXPECT_TRUE(
        checked.error().message.starts_with("the fallback file cannot hold this reference: "))
        << checked.error().message;
  }
  CASE_ASSERT_OK(store_.check_reference("encfile:b"), "check a reference the file holds");

  struct Row {
    const char* what;
    bool PlainSealer::*knob;
    SecretStoreErrorKind kind;
    std::string message_start;
  };
  const std::vector<Row> rows = {
      // Too large for the system to load: the file is fine and stays as it was, but takes no
      // more; the reference is one it takes, so the refusal is no InvalidReference.
      {"a result too large", &PlainSealer::too_large, SecretStoreErrorKind::WriteFailed,
       "too large sealed"},
      // What was written does not read back as the text meant.
      {"a temp file that reads back otherwise", &PlainSealer::writes_other,
       SecretStoreErrorKind::WriteFailed, "the new file " + temp_path_for(path_)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    sealer_.*row.knob = true;
    const auto set = store_.set("encfile:b", kOtherSecret);
    sealer_.*row.knob = false;
    CASE_ASSERT_ERR(set, "a change the sealer cannot make whole");
    EXPECT_EQ(set.error().kind, row.kind);
    EXPECT_TRUE(set.error().message.starts_with(row.message_start)) << set.error().message;
    EXPECT_TRUE(file_text() == before) << "a refused change altered the file";
    EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)));
  }
  sealer_.seal_failure = "sealing failed";
  const auto unsealed = store_.set("encfile:b", kOtherSecret);
  CASE_ASSERT_ERR(unsealed, "a sealer that fails");
  EXPECT_EQ(unsealed.error().kind, SecretStoreErrorKind::WriteFailed);
  EXPECT_EQ(unsealed.error().message, "sealing failed");
  EXPECT_TRUE(file_text() == before) << "a refused change altered the file";
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)));
}

// set asks the sealer before anyone types a secret, holding the writers' lock so that no writer
// changes the file meanwhile; a reference the file cannot hold is refused before the sealer is
// asked at all.
TEST_F(FallbackFileStoreTest, PrepareSetAsksTheSealerAfterTheReference) {
  CASE_ASSERT_OK(store_.prepare_set("encfile:a"), "prepare a set the file takes");
  EXPECT_EQ(sealer_.calls, std::vector<std::string>{"check_ready"});
  EXPECT_EQ(sealer_.ready_under_lock, std::optional<bool>(true))
      << "the sealer was asked without the writers' lock";
  EXPECT_FALSE(PlainSealer::folder_locked(path_)) << "the lock is still held after the check";
  sealer_.calls.clear();
  CASE_ASSERT_ERR(store_.prepare_set("encfile:tab\there"), "prepare a reference it cannot hold");
  EXPECT_TRUE(sealer_.calls.empty()) << "the sealer was asked about a reference refused anyway";
  sealer_.ready_failure = "the folder is gone";
  const auto refused = store_.prepare_set("encfile:a");
  CASE_ASSERT_ERR(refused, "prepare a set into a file that is not ready");
  EXPECT_EQ(refused.error().kind, SecretStoreErrorKind::BackendUnavailable);
  EXPECT_EQ(refused.error().message, "the folder is gone");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A file the system would not load, though it can still be read: check and a service's load
// refuse it, list shows its references and warns, so that entries can be removed until it fits.
TEST_F(FallbackFileStoreTest, AFileTheSystemWouldNotLoadIsListedWithAWarningAndNotLoaded) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  sealer_.loadable_failure = "too large for systemd";
  std::vector<std::string> notices;
  service::tests::FakeClock clock;
  FallbackFileStore warned(path_, sealer_, {}, clock.wait(notices));
  EncryptedFallbackStore loaded(0x5a);
  for (const auto& error :
       {error_of(warned.get("encfile:a")), error_of(warned.load_into(loaded))}) {
    if (!error) {
      ADD_FAILURE() << "a file the system would not load was loaded";
      continue;
    }
    EXPECT_EQ(error->kind, SecretStoreErrorKind::BackendUnavailable);
    EXPECT_EQ(error->message, "too large for systemd");
  }
  const auto listed = warned.list();
  CASE_ASSERT_OK(listed, "list");
  EXPECT_EQ(*listed, std::vector<std::string>{"encfile:a"});
  EXPECT_EQ(notices, std::vector<std::string>{"warning: too large for systemd"});
  CASE_ASSERT_OK(warned.remove("encfile:a"), "remove from it");
}

// A file that cannot be read is never replaced by one made from nothing.
TEST_F(FallbackFileStoreTest, AFileThatCannotBeReadIsNotOverwritten) {
  std::ofstream(path_) << "not a fallback file\n";
  const auto set = store_.set("encfile:a", kSecret);
  CASE_ASSERT_ERR(set, "set over a broken file");
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::BackendUnavailable);
  EXPECT_TRUE(set.error().message.starts_with(path_ + " decrypts, but not to a fallback file ("))
      << set.error().message;
  EXPECT_EQ(file_text(), "not a fallback file\n");

  sealer_.unseal_failure = "cannot decrypt " + path_;
  for (const auto& error :
       {error_of(store_.set("encfile:a", kSecret)), error_of(store_.remove("encfile:a")),
        error_of(store_.get("encfile:a")), error_of(store_.reseal())}) {
    if (!error) {
      ADD_FAILURE() << "a call on a file that cannot be unsealed succeeded";
      continue;
    }
    EXPECT_EQ(error->kind, SecretStoreErrorKind::BackendUnavailable);
    EXPECT_EQ(error->message, "cannot decrypt " + path_);
  }
  EXPECT_EQ(file_text(), "not a fallback file\n");
}

// A file at its size limit takes no new entry: the refusal is a write that failed, says what
// the operator can do, and leaves the file as it was.
TEST_F(FallbackFileStoreTest, AFileAtItsLimitRefusesANewEntryAndSaysWhatToDo) {
  {
    std::ofstream out(path_, std::ios::binary);
    out << service::tests::fallback_text_of_size(service::security::kMaxFallbackFileBytes);
  }
  const std::string before = file_text();
  const auto set = store_.set("encfile:new", kSecret);
  CASE_ASSERT_ERR(set, "set into a file at its limit");
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
  EXPECT_TRUE(set.error().message.ends_with(
      "; nothing was changed: remove the entries the service no longer needs, or keep some "
      "secrets in another file"))
      << set.error().message;
  EXPECT_TRUE(file_text() == before) << "the file changed";
}

// The last step, the rename over the file, fails: the set fails with its cause, never says it
// stored, and the old file is what a read finds.
TEST_F(FallbackFileStoreTest, AFailedRenameOverTheFileFailsTheSet) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string before = file_text();
  sealer_.replace_failure = "cannot rename the temp file: Device or resource busy";
  const auto set = store_.set("encfile:a", kOtherSecret);
  CASE_ASSERT_ERR(set, "set whose rename fails");
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
  EXPECT_EQ(set.error().message, *sealer_.replace_failure);
  EXPECT_TRUE(file_text() == before) << "the file changed";
  sealer_.replace_failure.reset();
  const auto got = store_.get("encfile:a");
  CASE_ASSERT_OK(got, "get");
  CASE_EXPECT_SECRET_EQ(*got, kSecret);
}

TEST_F(FallbackFileStoreTest, AFailureBetweenTheSealedWriteAndTheRenameKeepsTheOldFile) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string before = file_text();
  std::string temp_seen;
  FallbackFileStore interrupted(path_, sealer_, [&](std::string_view temp) {
    temp_seen = contents_of(std::string(temp));
    return std::expected<void, std::string>(std::unexpect, "stopped before the rename");
  });
  const auto set = interrupted.set("encfile:b", kOtherSecret);
  CASE_ASSERT_ERR(set, "set stopped before the rename");
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
  EXPECT_NE(temp_seen.find("encfile:b\t"), std::string::npos) << "the hook ran before the write";
  EXPECT_TRUE(file_text() == before) << "the old file changed";
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_))) << "the abandoned temp file stays";
  const auto got = store_.get("encfile:a");
  CASE_ASSERT_OK(got, "the old file is still readable");
  CASE_EXPECT_SECRET_EQ(*got, kSecret);
  EXPECT_FALSE(store_.get("encfile:b").has_value());
}

// A writer that dies outright there leaves its temp file; the old file stays whole and the next
// writer removes it.
TEST_F(FallbackFileStoreTest, AWriterThatDiesBeforeTheRenameLeavesTheOldFileWhole) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string before = file_text();
  const pid_t child = ::fork();
  if (child == 0) {
    FallbackFileStore dying(
        path_, sealer_,
        [](std::string_view) -> std::expected<void, std::string> { std::_Exit(0); });
    static_cast<void>(dying.set("encfile:b", kOtherSecret));
    std::_Exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer did not reach the hook";
  EXPECT_TRUE(std::filesystem::exists(temp_path_for(path_)));
  EXPECT_TRUE(file_text() == before) << "the old file changed";
  CASE_ASSERT_OK(store_.set("encfile:c", kOtherSecret), "the next writer");
  const auto listed = store_.list();
  CASE_ASSERT_OK(listed, "list");
  EXPECT_EQ(*listed, (std::vector<std::string>{"encfile:a", "encfile:c"}));
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"service.cred"});
}

// Another process holds the folder's lock for good: the writer says once, after a second, what it
// waits for, gives up after ten naming the lock, and changes nothing. The clock moves only when
// the writer sleeps, so the test runs the whole wait at once.
TEST_F(FallbackFileStoreTest, AWriterWaitingForTheLockSaysSoAndGivesUp) {
  CASE_ASSERT_OK(store_.set("encfile:a", kSecret), "set");
  const std::string before = file_text();
  const service::tests::FolderLockHolder holder(folder());
  const std::size_t calls_before = sealer_.calls.size();
  ASSERT_TRUE(holder.holding());
  std::vector<std::string> notices;
  service::tests::FakeClock clock;
  const auto start = clock.now;
  FallbackFileStore waiting(path_, sealer_, {}, clock.wait(notices));
  const auto set = waiting.set("encfile:b", kOtherSecret);
  CASE_ASSERT_ERR(set, "a set while another process holds the lock");
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
  const std::string lock = "the writers' lock on the folder " + folder() + " (a flock)";
  EXPECT_EQ(set.error().message, "gave up after 10 s waiting for " + lock +
                                     ": another process holds it; see which with fuser -v " +
                                     folder());
  EXPECT_EQ(clock.now - start, std::chrono::seconds(10));
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0],
            "waiting for " + lock + ", which another writer holds; giving up after 10 s");
  EXPECT_EQ(clock.notices_at, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
  EXPECT_TRUE(file_text() == before);
  EXPECT_EQ(sealer_.calls.size(), calls_before) << "the file was read or sealed without the lock";

  // prepare_set, the check before anyone types the secret, waits as long and gives up the same
  // way, without asking the sealer.
  std::vector<std::string> prepare_notices;
  service::tests::FakeClock prepare_clock;
  const auto prepare_start = prepare_clock.now;
  FallbackFileStore preparing(path_, sealer_, {}, prepare_clock.wait(prepare_notices));
  const auto prepared = preparing.prepare_set("encfile:b");
  CASE_ASSERT_ERR(prepared, "a prepare_set while another process holds the lock");
  EXPECT_EQ(prepared.error().kind, SecretStoreErrorKind::WriteFailed);
  EXPECT_EQ(prepared.error().message, set.error().message);
  EXPECT_EQ(prepare_clock.now - prepare_start, std::chrono::seconds(10));
  EXPECT_EQ(prepare_notices, notices);
  EXPECT_EQ(sealer_.calls.size(), calls_before) << "the sealer was asked without the lock";
}

// Writers in threads, each with a store of its own, as separate commands would be.
TEST_F(FallbackFileStoreTest, ConcurrentWritersOfDifferentReferencesLoseNothing) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  std::vector<int> failures(kWriters, 0);
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      PlainSealer sealer;
      FallbackFileStore store(path_, sealer);
      for (int round = 0; round < kRounds; ++round) {
        const std::string reference =
            "encfile:w" + std::to_string(writer) + "/r" + std::to_string(round);
        failures[static_cast<std::size_t>(writer)] += store.set(reference, kSecret) ? 0 : 1;
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  const auto listed = store_.list();
  CASE_ASSERT_OK(listed, "list");
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kWriters * kRounds));
}

}  // namespace

// The store takes a file of exactly the format's largest size and refuses one byte more, leaving
// the file as it was. The Linux sealer refuses far smaller files, so only a sealer without a
// limit of its own (as DPAPI has none) reaches this edge.
TEST_F(FallbackFileStoreTest, AFileOfExactlyTheLargestSizeIsWrittenAndOneByteMoreIsNot) {
  // Header, reference, TAB, base64 of the secret, LF: 24 + 30 + 1 + 1048520 + 1 bytes.
  const std::string reference = "encfile:" + std::string(22, 'r');
  const std::string secret(786390, 'x');  // 1048520 bytes in base64
  ASSERT_EQ(kHeader.size() + reference.size() + 1 + 1048520 + 1,
            service::security::kMaxFallbackFileBytes);
  CASE_ASSERT_OK(store_.set(reference, secret), "set a file of exactly the largest size");
  EXPECT_EQ(file_text().size(), service::security::kMaxFallbackFileBytes);

  // The same entry with a reference one byte longer, in a file of its own.
  const std::string other_path = folder_.file("other.cred");
  FallbackFileStore other{other_path, sealer_};
  const auto one_more = other.set(reference + "s", secret);
  CASE_ASSERT_ERR(one_more, "set one byte more");
  // The size refusal is the file's, in its own words: not a reference the store cannot hold.
  EXPECT_EQ(one_more.error().kind, service::security::SecretStoreErrorKind::WriteFailed);
  EXPECT_TRUE(one_more.error().message.starts_with(
      "the file would be larger than " + std::to_string(service::security::kMaxFallbackFileBytes)))
      << one_more.error().message;
  EXPECT_TRUE(one_more.error().message.contains("remove the entries")) << one_more.error().message;
  EXPECT_FALSE(std::filesystem::exists(other_path)) << "the refused set wrote a file";
}
