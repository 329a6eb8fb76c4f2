// The systemd-creds sealer, against the real systemd-creds (as root; skipped otherwise, with the
// reason) and against small shell programs that stand for it where the real one cannot show a
// fault or a limit: what argv, environment and input the child gets, outputs at and past each
// limit, each refusal systemd-creds words, a child that stops reading, one that fails, a program
// that is not there, and paths that are not regular files, refused before any child runs.

#include "tools/linux/systemd_creds_sealer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_assertions.hpp"
#include "fallback_file/fallback_file.hpp"
#include "scratch_folder.hpp"
#include "text/utf8.hpp"
#include "tools/fallback_file_store.hpp"
#include "tools/file_replace.hpp"
#include "tools/linux/child_process.hpp"
#include "tools/secret_buffer.hpp"
#include "unit/tools/linux/test_processes.hpp"

namespace {

using service::security::FallbackFile;
using service::security::kMaxFallbackFileBytes;
using service::tests::contents_of;
using service::tests::mode_of;
using service::tests::names_in;
using service::tools::FallbackFileStore;
using service::tools::kMaxHostSealedPlainBytes;
using service::tools::kSealedLimit;
using service::tools::run_child;
using service::tools::SealError;
using service::tools::SealKey;
using service::tools::SecretBuffer;
using service::tools::SystemdCredsSealer;
using service::tools::temp_path_for;

// Where the build found systemd-creds.
constexpr std::string_view kSystemdCreds = SERVICE_SYSTEMD_CREDS;

constexpr std::string_view kSecret = "gho_Q7vXzSealed9wJ242";

// Plain text with bytes a line-based tool would mangle.
const std::string kPlain =
    std::string("service-fallback-file 1\nencfile:a\tZ2hv\n") + '\0' + "\r\n";

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SealerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.made()); }

  [[nodiscard]] std::string program(const std::string& name, const std::string& body) const {
    return folder_.program(name, body);
  }

  // A stand-in that records that it ran, for paths that must be refused before any child runs.
  [[nodiscard]] std::string recording(const std::string& record) const {
    return program("recording", "echo ran > " + record + "; exit 1");
  }

  // Some tests act as nobody in it, as root.
  service::tests::ScratchFolder folder_{service::tests::ScratchFolder::Reach::every_account};
  std::string path_ = folder_.file("service.cred");
  SecretBuffer plain_{kMaxFallbackFileBytes + 1};
};

class RealSystemdCreds : public SealerTest {
 protected:
  void SetUp() override {
    SealerTest::SetUp();
    if (::geteuid() != 0) {
      GTEST_SKIP() << "systemd-creds encrypts with the host key only as root";
    }
    if (::access(std::string(kSystemdCreds).c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no systemd-creds at " << kSystemdCreds;
    }
  }

  // Runs the real systemd-creds with `arguments` and `input`; its output in `output`.
  ::testing::AssertionResult creds(const std::vector<std::string>& arguments,
                                   std::string_view input, SecretBuffer& output,
                                   std::string* said = nullptr) const {
    auto run = run_child(std::string(kSystemdCreds), arguments, input, output);
    if (!run) {
      return ::testing::AssertionFailure() << run.error().message;
    }
    if (said != nullptr) {
      *said = run->error_output;
    }
    if (run->exit_status != 0) {
      return ::testing::AssertionFailure()
             << "systemd-creds exited with " << run->exit_status << ": " << run->error_output;
    }
    return ::testing::AssertionSuccess();
  }

  // Seals `plain` with the host key under `name` with systemd-creds itself, past any limit of
  // this command's, into `path`.
  void seal_directly(std::string_view plain, const std::string& name, const std::string& path) {
    SecretBuffer sealed(std::size_t{4} << 20U);
    ASSERT_TRUE(creds({"encrypt", "--with-key=host", "--name=" + name, "-", "-"}, plain, sealed));
    write_file(path, sealed.view());
    ::chmod(path.c_str(), 0600);
  }

  SystemdCredsSealer sealer_{std::string(kSystemdCreds)};
};

TEST_F(RealSystemdCreds, SealsAndUnsealsEveryByte) {
  CASE_ASSERT_OK(sealer_.seal(kPlain, path_, temp_path_for(path_)), "seal");
  EXPECT_EQ(mode_of(temp_path_for(path_)), 0600);
  CASE_ASSERT_OK(sealer_.verify(temp_path_for(path_), path_, kPlain), "verify");
  CASE_ASSERT_OK(sealer_.replace(temp_path_for(path_), path_), "replace");
  // systemd-creds writes base64, which never holds the ':': no chance of a false alarm.
  EXPECT_EQ(contents_of(path_).find("encfile:a"), std::string::npos) << "the file is not sealed";
  CASE_ASSERT_OK(sealer_.unseal(path_, plain_), "unseal");
  CASE_EXPECT_SECRET_EQ(plain_.view(), kPlain);
}

// systemd-creds binds the credential to its name: a copy under another name is refused, and the
// message says which name to keep.
TEST_F(RealSystemdCreds, ACopyUnderAnotherNameIsRefusedWithTheNameToKeep) {
  CASE_ASSERT_OK(sealer_.seal(kPlain, path_, temp_path_for(path_)), "seal");
  CASE_ASSERT_OK(sealer_.replace(temp_path_for(path_), path_), "replace");
  const std::string renamed = folder_.file("-other.cred");
  std::filesystem::copy_file(path_, renamed);
  const std::string expected = renamed +
                               ": the file was sealed as service.cred; keep that file "
                               "name (rename it back to " +
                               path_ + ")";
  const auto unsealed = sealer_.unseal(renamed, plain_);
  CASE_ASSERT_ERR(unsealed, "unseal a renamed copy");
  EXPECT_FALSE(unsealed.error().not_found);
  EXPECT_TRUE(unsealed.error().message.starts_with(expected)) << unsealed.error().message;
  EXPECT_EQ(plain_.size(), 0U);
  const auto ready = sealer_.check_ready(renamed);
  CASE_ASSERT_ERR(ready, "a set into a renamed copy");
  EXPECT_TRUE(ready.error().message.starts_with(expected)) << ready.error().message;
  // verify decrypts under the final name, not the temp file's.
  const auto verified = sealer_.verify(path_, renamed, kPlain);
  CASE_ASSERT_ERR(verified, "verify a file sealed under another name");
  EXPECT_NE(verified.error().find("the file was sealed as service.cred"), std::string::npos)
      << verified.error();
}

// A changed byte anywhere, a cut file, or bytes that were never sealed: all "tampered or not
// sealed for this machine", with systemd-creds's own words after.
TEST_F(RealSystemdCreds, ATamperedFileIsCalledSo) {
  CASE_ASSERT_OK(sealer_.seal(kPlain, path_, temp_path_for(path_)), "seal");
  CASE_ASSERT_OK(sealer_.replace(temp_path_for(path_), path_), "replace");
  const std::string sealed = contents_of(path_);
  std::string flipped = sealed;
  flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& broken : {flipped, sealed.substr(0, 40) + "\n", std::string("xyz\n")}) {
    write_file(path_, broken);
    const auto unsealed = sealer_.unseal(path_, plain_);
    CASE_ASSERT_ERR(unsealed, "unseal a broken file");
    EXPECT_TRUE(unsealed.error().message.starts_with(
        path_ + " is tampered or not sealed for this machine: systemd-creds cannot decrypt it ("))
        << unsealed.error().message;
    const auto ready = sealer_.check_ready(path_);
    CASE_ASSERT_ERR(ready, "a set into a broken file");
    EXPECT_EQ(ready.error().message, unsealed.error().message);
  }
}

TEST_F(RealSystemdCreds, AMissingFileIsNotFoundAndReady) {
  const auto unsealed = sealer_.unseal(path_, plain_);
  CASE_ASSERT_ERR(unsealed, "unseal a missing file");
  EXPECT_TRUE(unsealed.error().not_found);
  CASE_ASSERT_OK(sealer_.check_ready(path_), "a set that starts the file");
  EXPECT_TRUE(names_in(folder_.file("")).empty()) << "check_ready left something behind";
}

// The installed systemd-creds decrypts a sealed file of exactly kSealedLimit bytes and refuses one
// a byte longer. The file is padded with line ends, which base64 skips.
TEST_F(RealSystemdCreds, TheLimitIsTheInstalledSystemdCredsOwn) {
  const std::string plain(100, 'p');
  SecretBuffer sealed(std::size_t{4} << 20U);
  ASSERT_TRUE(creds({"encrypt", "--name=x", "-", "-"}, plain, sealed));
  std::string at_limit(sealed.view());
  ASSERT_LT(at_limit.size(), kSealedLimit);
  at_limit.append(kSealedLimit - at_limit.size(), '\n');
  SecretBuffer out(plain.size() + 1);
  EXPECT_TRUE(creds({"decrypt", "--name=x", "-", "-"}, at_limit, out));
  CASE_EXPECT_SECRET_EQ(out.view(), plain);
  out.clear();
  std::string said;
  EXPECT_FALSE(creds({"decrypt", "--name=x", "-", "-"}, at_limit + "\n", out, &said));
  EXPECT_NE(said.find("allowed size: " + std::to_string(kSealedLimit)), std::string::npos) << said;
}

// The most plain text a short name fits, sealed with the host key, and one byte more.
TEST_F(RealSystemdCreds, TheLargestTextThatFitsSealsAndOneMoreByteIsRefused) {
  SystemdCredsSealer host(std::string(kSystemdCreds), SealKey::Host);
  const std::string path = folder_.file("x");
  const std::string fits(kMaxHostSealedPlainBytes, 'f');
  CASE_ASSERT_OK(host.seal(fits, path, temp_path_for(path)), "seal the most that fits");
  EXPECT_LE(std::filesystem::file_size(temp_path_for(path)), kSealedLimit);
  CASE_ASSERT_OK(host.verify(temp_path_for(path), path, fits), "read it back");
  host.discard(temp_path_for(path));
  const auto over = host.seal(fits + "f", path, temp_path_for(path));
  CASE_ASSERT_ERR(over, "seal a byte more");
  EXPECT_TRUE(over.error().too_large);
  EXPECT_EQ(over.error().message,
            "the file would be 1179650 bytes sealed, more than the 1179648 bytes systemd-creds "
            "decrypts, so systemd could not load it; nothing was written. Remove entries, or keep "
            "some secrets in a second file");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path))) << "a refused seal wrote the file";
}

// An earlier version's file, over the limit: read with its line ends taken out where that brings
// it under, so that entries can be removed until it fits; one that even then does not fit is
// refused, saying how to recover.
TEST_F(RealSystemdCreds, AFileOverTheLimitCanShrinkUntilItFits) {
  FallbackFile file;
  const std::string big(3000, 'b');
  for (int entry = 0; entry < 220; ++entry) {
    CASE_ASSERT_OK(file.set("encfile:e" + std::to_string(entry), big), "build the file");
  }
  std::string text = file.serialize();
  seal_directly(text, "service.cred", path_);
  const auto size = std::filesystem::file_size(path_);
  ASSERT_GT(size, kSealedLimit);
  const auto loadable = sealer_.check_loadable(path_);
  CASE_ASSERT_ERR(loadable, "a file systemd would not load");
  EXPECT_EQ(loadable.error().message,
            path_ + " is " + std::to_string(size) +
                " bytes sealed, more than the 1179648 bytes systemd-creds decrypts, so systemd "
                "cannot load it. Remove entries (service-secret remove REFERENCE --file " +
                path_ + "; list shows them) until it fits: a smaller file is written whole");
  CASE_ASSERT_ERR(sealer_.check_ready(path_), "a set into it");
  CASE_ASSERT_OK(sealer_.unseal(path_, plain_), "read it anyway");
  CASE_EXPECT_SECRET_EQ(plain_.view(), text);

  FallbackFileStore store(path_, sealer_);
  for (int entry = 0; entry < 10; ++entry) {
    CASE_ASSERT_OK(store.remove("encfile:e" + std::to_string(entry)), "remove an entry");
  }
  CASE_ASSERT_OK(sealer_.check_loadable(path_), "the smaller file");
  SecretBuffer out(kMaxFallbackFileBytes + 1);
  EXPECT_TRUE(creds({"decrypt", "--name=service.cred", path_, "-"}, {}, out));

  // A megabyte of plain text seals to 1.4 MB: not even without its line ends.
  text.assign(kMaxFallbackFileBytes, 'm');
  seal_directly(text, "service.cred", path_);
  plain_.clear();
  const auto unsealed = sealer_.unseal(path_, plain_);
  CASE_ASSERT_ERR(unsealed, "a file beyond rescue");
  EXPECT_EQ(unsealed.error().message,
            path_ + " is " + std::to_string(std::filesystem::file_size(path_)) +
                " bytes sealed, more than the 1179648 bytes systemd-creds decrypts: neither "
                "systemd nor this command can read it. Restore it from a backup made before it "
                "grew, or move it away and set each secret again into a new file");
  service::tools::wipe(text);
}

// The key is the one --with-key names; one this machine lacks is found before a set reads input.
TEST_F(RealSystemdCreds, TheKeyNamedIsTheKeyUsed) {
  SystemdCredsSealer host(std::string(kSystemdCreds), SealKey::Host);
  CASE_ASSERT_OK(host.check_ready(path_), "the host key");
  SecretBuffer out(64);
  if (creds({"has-tpm2", "--quiet"}, {}, out)) {
    GTEST_SKIP() << "this machine has a TPM2, so every key choice works here";
  }
  SystemdCredsSealer tpm2(std::string(kSystemdCreds), SealKey::Tpm2);
  const auto ready = tpm2.check_ready(path_);
  CASE_ASSERT_ERR(ready, "a TPM2 key without a TPM2");
  EXPECT_TRUE(
      ready.error().message.starts_with("cannot encrypt " + path_ + " with --with-key=tpm2: "))
      << ready.error().message;
}

// The store over the real sealer: the file on disk is sealed, and a change stopped between the
// sealed write and the rename leaves the old file whole and readable.
TEST_F(RealSystemdCreds, TheStoreKeepsTheFileSealedAndWhole) {
  FallbackFileStore store(path_, sealer_);
  CASE_ASSERT_OK(store.set("encfile:a", kSecret), "set");
  // systemd-creds writes base64, which never holds the ':': no chance of a false alarm.
  EXPECT_EQ(contents_of(path_).find("encfile:a"), std::string::npos) << "the file is not sealed";
  EXPECT_EQ(mode_of(path_), 0600);
  const std::string before = contents_of(path_);
  FallbackFileStore stopped(path_, sealer_, [](std::string_view) {
    return std::expected<void, std::string>(std::unexpect, "stopped before the rename");
  });
  CASE_ASSERT_ERR(stopped.set("encfile:b", "other"), "a set stopped before the rename");
  EXPECT_TRUE(contents_of(path_) == before) << "the old file changed";
  const auto got = store.get("encfile:a");
  CASE_ASSERT_OK(got, "get from the old file");
  CASE_EXPECT_SECRET_EQ(*got, kSecret);
  const auto listed = store.list();
  CASE_ASSERT_OK(listed, "list");
  EXPECT_EQ(*listed, std::vector<std::string>{"encfile:a"});
  CASE_ASSERT_OK(store.reseal(), "reseal");
  EXPECT_FALSE(contents_of(path_) == before) << "reseal wrote nothing new";
  CASE_ASSERT_OK(store.remove("encfile:a"), "remove");
  EXPECT_FALSE(store.get("encfile:a").has_value());
}

// As another account, systemd-creds cannot read the host key: the message says to run as root,
// for a file there and for a new one. In a child that gives up root.
TEST_F(RealSystemdCreds, AnotherAccountIsToldToRunAsRoot) {
  ASSERT_EQ(::chmod(folder_.file("").c_str(), 0755), 0);
  const std::string theirs = folder_.file("theirs");
  std::filesystem::create_directory(theirs);
  const std::string file = theirs + "/service.cred";
  CASE_ASSERT_OK(sealer_.seal(kPlain, file, temp_path_for(file)), "seal as root");
  CASE_ASSERT_OK(sealer_.replace(temp_path_for(file), file), "replace");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  if (const std::string why = service::tests::why_nobody_cannot_reach(theirs, X_OK); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string said = service::tests::run_as_nobody([&] {
    SystemdCredsSealer as_nobody{std::string(kSystemdCreds)};
    SecretBuffer plain(kMaxFallbackFileBytes + 1);
    std::string results;
    for (const auto& result : {as_nobody.unseal(file, plain), as_nobody.check_ready(file),
                               as_nobody.check_ready(theirs + "/new.cred")}) {
      results += (result ? std::string("succeeded") : result.error().message) + "\n";
    }
    return results;
  });
  const std::string decrypt = "cannot decrypt " + file +
                              ": run as root; systemd-creds reads this "
                              "host's credential key only as root (systemd-creds: ";
  const std::string encrypt = "cannot encrypt " + theirs + "/new.cred: run as root; ";
  const auto first_end = said.find('\n');
  const auto second_end = said.find('\n', first_end + 1);
  EXPECT_TRUE(said.starts_with(decrypt)) << said;
  EXPECT_TRUE(said.substr(first_end + 1).starts_with(decrypt)) << said;
  EXPECT_TRUE(said.substr(second_end + 1).starts_with(encrypt)) << said;
}

TEST_F(SealerTest, AMissingProgramIsNamed) {
  SystemdCredsSealer sealer(folder_.file("no-systemd-creds"));
  write_file(path_, "x");
  const auto unsealed = sealer.unseal(path_, plain_);
  CASE_ASSERT_ERR(unsealed, "unseal without systemd-creds");
  EXPECT_EQ(unsealed.error().message,
            "cannot decrypt " + path_ + ": cannot run " + folder_.file("no-systemd-creds") +
                ": No such file or directory (systemd-creds is not installed there)");
  const auto sealed = sealer.seal(kPlain, path_, temp_path_for(path_));
  CASE_ASSERT_ERR(sealed, "seal");
  EXPECT_NE(sealed.error().message.find("(systemd-creds is not installed there)"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)));
}

// The plain text reaches the child through its standard input only, and so do the sealed bytes:
// the child opens no path. argv and the environment are the fixed ones; --with-key only when
// named.
TEST_F(SealerTest, TheChildGetsTheArgvAndEnvironmentGivenAndTheBytesOnStandardInput) {
  const std::string record = folder_.file("record");
  const std::string fake =
      program("fake", "printf '%s\\n' \"$0\" \"$@\" > " + record + "; /usr/bin/env >> " + record +
                          "; /bin/cat > " + record + ".in; echo 'no key here' >&2; exit 3");
  const std::string environment =
      "LC_ALL=C\nPWD=" + std::filesystem::current_path().string() + "\n";
  SystemdCredsSealer sealer(fake);
  const auto sealed = sealer.seal(kPlain, folder_.file("-n.cred"), temp_path_for(path_));
  CASE_ASSERT_ERR(sealed, "seal through a program that fails");
  EXPECT_EQ(sealed.error().message, "cannot encrypt " + folder_.file("-n.cred") + ": " + fake +
                                        " exited with status 3: no key here");
  EXPECT_EQ(contents_of(record), fake + "\nencrypt\n--name=-n.cred\n-\n-\n" + environment);
  CASE_EXPECT_SECRET_EQ(contents_of(record + ".in"), kPlain);

  SystemdCredsSealer keyed(fake, SealKey::HostAndTpm2);
  CASE_ASSERT_ERR(keyed.seal(kPlain, path_, temp_path_for(path_)), "seal with a key named");
  EXPECT_EQ(contents_of(record),
            fake + "\nencrypt\n--name=service.cred\n--with-key=host+tpm2\n-\n-\n" + environment);

  write_file(path_, "sealed bytes\n");
  CASE_ASSERT_ERR(sealer.unseal(path_, plain_), "unseal through a program that fails");
  EXPECT_EQ(contents_of(record),
            fake + "\ndecrypt\n--name=service.cred\n--newline=no\n--\n-\n-\n" + environment);
  EXPECT_EQ(contents_of(record + ".in"), "sealed bytes\n");
}

// A FIFO would hang a reader, a link would be replaced while its target kept the old secrets: each
// path that is not a regular file, or cannot be examined, is refused at once, before any child
// runs, and never taken for a missing file.
TEST_F(SealerTest, WhatIsNotARegularFileIsRefusedBeforeAnyChildRuns) {
  const std::string record = folder_.file("ran");
  SystemdCredsSealer sealer(recording(record));
  const std::string regular = folder_.file("regular");
  write_file(regular, "x");
  ASSERT_EQ(::mkfifo(folder_.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(folder_.file("folder"));
  std::filesystem::create_symlink(regular, folder_.file("link"));
  std::filesystem::create_symlink(folder_.file("nowhere"), folder_.file("dangling"));
  std::filesystem::create_symlink(folder_.file("loop"), folder_.file("loop"));
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = folder_.file("socket");
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct Row {
    std::string path;
    std::string message_start;
  };
  const std::vector<Row> rows = {
      {folder_.file("fifo"), folder_.file("fifo") + " is not a regular file (a FIFO)"},
      {socket_path, socket_path + " is not a regular file (a socket)"},
      {folder_.file("folder"), folder_.file("folder") + " is not a regular file (a folder)"},
      {"/dev/null", "/dev/null is not a regular file (a character device)"},
      {folder_.file("link"), folder_.file("link") + " is a symlink: "},
      {folder_.file("dangling"), folder_.file("dangling") + " is a symlink: "},
      {folder_.file("loop/inside"), "the path " + folder_.file("loop/inside") +
                                        " leads through more than 32 symlinks; give the "
                                        "folder's own path"},
      {regular + "/inside", regular + " is a file, not a folder; give the path of a file in a "
                                      "folder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    plain_.clear();
    const auto unsealed = sealer.unseal(row.path, plain_);
    CASE_ASSERT_ERR(unsealed, "unseal what is not a regular file");
    EXPECT_FALSE(unsealed.error().not_found) << "taken for a missing file";
    EXPECT_TRUE(unsealed.error().message.starts_with(row.message_start))
        << unsealed.error().message;
    const auto loadable = sealer.check_loadable(row.path);
    CASE_ASSERT_ERR(loadable, "check what is not a regular file");
    EXPECT_EQ(loadable.error().message, unsealed.error().message);
    EXPECT_FALSE(std::filesystem::exists(record)) << "a child ran";
  }
  // check_ready refuses each too, though the folder's checks come first for some.
  for (const std::string& path : {folder_.file("fifo"), socket_path, folder_.file("link")}) {
    SCOPED_TRACE(path);
    CASE_ASSERT_ERR(sealer.check_ready(path), "a set into what is not a regular file");
    EXPECT_FALSE(std::filesystem::exists(record)) << "a child ran";
  }
  ::close(socket_fd);
}

// EACCES, a folder this account cannot search, is not "no file yet". Root searches any folder, so
// as root the test runs as nobody, in a folder of root's.
TEST_F(SealerTest, AFileThatCannotBeExaminedIsNotMissing) {
  const std::string closed = folder_.file("closed");
  std::filesystem::create_directory(closed);
  write_file(closed + "/service.cred", "x");
  const std::string ran = folder_.file("ran");
  const std::string program = recording(ran);
  const auto examine = [&] {
    SystemdCredsSealer sealer(program);
    SecretBuffer plain(kMaxFallbackFileBytes + 1);
    const auto unsealed = sealer.unseal(closed + "/service.cred", plain);
    if (!unsealed) {
      return std::string(unsealed.error().not_found ? "not found: " : "error: ") +
             unsealed.error().message;
    }
    return std::string("unsealed");
  };
  std::string said;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(folder_.file("").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
    if (const std::string why = service::tests::why_nobody_cannot_reach(folder_.file(""), X_OK);
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    said = service::tests::run_as_nobody(examine);
  } else {
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    said = examine();
    ::chmod(closed.c_str(), 0700);
  }
  EXPECT_EQ(said, "error: cannot examine " + closed +
                      "/service.cred: Permission denied (run as root); it is not taken for a "
                      "missing file");
  EXPECT_FALSE(std::filesystem::exists(ran)) << "a child ran";
}

// A set into a folder this account cannot add a file to is refused by check_ready, before anyone
// types a secret, and before any child runs; beside it, in a folder it can write, check_ready
// goes on to the key and the stand-in answers. Root adds files to any folder, so as root the test
// runs as nobody, in folders of nobody's.
TEST_F(SealerTest, AFolderThisAccountCannotWriteIsRefusedBeforeAnyChildRuns) {
  const std::string locked = folder_.file("locked");
  const std::string open = folder_.file("open");
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(open);
  const std::string ran = open + "/ran";
  const std::string stand_in = program("stand-in", "echo ran >> " + ran + "; exit 0");
  const auto check = [&] {
    SystemdCredsSealer sealer(stand_in);
    std::string results;
    for (const std::string& folder : {locked, open}) {
      const auto ready = sealer.check_ready(folder + "/service.cred");
      results += (ready ? std::string("ready") : "refused: " + ready.error().message) + "; " +
                 (std::filesystem::exists(ran) ? "a child ran" : "no child ran") + "\n";
    }
    return results;
  };
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  std::string said;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(folder_.file("").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(stand_in.c_str(), 0755), 0);
    ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
    if (const std::string why = service::tests::why_nobody_cannot_reach(stand_in, X_OK);
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    said = service::tests::run_as_nobody(check);
  } else {
    said = check();
  }
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(said, "refused: cannot add a file to the folder " + locked +
                      ": Permission denied (run as root); no child ran\nready; a child ran\n");
}

TEST_F(SealerTest, AFileOfAnotherAccountsIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another account needs root";
  }
  write_file(path_, "x");
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  SystemdCredsSealer sealer(recording(folder_.file("ran")));
  const auto unsealed = sealer.unseal(path_, plain_);
  CASE_ASSERT_ERR(unsealed, "unseal another account's file");
  EXPECT_TRUE(unsealed.error().message.starts_with(path_ + " belongs to uid 65534, not to this "
                                                           "account (uid 0)"))
      << unsealed.error().message;
  EXPECT_FALSE(std::filesystem::exists(folder_.file("ran")));
}

// What systemd-creds says, turned into what is wrong and what to do; a warning before the error
// is not the error.
TEST_F(SealerTest, EachRefusalOfSystemdCredsSaysWhatToDo) {
  write_file(path_, "sealed\n");
  struct Row {
    std::string said;
    bool too_large;
    std::string message;
  };
  const std::string tampered = path_ +
                               " is tampered or not sealed for this machine: "
                               "systemd-creds cannot decrypt it (";
  const std::vector<Row> rows = {
      {"Embedded credential name 'old.cred' does not match filename 'service.cred', refusing.",
       false,
       path_ + ": the file was sealed as old.cred; keep that file name (rename it back to " +
           folder_.file("old.cred") +
           "): systemd-creds checks the name on every decryption, and "
           "a unit's LoadCredentialEncrypted= does too"},
      {"Decryption failed (incorrect key?): error:00000000:lib(0)::reason(0)", false,
       tampered + "Decryption failed (incorrect key?): error:00000000:lib(0)::reason(0)); set its "
                  "secrets again into a new file, or restore it from a backup"},
      {"Failed to unseal secret using TPM2: State not recoverable", false,
       tampered + "Failed to unseal secret using TPM2: State not recoverable). A file sealed with "
                  "a TPM2 chip is bound to PCR 7, the Secure Boot state: after a firmware or "
                  "Secure Boot change it cannot be decrypted here any more; set its secrets again "
                  "into a new file, or restore it from a backup"},
      {"Data too long for encrypted credential (allowed size: 1000).", true,
       path_ + " is 7 bytes sealed, more than the 1000 bytes this systemd-creds decrypts "
               "(systemd-creds: Data too long for encrypted credential (allowed size: 1000).)"},
      {"Credential secret file '/var/lib/systemd/credential.secret' is not located on encrypted "
       "media, using anyway.\nEncrypted file too short.",
       false,
       tampered + "Encrypted file too short.); set its secrets again into a new file, or restore "
                  "it from a backup"},
      // systemd-creds repeats a name it refuses as it is: its control characters stay escaped.
      {"Invalid credential name: a\x1b[2Jb\rc\td", false,
       tampered + "Invalid credential name: a\\x1b[2Jb\\rc\\td); set its secrets again into a "
                  "new file, or restore it from a backup"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.said);
    const std::string said_file = folder_.file("said");
    write_file(said_file, row.said + "\n");
    SystemdCredsSealer sealer(program("refusing", "/bin/cat " + said_file + " >&2; exit 1"));
    plain_.clear();
    const auto unsealed = sealer.unseal(path_, plain_);
    CASE_ASSERT_ERR(unsealed, "unseal through a refusal");
    EXPECT_EQ(unsealed.error().too_large, row.too_large);
    EXPECT_EQ(unsealed.error().message, row.message);
    const auto sealed = sealer.seal(kPlain, path_, temp_path_for(path_));
    CASE_ASSERT_ERR(sealed, "seal through a refusal");
    EXPECT_EQ(sealed.error().message.find_first_of("\t\r\x1b"), std::string::npos)
        << "a raw control character in: " << service::security::utf8::shown(sealed.error().message);
  }
}

// A child that echoes its input as it reads: input and output of a full megabyte pass at once,
// where writing all the input before reading would leave both sides waiting on full pipes.
TEST_F(SealerTest, LargeInputAndOutputPassTogether) {
  SystemdCredsSealer sealer(program("echo", "exec /bin/cat"));
  const std::string large(kMaxFallbackFileBytes, 'x');
  CASE_ASSERT_OK(sealer.seal(large, path_, temp_path_for(path_)), "seal through cat");
  EXPECT_TRUE(contents_of(temp_path_for(path_)) == large) << "the output was not passed whole";
}

// Sealed output of exactly kSealedLimit bytes is written; a byte more is refused with both sizes
// and writes nothing, and so is output past what the sealer reads at all.
TEST_F(SealerTest, ASealedResultAtTheLimitIsWrittenAndOneByteMoreIsNot) {
  struct Row {
    std::size_t size;
    bool written;
    std::string message;
  };
  const std::vector<Row> rows = {
      {kSealedLimit, true, ""},
      {kSealedLimit + 1, false,
       "the file would be 1179649 bytes sealed, more than the 1179648 bytes systemd-creds "
       "decrypts, so systemd could not load it; nothing was written. Remove entries, or keep some "
       "secrets in a second file"},
      {(std::size_t{2} << 20U) + 1, false,
       "the file would be 2097153 bytes sealed, more than the 1179648 bytes systemd-creds "
       "decrypts, so systemd could not load it; nothing was written. Remove entries, or keep some "
       "secrets in a second file (" +
           folder_.file("sized") + " wrote more than 2097152 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    SystemdCredsSealer sealer(program("sized", "/bin/cat > /dev/null; /usr/bin/head -c " +
                                                   std::to_string(row.size) +
                                                   " /dev/zero | /usr/bin/tr '\\0' s"));
    const auto sealed = sealer.seal(kPlain, path_, temp_path_for(path_));
    EXPECT_EQ(sealed.has_value(), row.written);
    if (row.written) {
      EXPECT_EQ(std::filesystem::file_size(temp_path_for(path_)), row.size);
      sealer.discard(temp_path_for(path_));
      continue;
    }
    if (!sealed) {
      EXPECT_TRUE(sealed.error().too_large);
      EXPECT_EQ(sealed.error().message, row.message);
    }
    EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_))) << "a refused seal wrote the file";
  }
}

// The decrypted text may fill the fallback file's limit exactly; a byte more is refused, and what
// was read is wiped.
TEST_F(SealerTest, ADecryptedTextAtTheLimitIsReadAndOneByteMoreIsNot) {
  write_file(path_, "x");
  for (const std::size_t size :
       {kMaxFallbackFileBytes, kMaxFallbackFileBytes + 1, kMaxFallbackFileBytes + 2}) {
    SCOPED_TRACE(size);
    SystemdCredsSealer sealer(program(
        "chatty", "/usr/bin/head -c " + std::to_string(size) + " /dev/zero | /usr/bin/tr '\\0' s"));
    plain_.clear();
    const auto unsealed = sealer.unseal(path_, plain_);
    if (size == kMaxFallbackFileBytes) {
      CASE_ASSERT_OK(unsealed, "a text that fills the limit");
      EXPECT_EQ(plain_.size(), size);
      continue;
    }
    CASE_ASSERT_ERR(unsealed, "a text past the limit");
    EXPECT_EQ(unsealed.error().message, "cannot decrypt " + path_ +
                                            ": it holds more than 1048576 bytes, more than a "
                                            "fallback file may");
    EXPECT_EQ(plain_.size(), 0U);
    EXPECT_EQ(std::string_view(plain_.data(), plain_.capacity()).find('s'), std::string_view::npos)
        << "what was read is still in the buffer";
  }
}

// verify decrypts the temp file under the final name and takes only the very text meant.
TEST_F(SealerTest, VerifyTakesOnlyTheTextMeantUnderTheFinalName) {
  const std::string record = folder_.file("record");
  const std::string temp = temp_path_for(path_);
  write_file(temp, "sealed\n");
  ::chmod(temp.c_str(), 0600);
  struct Row {
    const char* what;
    std::string output;
    bool taken;
  };
  const std::vector<Row> rows = {
      {"the text meant", kPlain, true},
      {"a byte short", kPlain.substr(0, kPlain.size() - 1), false},
      {"a byte more", kPlain + "x", false},
      {"a byte changed", kPlain.substr(0, kPlain.size() - 1) + "x", false},
      {"the first byte changed", "x" + kPlain.substr(1), false},
      {"nothing", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(folder_.file("output"), row.output);
    SystemdCredsSealer sealer(program("decrypting", "printf '%s\\n' \"$@\" > " + record +
                                                        "; /bin/cat " + folder_.file("output")));
    const std::size_t read_before = service::tools::constant_time_bytes_read();
    const auto verified = sealer.verify(temp, path_, kPlain);
    // The text read back is compared whole, both sides, however early it differs.
    EXPECT_EQ(service::tools::constant_time_bytes_read() - read_before,
              2 * std::max(row.output.size(), kPlain.size()));
    EXPECT_EQ(verified.has_value(), row.taken);
    if (!row.taken && !verified) {
      EXPECT_EQ(verified.error(), "the new file " + temp +
                                      " decrypts to another text than the "
                                      "one meant for " +
                                      path_ + "; nothing was replaced");
    }
    EXPECT_EQ(contents_of(record), "decrypt\n--name=service.cred\n--newline=no\n--\n-\n-\n");
  }
}

// A child that exits without reading: the write ends with EPIPE, not with SIGPIPE in this
// process, and the child's status is the answer.
TEST_F(SealerTest, AChildThatStopsReadingEndsTheRunNotTheCaller) {
  SystemdCredsSealer sealer(program("deaf", "exit 4"));
  const std::string large(kMaxFallbackFileBytes, 'x');
  const auto sealed = sealer.seal(large, path_, temp_path_for(path_));
  CASE_ASSERT_ERR(sealed, "seal into a child that does not read");
  EXPECT_EQ(sealed.error().message,
            "cannot encrypt " + path_ + ": " + folder_.file("deaf") + " exited with status 4");
  SystemdCredsSealer killed(program("killed", "kill -9 $$"));
  const auto ended = killed.seal(large, path_, temp_path_for(path_));
  CASE_ASSERT_ERR(ended, "seal into a child that is killed");
  EXPECT_EQ(ended.error().message,
            "cannot encrypt " + path_ + ": " + folder_.file("killed") + " was ended by signal 9");
}

}  // namespace

namespace {

// Every step after the first goes through the folder then opened: a folder renamed away and
// another made at its name meanwhile gets nothing, and a temp file swapped for another between
// the seal and its read back is found out.
TEST_F(SealerTest, EveryStepGoesThroughTheFolderOpenedFirst) {
  const std::string creds = folder_.file("creds");
  std::filesystem::create_directory(creds);
  const std::string path = creds + "/service.cred";
  SystemdCredsSealer sealer(program("cat", "exec /bin/cat"));
  {
    auto lock = sealer.lock(path, {});
    CASE_ASSERT_OK(lock, "lock");
  }
  std::filesystem::rename(creds, folder_.file("moved"));
  std::filesystem::create_directory(creds);
  CASE_ASSERT_OK(sealer.seal(kPlain, path, temp_path_for(path)), "seal");
  CASE_ASSERT_OK(sealer.verify(temp_path_for(path), path, kPlain), "verify");
  CASE_ASSERT_OK(sealer.replace(temp_path_for(path), path), "replace");
  EXPECT_TRUE(names_in(creds).empty()) << "the folder made at the name got a file";
  EXPECT_EQ(names_in(folder_.file("moved")), std::vector<std::string>{"service.cred"});

  CASE_ASSERT_OK(sealer.seal(kPlain, path, temp_path_for(path)), "seal again");
  const std::string temp = folder_.file("moved/service.cred.tmp");
  const std::string copy = contents_of(temp);
  // Made while the first is there, so that it cannot take the same inode.
  write_file(temp + "2", copy);
  ::chmod((temp + "2").c_str(), 0600);
  std::filesystem::rename(temp + "2", temp);
  const auto verified = sealer.verify(temp_path_for(path), path, kPlain);
  CASE_ASSERT_ERR(verified, "verify a temp file another hand wrote");
  EXPECT_EQ(verified.error(), "the new file " + temp_path_for(path) +
                                  " is not the file this command wrote; nothing was replaced");
  sealer.discard(temp_path_for(path));
  EXPECT_EQ(names_in(folder_.file("moved")), std::vector<std::string>{"service.cred"});
}

}  // namespace

namespace {

// The sealer keeps the folder open after its lock is let go: the lock itself must go, so that
// another process gets it while this one still holds the folder.
TEST_F(SealerTest, ALockLetGoIsFreeWhileTheFolderStaysOpen) {
  SystemdCredsSealer sealer(program("cat", "exec /bin/cat"));
  const auto another_takes_it = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      service::tools::LockWait once;
      once.give_up_after = std::chrono::milliseconds(0);
      std::_Exit(service::tools::FileLock::acquire(path_, once) ? 0 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    auto lock = sealer.lock(path_, {});
    CASE_ASSERT_OK(lock, "lock");
    EXPECT_EQ(another_takes_it(), 3) << "another process took a lock that was held";
  }
  EXPECT_EQ(another_takes_it(), 0) << "the lock stayed with the folder's descriptor";
}

}  // namespace

namespace {

// The lock file earlier versions left beside the credential goes with the first lock through the
// sealer's folder, if it is the empty file of this account's they made; anything else stays.
// systemd-creds gets its three pipes alone: neither the folder's descriptor nor the lock's
// duplicate reaches it while the lock is held.
TEST_F(SealerTest, TheChildGetsNoDescriptorOfTheFolderOrItsLock) {
  const std::string record = folder_.file("descriptors");
  SystemdCredsSealer sealer(
      program("descriptors",
              "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done > " + record + "; exit 1"));
  write_file(path_, "sealed bytes\n");
  auto lock = sealer.lock(path_, {});
  CASE_ASSERT_OK(lock, "lock");
  CASE_ASSERT_ERR(sealer.unseal(path_, plain_), "unseal through a program that fails");
  const std::string seen = "\n" + contents_of(record);
  ASSERT_NE(seen.find("pipe:"), std::string::npos) << "no descriptor of the child's was listed";
  const std::string folder = std::filesystem::canonical(folder_.file(".")).string();
  EXPECT_EQ(seen.find("\n" + folder + "\n"), std::string::npos)
      << "the child holds the folder open:" << seen;
}

TEST_F(SealerTest, TheOldLockFileGoesWithTheFirstLock) {
  SystemdCredsSealer sealer(program("cat", "exec /bin/cat"));
  write_file(path_ + ".lock", "");
  write_file(folder_.file("other.cred.lock"), "not empty");
  {
    auto lock = sealer.lock(path_, {});
    CASE_ASSERT_OK(lock, "lock");
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock")) << "the old lock file stayed";
  write_file(path_ + ".lock", "written by someone");
  {
    auto lock = sealer.lock(path_, {});
    CASE_ASSERT_OK(lock, "lock again");
  }
  EXPECT_TRUE(std::filesystem::exists(path_ + ".lock")) << "a file that is not an old lock went";
}

// A temp file that a seal wrote and nothing replaced or discarded goes with the sealer.
TEST_F(SealerTest, ATempFileLeftOverGoesWithTheSealer) {
  {
    SystemdCredsSealer sealer(program("cat", "exec /bin/cat"));
    CASE_ASSERT_OK(sealer.seal(kPlain, path_, temp_path_for(path_)), "seal");
    EXPECT_TRUE(std::filesystem::exists(temp_path_for(path_)));
  }
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(path_)))
      << "the temp file outlived the sealer";
}

}  // namespace
