#include "fallback_file/fallback_file.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "case_assertions.hpp"
#include "fallback_file_text.hpp"
#include "random_text.hpp"
#include "set_outcome_cases.hpp"
#include "text_checks.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::FallbackFile;
using service::security::kMaxFallbackFileBytes;
using service::security::load_fallback_file;
using service::security::load_fallback_file_at;
using service::tests::every_byte_value;
using service::tests::fallback_text_of_size;
using service::tests::holds_piece_of;

constexpr std::string_view kHeader = "service-fallback-file 1\n";

// A secret and its base64 that share no 4 bytes with any message of the file's.
constexpr std::string_view kCanary = "Kz9#canary-Qw8!";
constexpr std::string_view kCanaryBase64 = "S3o5I2NhbmFyeS1Rdzgh";
// An entry that every refused text below holds before its fault, so that a store loaded from it
// would hold the canary.
const std::string kCanaryLine = "encfile:canary\t" + std::string(kCanaryBase64) + "\n";
// A secret typed where its reference belongs.
constexpr std::string_view kMisplacedSecret = "ghp_Misplaced7Token";

std::string with_header(std::string_view entries) {
  return std::string(kHeader) + std::string(entries);
}

// Header, canary line, then `entries`: line numbers of `entries` start at 3.
std::string after_canary(std::string_view entries) {
  return std::string(kHeader) + kCanaryLine + std::string(entries);
}

// A file of `references` in order, each with the secret "s".
std::string text_of(const std::vector<std::string>& references) {
  std::string text(kHeader);
  for (const std::string& reference : references) {
    text += reference + "\tcw==\n";
  }
  return text;
}

std::vector<std::string> numbered_references(std::size_t count) {
  std::vector<std::string> references;
  for (std::size_t i = 0; i < count; ++i) {
    references.push_back("wincred:app/" + std::to_string(i));
  }
  return references;
}

// Where a refused text must leave a store: its own entry kept, the canary not added.
void expect_store_unchanged(const EncryptedFallbackStore& store) {
  const auto kept = store.get("encfile:kept");
  ASSERT_TRUE(kept.has_value()) << "the store lost its entry";
  CASE_EXPECT_SECRET_EQ(*kept, "before");
  EXPECT_FALSE(store.get("encfile:canary").has_value()) << "a refused text added an entry";
}

struct RefusedRow {
  std::string_view label;
  std::string text;
  std::string_view error;
};

std::vector<RefusedRow> refused_rows() {
  std::vector<std::string> twenty = numbered_references(20);
  twenty.push_back(twenty[4]);
  return {
      {"empty", "", "fallback file creds: line 1: empty, without the version line"},
      {"truncated entry", after_canary("encfile:x\tYQ=="),
       "fallback file creds: line 3: no line end after the last line (truncated?)"},
      {"truncated version line", "service-fallback-file 1",
       "fallback file creds: line 1: no line end after the last line (truncated?)"},
      {"unknown version", "service-fallback-file 2\n" + kCanaryLine,
       "fallback file creds: line 1: an unknown version; this reader knows version 1"},
      {"no version line", kCanaryLine,
       "fallback file creds: line 1: not the version line \"service-fallback-file 1\""},
      {"CRLF version line", "service-fallback-file 1\r\n" + kCanaryLine,
       "fallback file creds: line 1: a carriage return (line ends are LF only)"},
      {"CRLF entry", after_canary("encfile:x\tYQ==\r\n"),
       "fallback file creds: line 3: a carriage return (line ends are LF only)"},
      {"CR in a reference", after_canary("encfile:a\rb\tYQ==\n"),
       "fallback file creds: line 3: a carriage return (line ends are LF only)"},
      {"no tab", after_canary("encfile:x YQ==\n"),
       "fallback file creds: line 3: no tab after the reference"},
      {"empty line", after_canary("\n"), "fallback file creds: line 3: an empty line"},
      {"base64 length", after_canary("encfile:x\tYQ=\n"),
       "fallback file creds: line 3: the secret is not base64: its length is not a multiple of 4"},
      {"base64 alphabet", after_canary("encfile:x\tYQ-=\n"),
       "fallback file creds: line 3: the secret is not base64: a character outside its alphabet"},
      {"URL-safe base64", after_canary("encfile:x\t__8=\n"),
       "fallback file creds: line 3: the secret is not base64: a character outside its alphabet"},
      {"a second tab", after_canary("encfile:x\tYWJj\tYWJ\n"),
       "fallback file creds: line 3: the secret is not base64: a character outside its alphabet"},
      {"padding inside", after_canary("encfile:x\tYQ==YQ==\n"),
       "fallback file creds: line 3: the secret is not base64: padding other than at its end"},
      {"three padding characters", after_canary("encfile:x\tY===\n"),
       "fallback file creds: line 3: the secret is not base64: padding other than at its end"},
      {"trailing bits, one byte", after_canary("encfile:x\tYR==\n"),
       "fallback file creds: line 3: the secret is not base64: bits set past its last byte"},
      {"trailing bits, two bytes", after_canary("encfile:x\tYWK=\n"),
       "fallback file creds: line 3: the secret is not base64: bits set past its last byte"},
      {"duplicate", after_canary("encfile:x\tYQ==\nencfile:y\tYQ==\nencfile:x\tYg==\n"),
       "fallback file creds: line 5: a reference already given on line 3"},
      {"duplicate of the canary", after_canary("encfile:canary\tYQ==\n"),
       "fallback file creds: line 3: a reference already given on line 2"},
      {"duplicate among many", text_of(twenty) + kCanaryLine,
       "fallback file creds: line 22: a reference already given on line 6"},
      {"empty reference", after_canary("\tYQ==\n"),
       "fallback file creds: line 3: invalid reference: secret_ref is required"},
      {"blank reference", after_canary(" \xc2\xa0\tYQ==\n"),
       "fallback file creds: line 3: invalid reference: secret_ref is required"},
      {"reference without a scheme", after_canary("github/token\tYQ==\n"),
       "fallback file creds: line 3: invalid reference: secret_ref must start with wincred: or "
       "encfile:"},
      {"reference after a blank", after_canary(" wincred:x\tYQ==\n"),
       "fallback file creds: line 3: invalid reference: secret_ref must start with wincred: or "
       "encfile:"},
      {"a secret as the reference", after_canary(std::string(kMisplacedSecret) + "\tYQ==\n"),
       "fallback file creds: line 3: invalid reference: secret_ref must start with wincred: or "
       "encfile:"},
      {"one byte past the limit", fallback_text_of_size(kMaxFallbackFileBytes + 1),
       "fallback file creds: larger than 1048576 bytes, the limit"},
  };
}

TEST(FallbackFile, ParsesTheDocumentedForm) {
  const std::string text = with_header(
      "wincred:github/oauth\tZ2hwX3NlY3JldA==\n"
      "encfile:empty\t\n");
  const auto file = FallbackFile::parse(text, "creds");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->references(),
            (std::vector<std::string_view>{"wincred:github/oauth", "encfile:empty"}));
  const auto secret = file->find("wincred:github/oauth");
  ASSERT_TRUE(secret.has_value());
  CASE_EXPECT_SECRET_EQ(secret.value_or(""), "ghp_secret");
  const auto empty = file->find("encfile:empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty.value_or("not empty").empty());
  EXPECT_FALSE(file->find("encfile:absent").has_value());
  EXPECT_TRUE(file->serialize() == text) << "serialize did not give back the parsed text";
}

TEST(FallbackFile, TheVersionLineAloneIsAFileWithoutEntries) {
  EXPECT_EQ(FallbackFile().serialize(), kHeader);
  const auto file = FallbackFile::parse(kHeader, "creds");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->size(), 0U);
  EncryptedFallbackStore store(0x01);
  EXPECT_EQ(load_fallback_file(kHeader, "creds", store), 0U);
}

// What references are made of beyond their scheme: any character but TAB, CR and LF.
constexpr std::string_view kReferenceAlphabet[] = {"a",        "Z",
                                                   "0",        "/",
                                                   "-",        " ",
                                                   "\x01",     std::string_view("\0", 1),
                                                   "\xc3\xa9", "\xf0\x9f\x94\x91",
                                                   "\xff"};

TEST(FallbackFile, RoundTripsEveryByteValueAndRandomSecrets) {
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  std::vector<std::string> secrets = {every_byte_value(),   "",  "\n", "\r\n", "\t",
                                      std::string(1, '\0'), "a", "ab", "abc"};
  for (int i = 0; i < 200; ++i) {
    secrets.push_back(random.bytes(random.size_between(0, 300)));
  }
  FallbackFile file;
  std::vector<std::string> references;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    references.push_back((random.coin() ? "encfile:" : "wincred:") + std::to_string(i) +
                         random.pick(kReferenceAlphabet, random.size_between(0, 8)));
    ASSERT_TRUE(file.set(references.back(), secrets[i]).has_value());
  }
  const std::string text = file.serialize();
  const auto parsed = FallbackFile::parse(text, "creds");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->serialize() == text) << "the text changed through parse and serialize";
  EncryptedFallbackStore store(0x33);
  const auto loaded = load_fallback_file(text, "creds", store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, secrets.size());
  ASSERT_EQ(parsed->size(), secrets.size());
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "secret #" << i);
    EXPECT_EQ(parsed->references()[i], references[i]);
    const auto found = parsed->find(references[i]);
    ASSERT_TRUE(found.has_value());
    CASE_EXPECT_SECRET_EQ(found.value_or(""), secrets[i]);
    const auto got = store.get(references[i]);
    ASSERT_TRUE(got.has_value());
    CASE_EXPECT_SECRET_EQ(*got, secrets[i]);
  }
}

TEST(FallbackFile, RefusesEachFaultWithItsLineAndNoSecret) {
  for (const RefusedRow& row : refused_rows()) {
    SCOPED_TRACE(row.label);
    const auto parsed = FallbackFile::parse(row.text, "creds");
    ASSERT_FALSE(parsed.has_value()) << "accepted";
    EncryptedFallbackStore store(0x21);
    ASSERT_TRUE(store.set("encfile:kept", "before").has_value());
    const auto loaded = load_fallback_file(row.text, "creds", store);
    ASSERT_FALSE(loaded.has_value()) << "loaded";
    for (const std::string_view secret : {kCanary, kCanaryBase64, kMisplacedSecret}) {
      ASSERT_FALSE(holds_piece_of(parsed.error(), secret)) << "the error holds a piece of a secret";
      ASSERT_FALSE(holds_piece_of(loaded.error(), secret)) << "the error holds a piece of a secret";
    }
    EXPECT_EQ(parsed.error(), row.error);
    EXPECT_EQ(loaded.error(), row.error);
    expect_store_unchanged(store);
  }
}

TEST(FallbackFile, TakesATextOfExactlyTheLimit) {
  const std::string text = fallback_text_of_size(kMaxFallbackFileBytes);
  ASSERT_EQ(text.size(), kMaxFallbackFileBytes);
  EncryptedFallbackStore store(0x44);
  const auto loaded = load_fallback_file(text, "creds", store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, 1U);
  const auto file = FallbackFile::parse(text, "creds");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->serialize().size(), kMaxFallbackFileBytes);
}

TEST(FallbackFile, FindsDuplicatesAmongManyEntries) {
  // Past a few entries the search for a repeated reference goes through a hash table: every
  // reference must still be told apart from the others, and its repeat found.
  for (const std::size_t count : {1U, 16U, 17U, 100U, 5000U}) {
    SCOPED_TRACE(testing::Message() << count << " entries");
    std::vector<std::string> references = numbered_references(count);
    EncryptedFallbackStore store(0x05);
    ASSERT_EQ(load_fallback_file(text_of(references), "creds", store), count);
    references.push_back(references[count / 2]);
    const auto parsed = FallbackFile::parse(text_of(references), "creds");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "fallback file creds: line " + std::to_string(count + 2) +
                                  ": a reference already given on line " +
                                  std::to_string(count / 2 + 2));
  }
}

TEST(FallbackFile, SetReplacesInPlaceAndAddsAtTheEnd) {
  FallbackFile file;
  ASSERT_TRUE(file.set("encfile:a", "1").has_value());
  ASSERT_TRUE(file.set("wincred:b", "2").has_value());
  ASSERT_TRUE(file.set("encfile:a", "a longer secret than before").has_value());
  EXPECT_EQ(file.references(), (std::vector<std::string_view>{"encfile:a", "wincred:b"}));
  const auto a = file.find("encfile:a");
  ASSERT_TRUE(a.has_value());
  CASE_EXPECT_SECRET_EQ(a.value_or(""), "a longer secret than before");
  EXPECT_TRUE(file.remove("encfile:a"));
  EXPECT_FALSE(file.remove("encfile:a"));
  EXPECT_EQ(file.references(), (std::vector<std::string_view>{"wincred:b"}));
  EXPECT_TRUE(file.serialize() == with_header("wincred:b\tMg==\n")) << "unexpected text";
}

// Among other entries, find and set take the reference's own entry and no other: set replaces
// it where it is, or adds one at the end, and leaves every other entry as it was.
TEST(FallbackFile, FindAndSetTakeOnlyTheReferencesOwnEntry) {
  const std::string_view reference = service::tests::kSetOutcomeReference;
  for (const auto& row : service::tests::set_outcome_cases()) {
    SCOPED_TRACE(row.label);
    FallbackFile file;
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      ASSERT_TRUE(file.set(row.held[i], service::tests::held_secret(i)).has_value()) << row.held[i];
    }
    EXPECT_EQ(file.find(reference).has_value(), row.replaces);
    ASSERT_TRUE(file.set(reference, "the-new-secret").has_value());
    std::vector<std::string_view> expected(row.held.begin(), row.held.end());
    if (!row.replaces) {
      expected.push_back(reference);
    }
    EXPECT_EQ(file.references(), expected);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      const std::string held =
          row.held[i] == reference ? "the-new-secret" : service::tests::held_secret(i);
      CASE_EXPECT_SECRET_EQ(file.find(row.held[i]).value_or("(none)"), held) << row.held[i];
    }
    CASE_EXPECT_SECRET_EQ(file.find(reference).value_or("(none)"), "the-new-secret");
  }
}

TEST(FallbackFile, SetRefusesWhatTheFileCannotHold) {
  struct Row {
    std::string_view label;
    std::string reference;
    std::string_view error;
  };
  const Row rows[] = {
      {"tab", "encfile:a\tb", "invalid reference: it holds a tab or a line end"},
      {"LF", "encfile:a\nb", "invalid reference: it holds a tab or a line end"},
      {"CR", "encfile:a\r", "invalid reference: it holds a tab or a line end"},
      {"blank", " ", "invalid reference: secret_ref is required"},
      {"no scheme", std::string(kMisplacedSecret),
       "invalid reference: secret_ref must start with wincred: or encfile:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FallbackFile file;
    const auto set = file.set(row.reference, kCanary);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error(), row.error);
    EXPECT_EQ(file.size(), 0U);
  }
}

TEST(FallbackFile, SetRefusesAnEntryPastTheLimit) {
  auto file = FallbackFile::parse(fallback_text_of_size(kMaxFallbackFileBytes), "creds");
  ASSERT_TRUE(file.has_value()) << file.error();
  FallbackFile full = std::move(*file);
  const auto added = full.set("encfile:more", "");
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), "the file would be larger than 1048576 bytes, the limit");
  EXPECT_EQ(full.size(), 1U);
  // Replacing the one entry with a shorter secret is within the limit.
  const std::string reference(full.references().front());
  EXPECT_TRUE(full.set(reference, "short").has_value());
}

TEST(FallbackFile, SetTakesAnEntryUpToTheLimitExactly) {
  // "encfile:m\t\n": 11 bytes of entry with an empty secret, 15 with a secret of 1 to 3 bytes.
  struct Row {
    std::string_view label;
    std::size_t room;  // bytes left under the limit
    std::string_view secret;
    bool taken;
  };
  const Row rows[] = {
      {"empty, filling the file", 11, "", true},
      {"empty, one byte over", 10, "", false},
      {"one byte, filling the file", 15, "a", true},
      {"three bytes, one byte over", 14, "abc", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto file =
        FallbackFile::parse(fallback_text_of_size(kMaxFallbackFileBytes - row.room), "creds");
    ASSERT_TRUE(file.has_value()) << file.error();
    const auto added = file->set("encfile:m", row.secret);
    EXPECT_EQ(added.has_value(), row.taken);
    EXPECT_EQ(file->size(), row.taken ? 2U : 1U);
    if (row.taken) {
      EXPECT_EQ(file->serialize().size(), kMaxFallbackFileBytes);
    }
  }
}

TEST(FallbackFile, LoadIntoSetsEveryEntry) {
  FallbackFile file;
  ASSERT_TRUE(file.set("encfile:a", "1").has_value());
  ASSERT_TRUE(file.set("wincred:b", std::string(1, '\0')).has_value());
  EncryptedFallbackStore store(0x7F);
  ASSERT_TRUE(file.load_into(store).has_value());
  for (const std::string_view reference : file.references()) {
    const auto got = store.get(reference);
    ASSERT_TRUE(got.has_value()) << reference;
    CASE_EXPECT_SECRET_EQ(*got, file.find(reference).value_or(""));
  }
}

int process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

// A folder of its own under the system's temporary folder, removed with what it holds. Named
// after this process, since another copy of the suite may run the same test at the same time and
// would remove a folder of the same name under it.
class TempFolder {
 public:
  TempFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("fallback_file_test_" + std::to_string(process_id()) + "_" +
               std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directory(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // `name` in the folder, made to hold `content`; its path.
  [[nodiscard]] std::string write(std::string_view name, std::string_view content) const {
    const std::filesystem::path path = path_ / name;
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path.string();
  }
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(FallbackFileAt, LoadsAFileFromDisk) {
  const TempFolder folder;
  const std::string path = folder.write(
      "creds", with_header("encfile:a\tYQ==\nwincred:b\t" + std::string(kCanaryBase64) + "\n"));
  EncryptedFallbackStore store(0x10);
  const auto loaded = load_fallback_file_at(path, store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, 2U);
  const auto got = store.get("wincred:b");
  ASSERT_TRUE(got.has_value());
  CASE_EXPECT_SECRET_EQ(*got, kCanary);
}

#if !defined(_WIN32)
// The number of descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}
#endif

TEST(FallbackFileAt, NamesThePathInEveryError) {
  const TempFolder folder;
  struct Row {  // NOLINT(bugprone-exception-escape): its moves are noexcept
    std::string_view label;
    std::string path;
    std::string error;
  };
  const std::string missing = folder.path() + "/missing";
  const std::string at_limit =
      folder.write("at_limit", fallback_text_of_size(kMaxFallbackFileBytes));
  const std::string past_limit =
      folder.write("past_limit", fallback_text_of_size(kMaxFallbackFileBytes + 1));
  const std::string refused = folder.write("refused", after_canary("encfile:x\tYQ=\n"));
  std::vector<Row> rows = {
      {"missing", missing, "fallback file " + missing + ": cannot open: " + std::strerror(ENOENT)},
      {"a folder", folder.path(),
       "fallback file " + folder.path() + ": cannot open: " + std::strerror(EISDIR)},
      {"one byte past the limit", past_limit,
       "fallback file " + past_limit + ": larger than 1048576 bytes, the limit"},
      {"refused", refused,
       "fallback file " + refused +
           ": line 3: the secret is not base64: its length is not a multiple of 4"},
      {"NUL in the path", at_limit + std::string(1, '\0'),
       "fallback file " + at_limit + std::string(1, '\0') +
           ": cannot open: the path holds a NUL byte"},
  };
#if !defined(_WIN32)
  // A FIFO would block a plain open until something writes to it.
  const std::string fifo = folder.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  rows.push_back({"a FIFO", fifo, "fallback file " + fifo + ": cannot open: not a regular file"});
  // A device reads like a file (empty, or endless) but is no more a fallback file than a FIFO.
  rows.push_back({"a character device", "/dev/null",
                  "fallback file /dev/null: cannot open: not a regular file"});
  const std::size_t descriptors_before = open_descriptors();
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EncryptedFallbackStore store(0x21);
    ASSERT_TRUE(store.set("encfile:kept", "before").has_value());
    const auto loaded = load_fallback_file_at(row.path, store);
    ASSERT_FALSE(loaded.has_value());
    // What varies from run to run in the path is digits alone (the process id, GoogleTest's
    // shuffle seed), and no 4 bytes of the canary's base64 are digits: no chance of a false alarm.
    EXPECT_FALSE(holds_piece_of(loaded.error(), kCanaryBase64));
    EXPECT_EQ(loaded.error(), row.error);
    expect_store_unchanged(store);
  }
#if !defined(_WIN32)
  // Every refusal after the open closes what it opened.
  EXPECT_EQ(open_descriptors(), descriptors_before);
#endif
  EncryptedFallbackStore store(0x21);
  EXPECT_EQ(load_fallback_file_at(at_limit, store), 1U);
}

// Version lines, each followed by an entry: only the exact line is version 1.
TEST(FallbackFileVersionLine, OnlyTheExactLineIsVersionOne) {
  constexpr std::string_view kUnknown = "an unknown version; this reader knows version 1";
  constexpr std::string_view kNotVersion = "not the version line \"service-fallback-file 1\"";
  constexpr std::string_view kCr = "a carriage return (line ends are LF only)";
  struct Row {
    std::string_view label;
    std::string line;
    std::string_view error;  // on line 1; empty when the file is taken
  };
  const Row rows[] = {
      {"exact", "service-fallback-file 1", ""},
      {"version 10", "service-fallback-file 10", kUnknown},
      {"version 11", "service-fallback-file 11", kUnknown},
      {"version 2", "service-fallback-file 2", kUnknown},
      {"version 0", "service-fallback-file 0", kUnknown},
      {"leading zero", "service-fallback-file 01", kUnknown},
      {"a minor version", "service-fallback-file 1.0", kUnknown},
      {"trailing blank", "service-fallback-file 1 ", kUnknown},
      {"trailing text", "service-fallback-file 1 beta", kUnknown},
      {"trailing tab", "service-fallback-file 1\tYQ==", kUnknown},
      {"trailing NUL", std::string("service-fallback-file 1\0", 24), kUnknown},
      {"no number", "service-fallback-file ", kUnknown},
      {"two blanks", "service-fallback-file  1", kUnknown},
      {"no blank", "service-fallback-file1", kNotVersion},
      {"name alone", "service-fallback-file", kNotVersion},
      {"capital", "Service-fallback-file 1", kNotVersion},
      {"leading blank", " service-fallback-file 1", kNotVersion},
      {"CR at its end", "service-fallback-file 1\r", kCr},
      {"CR after version 10", "service-fallback-file 10\r", kCr},
      {"CR first", "\rservice-fallback-file 1", kCr},
      {"CR inside", "service-fallback-file\r1", kCr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string text = row.line + "\n" + kCanaryLine;
    const auto parsed = FallbackFile::parse(text, "creds");
    EncryptedFallbackStore store(0x21);
    ASSERT_TRUE(store.set("encfile:kept", "before").has_value());
    const auto loaded = load_fallback_file(text, "creds", store);
    if (row.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->size(), 1U);
      EXPECT_EQ(loaded, 1U);
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << "taken as version 1";
    ASSERT_FALSE(loaded.has_value()) << "loaded as version 1";
    const std::string error = "fallback file creds: line 1: " + std::string(row.error);
    EXPECT_EQ(parsed.error(), error);
    EXPECT_EQ(loaded.error(), error);
    expect_store_unchanged(store);
  }
}

// Lines of a file whose editor wrote CR LF line ends, each malformed besides: the CR is named,
// being the likely cause of the rest. Only a fault of the whole text comes before it.
TEST(FallbackFileCrLf, EachMalformedLineReportsTheCarriageReturn) {
  constexpr std::string_view kCr =
      "fallback file creds: line 3: a carriage return (line ends are LF only)";
  struct Row {
    std::string_view label;
    std::string line;  // after the version and the canary's lines
    std::string_view error;
  };
  const Row rows[] = {
      {"no tab", "encfile:x YQ==\r\n", kCr},
      {"a reference alone", "encfile:x\r\n", kCr},
      {"an empty line", "\r\n", kCr},
      {"a blank line", " \r\n", kCr},
      {"CR between reference and secret, no tab", "encfile:x\rYQ==\n", kCr},
      {"sound entry", "encfile:x\tYQ==\r\n", kCr},
      {"empty secret", "encfile:x\t\r\n", kCr},
      {"base64 of a wrong length", "encfile:x\tYQ=\r\n", kCr},
      {"base64 outside its alphabet", "encfile:x\tYQ-=\r\n", kCr},
      {"CR inside the base64", "encfile:x\tY\rQ=\n", kCr},
      {"empty reference", "\tYQ==\r\n", kCr},
      {"reference without a scheme", "github/token\tYQ==\r\n", kCr},
      {"a secret as the reference", std::string(kMisplacedSecret) + "\tYQ==\r\n", kCr},
      {"CR ending the reference", "encfile:x\r\tYQ==\n", kCr},
      {"CR in the reference and at the end", "encfile:a\rb\tYQ==\r\n", kCr},
      {"a repeated reference", "encfile:canary\tYQ==\r\n", kCr},
      {"truncated", "encfile:x\tYQ==\r",
       "fallback file creds: line 3: no line end after the last line (truncated?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string text = after_canary(row.line);
    const auto parsed = FallbackFile::parse(text, "creds");
    ASSERT_FALSE(parsed.has_value()) << "accepted";
    EncryptedFallbackStore store(0x21);
    ASSERT_TRUE(store.set("encfile:kept", "before").has_value());
    const auto loaded = load_fallback_file(text, "creds", store);
    ASSERT_FALSE(loaded.has_value()) << "loaded";
    for (const std::string_view secret : {kCanary, kCanaryBase64, kMisplacedSecret}) {
      ASSERT_FALSE(holds_piece_of(parsed.error(), secret)) << "the error holds a piece of a secret";
    }
    EXPECT_EQ(parsed.error(), row.error);
    EXPECT_EQ(loaded.error(), row.error);
    expect_store_unchanged(store);
  }
  // A whole file of CR LF lines stops at its first.
  const auto parsed =
      FallbackFile::parse("service-fallback-file 1\r\nencfile:x\tYQ==\r\n", "creds");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(),
            "fallback file creds: line 1: a carriage return (line ends are LF only)");
}

}  // namespace
