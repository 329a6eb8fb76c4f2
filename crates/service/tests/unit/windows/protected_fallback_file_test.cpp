// The protected fallback file against Wine's (or Windows') real DPAPI and file security: what
// service-secret writes, load_protected_fallback_file reads, and nothing else gets through.

#include "windows/protected_fallback_file.hpp"

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "case_assertions.hpp"
#include "fallback_file/fallback_file.hpp"
#include "protected_file_fixture.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "tools/secret_buffer.hpp"
#include "tools/windows/dpapi_sealer.hpp"
#include "windows/dpapi_file.hpp"
#include "windows/file_security.hpp"
#include "windows/text.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::load_protected_fallback_file;
using service::security::detail::FileSecurity;
using service::security::detail::kMaxProtectedFileBytes;
using service::security::detail::read_protected_file;
using service::security::detail::Sid;
using service::security::detail::windows_error_text;
using service::security::detail::write_protected_file;
using service::tests::dacl_problem;
using service::tests::file_bytes;
using service::tests::file_dacl_problem;
using service::tests::running_under_wine;
using service::tests::TempFolder;
using service::tests::write_file_bytes;

constexpr std::string_view kToken = "tok-4f9c2a7e";
constexpr std::string_view kPassword{"pw\0line\nend", 11};
// Two entries, one a wincred: reference backed up under its own name, one a secret with a NUL
// and a line end.
constexpr std::string_view kText =
    "service-fallback-file 1\n"
    "wincred:app/token\tdG9rLTRmOWMyYTdl\n"
    "encfile:db/password\tcHcAbGluZQplbmQ=\n";

FileSecurity own_security() {
  auto user = Sid::of_process_user();
  EXPECT_TRUE(user.has_value());
  auto security = FileSecurity::for_reader(*user);
  EXPECT_TRUE(security.has_value());
  return std::move(*security);
}

void write(const std::string& path, std::string_view plain) {
  FileSecurity security = own_security();
  const auto written = write_protected_file(path, plain, security);
  ASSERT_TRUE(written.has_value()) << written.error().message;
}

// The two entries of kText, each with its secret.
void expect_the_two_entries(const EncryptedFallbackStore& store) {
  const auto token = store.get("wincred:app/token");
  CASE_ASSERT_OK(token, "get wincred:app/token");
  CASE_EXPECT_SECRET_EQ(*token, kToken);
  const auto password = store.get("encfile:db/password");
  CASE_ASSERT_OK(password, "get encfile:db/password");
  CASE_EXPECT_SECRET_EQ(*password, kPassword);
}

TEST(ProtectedFallbackFile, RoundTripThroughDpapi) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  write(path, kText);
  // The file is DPAPI's blob, not the text. The blob is 242 bytes, random past its header: it holds
  // these 21 bytes by chance with less than 1e-48 (222 places, each 256^-21).
  ASSERT_EQ(file_bytes(path).find("service-fallback-file"), std::string::npos);

  EncryptedFallbackStore store(0x5a);
  const auto loaded = load_protected_fallback_file(path, store);
  CASE_ASSERT_OK(loaded, "load");
  EXPECT_EQ(*loaded, 2U);
  ASSERT_NO_FATAL_FAILURE(expect_the_two_entries(store));
}

TEST(ProtectedFallbackFile, NewFileNeverReplacesAnExistingOne) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  write(path, kText);
  const std::string before = file_bytes(path);
  FileSecurity security = own_security();
  const auto again = write_protected_file(path, "service-fallback-file 1\n", security);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_NE(again.error().message.find(path), std::string::npos) << again.error().message;
  EXPECT_TRUE(file_bytes(path) == before) << "the existing file changed";
}

// A plain text of the largest size encrypts to no more than the reader accepts.
TEST(ProtectedFallbackFile, LargestTextFitsTheReadLimit) {
  const TempFolder folder;
  const std::string path = folder.path("largest.bin");
  const std::string plain(service::security::kMaxFallbackFileBytes, 'x');
  write(path, plain);
  const auto size = std::filesystem::file_size(folder.folder() / "largest.bin");
  RecordProperty("dpapi_bytes_for_1_mib", std::to_string(size));
  EXPECT_LE(size, kMaxProtectedFileBytes);
  const auto read = read_protected_file(path);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_TRUE(read->view() == plain) << "the text read back differs";

  FileSecurity security = own_security();
  const std::string longer(service::security::kMaxFallbackFileBytes + 1, 'x');
  const auto refused = write_protected_file(folder.path("longer.bin"), longer, security);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder.folder() / "longer.bin"));
}

// Every single-byte change of the file is refused or gives back exactly the text written: DPAPI's
// blob has fields it does not check, but none that changes the plain text unnoticed.
TEST(ProtectedFallbackFile, ChangedByteIsRefusedOrChangesNothing) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  write(path, kText);
  const std::string original = file_bytes(path);
  const std::string changed_path = folder.path("changed.bin");
  std::size_t refused = 0;
  std::size_t unchanged = 0;
  for (const unsigned flip : {0x01U, 0x80U, 0xFFU}) {
    for (std::size_t at = 0; at < original.size(); ++at) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(flip));
      std::string changed = original;
      changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ flip);
      write_file_bytes(changed_path, changed);

      const auto text = read_protected_file(changed_path);
      EncryptedFallbackStore store(0x33);
      const auto loaded = load_protected_fallback_file(changed_path, store);
      ASSERT_EQ(text.has_value(), loaded.has_value());
      if (!loaded) {
        ++refused;
        EXPECT_NE(loaded.error().find(changed_path), std::string::npos);
        CASE_ASSERT(!store.get("wincred:app/token").has_value());
        continue;
      }
      ++unchanged;
      // A change to the encrypted text or its check value that the check lets through by chance:
      // 2^-128 a change at the most (MD5 under Wine, SHA-512 on Windows), about 2e-36 for all 726.
      ASSERT_TRUE(text->view() == kText) << "a changed file decrypted to another text";
      EXPECT_EQ(*loaded, 2U);
      ASSERT_NO_FATAL_FAILURE(expect_the_two_entries(store));
    }
  }
  RecordProperty("file_bytes", std::to_string(original.size()));
  RecordProperty("changes_refused", std::to_string(refused));
  RecordProperty("changes_without_effect", std::to_string(unchanged));
  EXPECT_GT(refused, 0U);
  // The encrypted text and its MAC are checked at the least.
  EXPECT_GE(refused, kText.size());
}

// Files that are not a protected fallback file: each refused with the path in the error, and a
// Windows error code where Windows reported one; the store is left as it was.
TEST(ProtectedFallbackFile, RefusesWhatIsNotAProtectedFile) {
  const TempFolder folder;
  const std::string missing = folder.path("missing.bin");
  const std::string directory = folder.path("a-folder");
  std::filesystem::create_directory(folder.folder() / "a-folder");
  const std::string oversized = folder.path("oversized.bin");
  write_file_bytes(oversized, std::string(kMaxProtectedFileBytes + 1, '\x01'));
  const std::string largest_garbage = folder.path("largest-garbage.bin");
  write_file_bytes(largest_garbage, std::string(kMaxProtectedFileBytes, '\x01'));
  const std::string empty = folder.path("empty.bin");
  write_file_bytes(empty, "");
  const std::string plain = folder.path("plain.txt");
  write_file_bytes(plain, kText);

  struct Row {
    const std::string& path;
    std::string expected;
  };
  // DPAPI's refusal, whatever its code.
  const std::string undecryptable =
      ": cannot be decrypted (CryptUnprotectData): it was changed, or it was not encrypted on "
      "this machine: ";
  const Row rows[] = {
      {missing, ": cannot be opened: " + windows_error_text(ERROR_FILE_NOT_FOUND)},
      {directory, ": cannot be "},
      {oversized, ": larger than 1052672 bytes, more than a fallback file encrypts to"},
      {largest_garbage, undecryptable},
      {empty, undecryptable},
      {plain, undecryptable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EncryptedFallbackStore store(0x11);
    ASSERT_TRUE(store.set("wincred:app/token", "before").has_value());
    const auto loaded = load_protected_fallback_file(row.path, store);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().rfind("protected fallback file " + row.path, 0), 0U) << loaded.error();
    EXPECT_NE(loaded.error().find(row.expected), std::string::npos) << loaded.error();
    const auto kept = store.get("wincred:app/token");
    CASE_ASSERT_OK(kept, "get");
    CASE_EXPECT_SECRET_EQ(*kept, "before");
  }
}

// A file that decrypts but holds no fallback file is refused by the format's reader, under the
// file's path, and loads nothing.
TEST(ProtectedFallbackFile, DecryptedTextMustBeAFallbackFile) {
  const TempFolder folder;
  const std::string path = folder.path("not-a-fallback-file.bin");
  write(path, "service-fallback-file 1\nwincred:app/token\tp@ss-w0rd!\n");
  EncryptedFallbackStore store(0x22);
  const auto loaded = load_protected_fallback_file(path, store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find(path), std::string::npos) << loaded.error();
  EXPECT_EQ(loaded.error().find("p@ss"), std::string::npos) << "the error holds the secret";
  CASE_ASSERT(!store.get("wincred:app/token").has_value());
}

// The descriptor that files are created with: for the account that runs the process by default,
// for the account named otherwise.
TEST(ProtectedFallbackFile, DescriptorGrantsTheThreeAccounts) {
  const auto user = Sid::of_process_user();
  ASSERT_TRUE(user.has_value()) << user.error();
  const auto system = Sid::well_known(WinLocalSystemSid);
  ASSERT_TRUE(system.has_value()) << system.error();
  const auto administrators = Sid::of_account("Administrators");
  ASSERT_TRUE(administrators.has_value()) << administrators.error();
  EXPECT_EQ(system->text(), "S-1-5-18");
  EXPECT_EQ(administrators->text(), "S-1-5-32-544");
  const auto users = Sid::of_account("Users");
  ASSERT_TRUE(users.has_value()) << users.error();
  EXPECT_EQ(users->text(), "S-1-5-32-545");

  for (const Sid* reader : {&*user, &*users}) {
    SCOPED_TRACE(reader->text());
    auto security = FileSecurity::for_reader(*reader);
    ASSERT_TRUE(security.has_value()) << security.error();
    // Moved, as the sealer holds it: the attributes still point to its own descriptor.
    FileSecurity moved(std::move(*security));
    EXPECT_EQ(moved.attributes()->bInheritHandle, FALSE);
    EXPECT_EQ(dacl_problem(moved.attributes()->lpSecurityDescriptor, *reader), "");
  }
}

// The sealer's file (the temp file that replaces the fallback file) is created with that DACL,
// and what it wrote unseals to the text. Wine 8 keeps no DACL on files, so the file's own is read
// back on Windows only.
TEST(ProtectedFallbackFile, SealedFileHasItsDacl) {
  const TempFolder folder;
  const auto users = Sid::of_account("Users");
  ASSERT_TRUE(users.has_value()) << users.error();
  auto sealer = service::tools::DpapiSealer::for_reader("Users");
  ASSERT_TRUE(sealer.has_value()) << sealer.error();
  const std::string temp = folder.path("fallback.bin.tmp");
  const auto sealed = sealer->seal(kText, folder.path("fallback.bin"), temp);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;

  service::tools::SecretBuffer plain(service::security::kMaxFallbackFileBytes + 1);
  ASSERT_TRUE(sealer->unseal(temp, plain).has_value());
  EXPECT_TRUE(plain.view() == kText) << "the unsealed text differs";
  // A temp file left there (by a writer that stopped; the caller holds the lock) is replaced by a
  // new one, not written into.
  constexpr std::string_view kEmpty = "service-fallback-file 1\n";
  ASSERT_TRUE(sealer->seal(kEmpty, folder.path("fallback.bin"), temp).has_value());
  plain.clear();
  ASSERT_TRUE(sealer->unseal(temp, plain).has_value());
  EXPECT_TRUE(plain.view() == kEmpty) << "the second seal's text differs";

  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps no DACL on files; the descriptor is checked on its own";
  }
  EXPECT_EQ(file_dacl_problem(temp, *users), "");
}

TEST(ProtectedFallbackFile, UnknownReaderIsRefused) {
  const auto sealer = service::tools::DpapiSealer::for_reader("no-such-account-7f3e");
  ASSERT_FALSE(sealer.has_value());
  EXPECT_EQ(sealer.error(), "account no-such-account-7f3e: no such account: " +
                                windows_error_text(ERROR_NONE_MAPPED) +
                                "; name an account as DOMAIN\\name, a service's own account as "
                                "NT SERVICE\\name, or give its SID (S-1-5-...)");
  const auto empty = service::tools::DpapiSealer::for_reader("");
  ASSERT_FALSE(empty.has_value());
}

TEST(ProtectedFallbackFile, UnsealReportsAMissingFile) {
  const TempFolder folder;
  auto sealer = service::tools::DpapiSealer::for_reader(std::nullopt);
  ASSERT_TRUE(sealer.has_value());
  service::tools::SecretBuffer plain(service::security::kMaxFallbackFileBytes + 1);
  const auto missing = sealer->unseal(folder.path("missing.bin"), plain);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().not_found);
  const auto in_missing_folder = sealer->unseal(folder.path("no-folder/missing.bin"), plain);
  ASSERT_FALSE(in_missing_folder.has_value());
  EXPECT_FALSE(in_missing_folder.error().not_found) << in_missing_folder.error().message;
}

}  // namespace
