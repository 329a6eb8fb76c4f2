#include "linux/systemd_credential.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "case_assertions.hpp"
#include "fallback_file/fallback_file.hpp"
#include "random_text.hpp"
#include "text/base64.hpp"
#include "text_checks.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::FallbackFile;
using service::security::load_systemd_credential;

// Shares no 4 bytes with any message or path of the tests below.
constexpr std::string_view kSecret = "ghp_Q7x9Zk2Wv";

// Sets CREDENTIALS_DIRECTORY to a folder only this user can open, as systemd does for a unit, and
// puts back what it was.
class SystemdCredential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* before = std::getenv("CREDENTIALS_DIRECTORY"); before != nullptr) {
      before_ = before;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "credentials.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    folder_ = pattern;
    ASSERT_EQ(setenv("CREDENTIALS_DIRECTORY", folder_.c_str(), 1), 0);
  }

  void TearDown() override {
    if (before_) {
      setenv("CREDENTIALS_DIRECTORY", before_->c_str(), 1);
    } else {
      unsetenv("CREDENTIALS_DIRECTORY");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The folder's file `name`, made to hold `content`.
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(folder_ + "/" + std::string(name), std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::string folder_;

 private:
  std::optional<std::string> before_;
};

std::string one_entry_file(std::string_view reference, std::string_view secret) {
  FallbackFile file;
  EXPECT_TRUE(file.set(reference, secret).has_value());
  return file.serialize();
}

TEST_F(SystemdCredential, LoadsTheCredentialOfThatName) {
  write("service-fallback", one_entry_file("wincred:github/oauth", kSecret));
  EncryptedFallbackStore store(0x3C);
  const auto loaded = load_systemd_credential("service-fallback", store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, 1U);
  const auto got = store.get("wincred:github/oauth");
  ASSERT_TRUE(got.has_value());
  CASE_EXPECT_SECRET_EQ(*got, kSecret);
}

TEST_F(SystemdCredential, RefusesNamesOutsideTheFolder) {
  // Each of these names a file that exists, so only the name check can refuse it.
  write("secret", one_entry_file("encfile:a", kSecret));
  std::filesystem::create_directory(folder_ + "/sub");
  write("sub/secret", one_entry_file("encfile:a", kSecret));
  struct Row {
    std::string name;
    std::string_view error;
  };
  const Row rows[] = {
      {"", "systemd credential: the name is empty"},
      {".", "systemd credential \".\": not a credential name (one file name, no '/')"},
      {"..", "systemd credential \"..\": not a credential name (one file name, no '/')"},
      {"sub/secret",
       "systemd credential \"sub/secret\": not a credential name (one file name, no '/')"},
      {folder_ + "/secret", ""},
      {std::string("secret\0x", 8),
       "systemd credential \"secret\\0x\": not a credential name (one file name, no '/')"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EncryptedFallbackStore store(0x3C);
    const auto loaded = load_systemd_credential(row.name, store);
    ASSERT_FALSE(loaded.has_value());
    if (!row.error.empty()) {
      EXPECT_EQ(loaded.error(), row.error);
    } else {
      EXPECT_TRUE(loaded.error().ends_with("not a credential name (one file name, no '/')"))
          << loaded.error();
    }
    EXPECT_FALSE(store.get("encfile:a").has_value());
  }
}

TEST_F(SystemdCredential, SaysWhatTheUnitLacks) {
  write("service-fallback", one_entry_file("encfile:a", kSecret));
  const std::string expected =
      "systemd credential service-fallback: CREDENTIALS_DIRECTORY is not set; start the service "
      "from a unit with LoadCredentialEncrypted=service-fallback:<encrypted file>";
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty" : "unset");
    if (empty) {
      ASSERT_EQ(setenv("CREDENTIALS_DIRECTORY", "", 1), 0);
    } else {
      ASSERT_EQ(unsetenv("CREDENTIALS_DIRECTORY"), 0);
    }
    EncryptedFallbackStore store(0x3C);
    const auto loaded = load_systemd_credential("service-fallback", store);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), expected);
  }
}

TEST_F(SystemdCredential, NamesThePathOfAMissingOrRefusedCredential) {
  write("refused", "service-fallback-file 1\nencfile:a\t" + std::string(kSecret) + "\n");
  const std::string missing = folder_ + "/missing";
  EncryptedFallbackStore store(0x3C);
  const auto absent = load_systemd_credential("missing", store);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "fallback file " + missing + ": cannot open: " + std::strerror(ENOENT));
  const auto refused = load_systemd_credential("refused", store);
  ASSERT_FALSE(refused.has_value());
  // The folder's name ends in mkdtemp's 6 random letters and digits, where one of the secret's six
  // 4-byte pieces of letters and digits would turn up about once in 820,000 runs (3 places, each
  // 6 / 62^4): the message is searched without the folder, whose text the comparison below checks.
  std::string message = refused.error();
  if (const auto at = message.find(folder_); at != std::string::npos) {
    message.erase(at, folder_.size());
  }
  EXPECT_FALSE(service::tests::holds_piece_of(message, kSecret));
  EXPECT_EQ(refused.error(), "fallback file " + folder_ +
                                 "/refused: line 2: the secret is not base64: its length is not a "
                                 "multiple of 4");
}

// The program `name` as PATH finds it, or nothing.
std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::string_view folder = folders.substr(0, folders.find(':'));
    folders.remove_prefix(std::min(folders.size(), folder.size() + 1));
    const std::string candidate = std::string(folder) + "/" + std::string(name);
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Runs `program` with `arguments` and returns its exit status, or -1 when it did not exit.
int run(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// The whole way a service's secrets go: systemd-creds encrypts the file under the credential's
// name, and decrypts it into the unit's private folder before the service starts, as systemd does
// for LoadCredentialEncrypted=.
TEST_F(SystemdCredential, LoadsWhatSystemdCredsEncryptedAndDecrypted) {
  const auto systemd_creds = find_program("systemd-creds");
  if (!systemd_creds) {
    GTEST_SKIP() << "systemd-creds is not on PATH";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "systemd-creds encrypts with the host key only as root";
  }
  service::tests::RandomText random;
  SCOPED_TRACE(random.trace());
  FallbackFile file;
  ASSERT_TRUE(file.set("wincred:github/oauth", kSecret).has_value());
  ASSERT_TRUE(file.set("encfile:every-byte", service::tests::every_byte_value()).has_value());
  ASSERT_TRUE(file.set("encfile:random", random.bytes(4096)).has_value());
  std::string plain = file.serialize();

  // The encrypted file and the plain one it is made from live beside the unit's folder, not in it.
  std::string work = (std::filesystem::temp_directory_path() / "systemd-creds.XXXXXX").string();
  ASSERT_NE(mkdtemp(work.data()), nullptr) << std::strerror(errno);
  const std::string plain_path = work + "/plain";
  const std::string encrypted = work + "/service-fallback.cred";
  std::ofstream(plain_path, std::ios::binary)
      .write(plain.data(), static_cast<std::streamsize>(plain.size()));
  const int encrypt = run(*systemd_creds, {"encrypt", "--name=service-fallback", "--with-key=host",
                                           plain_path, encrypted});
  std::filesystem::remove(plain_path);
  const int decrypt = run(*systemd_creds, {"decrypt", "--name=service-fallback", encrypted,
                                           folder_ + "/service-fallback"});
  std::string sealed;
  std::getline(std::ifstream(encrypted, std::ios::binary), sealed, '\0');
  std::filesystem::remove_all(work);
  ASSERT_EQ(encrypt, 0) << "systemd-creds encrypt failed";
  ASSERT_EQ(decrypt, 0) << "systemd-creds decrypt failed";
  // The sealed file is about 8,000 base64 characters in lines of 79, random past a fixed header of
  // 43. The secret's 4-byte pieces of base64 characters alone would turn up there about once in
  // 360 runs (6 pieces, 7,700 places, each 1 / 64^4). A piece holding its '_' never does; its run
  // "Q7x9Zk2Wv", whole, with a chance of about 4e-13 (7,200 places, each 1 / 64^9); the plain
  // file's form of it, its 20 characters of base64, with less than 1e-32.
  std::string encoded(service::security::detail::base64_encoded_size(kSecret.size()), '\0');
  service::security::detail::base64_encode(kSecret, encoded.data());
  EXPECT_FALSE(service::tests::base64_text_holds_piece_of(sealed, kSecret, 9))
      << "the credential is not sealed";
  EXPECT_FALSE(service::tests::base64_text_holds_piece_of(sealed, encoded, 9))
      << "the credential holds the plain file's text";

  EncryptedFallbackStore store(0x3C);
  const auto loaded = load_systemd_credential("service-fallback", store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, 3U);
  for (const std::string_view reference : file.references()) {
    SCOPED_TRACE(reference);
    const auto got = store.get(reference);
    ASSERT_TRUE(got.has_value());
    CASE_EXPECT_SECRET_EQ(*got, file.find(reference).value_or(""));
  }
}

}  // namespace
