// The fallback file as service-secret changes it on Windows: the DPAPI sealer and the Windows
// file replace under the store, against Wine's (or Windows') real API.

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "case_assertions.hpp"
#include "protected_file_fixture.hpp"
#include "security/encrypted_fallback_store.hpp"
#include "set_outcome_cases.hpp"
#include "tools/fallback_file_store.hpp"
#include "tools/file_replace.hpp"
#include "tools/windows/dpapi_sealer.hpp"
#include "windows/file_security.hpp"
#include "windows/protected_fallback_file.hpp"
#include "windows/text.hpp"

namespace {

using service::security::EncryptedFallbackStore;
using service::security::detail::Sid;
using service::tests::file_bytes;
using service::tests::file_dacl_problem;
using service::tests::running_under_wine;
using service::tests::TempFolder;
using service::tools::DpapiSealer;
using service::tools::FallbackFileStore;
using service::tools::SetOutcome;

DpapiSealer own_sealer() {
  auto sealer = DpapiSealer::for_reader(std::nullopt);
  EXPECT_TRUE(sealer.has_value());
  return std::move(*sealer);
}

// A writer that stops between writing the temp file and replacing the file leaves the old file
// whole, and the next writer goes on from it.
TEST(WindowsFallbackFileStore, StopBeforeReplaceKeepsTheOldFile) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path, sealer);
  CASE_ASSERT_OK(store.set("wincred:app/token", "old-secret-1"), "first set");
  const std::string before = file_bytes(path);

  bool stopped = false;
  FallbackFileStore stopping(path, sealer, [&](std::string_view temp) {
    stopped = std::filesystem::exists(folder.folder() / "fallback.bin.tmp") &&
              temp == service::tools::temp_path_for(path);
    return std::expected<void, std::string>(std::unexpected("stopped before the replace"));
  });
  const auto set = stopping.set("wincred:app/token", "new-secret-2");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(stopped) << "the temp file was not there before the replace";
  EXPECT_NE(set.error().message.find("stopped before the replace"), std::string::npos);
  EXPECT_TRUE(file_bytes(path) == before) << "the file changed";
  EXPECT_FALSE(std::filesystem::exists(folder.folder() / "fallback.bin.tmp"));

  EncryptedFallbackStore loaded(0x42);
  const auto count = service::security::load_protected_fallback_file(path, loaded);
  CASE_ASSERT_OK(count, "load");
  const auto secret = loaded.get("wincred:app/token");
  CASE_ASSERT_OK(secret, "get");
  CASE_EXPECT_SECRET_EQ(*secret, "old-secret-1");

  // A temp file an interrupted writer left behind does not stop the next one.
  CASE_ASSERT_OK(
      service::tools::write_temp_file(service::tools::temp_path_for(path), "left behind"),
      "a temp file left behind");
  CASE_ASSERT_OK(store.set("encfile:db/password", "pw-3"), "set after a left temp file");
  const auto references = store.list();
  CASE_ASSERT_OK(references, "list");
  EXPECT_EQ(*references, (std::vector<std::string>{"wincred:app/token", "encfile:db/password"}));
}

// set says "replaced" exactly when the file held the reference, whatever else it holds, and
// changes only that entry.
TEST(WindowsFallbackFileStore, SetTellsAddedFromReplacedAmongOtherEntries) {
  const std::string_view reference = service::tests::kSetOutcomeReference;
  const TempFolder folder;
  DpapiSealer sealer = own_sealer();
  std::size_t file_number = 0;
  for (const auto& row : service::tests::set_outcome_cases()) {
    SCOPED_TRACE(row.label);
    const std::string path = folder.path("case" + std::to_string(file_number++) + ".bin");
    FallbackFileStore store(path, sealer);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      CASE_ASSERT_OK(store.set(row.held[i], service::tests::held_secret(i)), row.held[i]);
    }
    const auto set = store.set(reference, "the-new-secret");
    CASE_ASSERT_OK(set, "the set");
    EXPECT_EQ(*set, row.replaces ? SetOutcome::kReplaced : SetOutcome::kAdded);
    std::vector<std::string> expected = row.held;
    if (!row.replaces) {
      expected.emplace_back(reference);
    }
    EXPECT_EQ(store.list().value_or(std::vector<std::string>{}), expected);
    for (std::size_t i = 0; i < row.held.size(); ++i) {
      const std::string held =
          row.held[i] == reference ? "the-new-secret" : service::tests::held_secret(i);
      CASE_EXPECT_SECRET_EQ(store.get(row.held[i]).value_or("(none)"), held) << row.held[i];
    }
  }
}

// The replaced file is the temp file moved, with the DACL it was created with. Wine 8 keeps no
// DACL on files, so it is read back on Windows only.
TEST(WindowsFallbackFileStore, ReplacedFileKeepsItsDacl) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path, sealer);
  CASE_ASSERT_OK(store.set("wincred:app/token", "secret-1"), "set");
  CASE_ASSERT_OK(store.set("wincred:app/token", "secret-2"), "replace");
  const auto secret = store.get("wincred:app/token");
  CASE_ASSERT_OK(secret, "get");
  CASE_EXPECT_SECRET_EQ(*secret, "secret-2");
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps no DACL on files";
  }
  const auto user = Sid::of_process_user();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(file_dacl_problem(path, *user), "");
}

// Writers on several threads, each with a store of its own over one file, as separate commands
// would be: the lock file keeps every writer's change.
TEST(WindowsFallbackFileStore, ConcurrentWritersLoseNothing) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  constexpr int kWriters = 6;
  constexpr int kRounds = 4;
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      DpapiSealer sealer = own_sealer();
      FallbackFileStore store(path, sealer);
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = std::to_string(writer) + "-" + std::to_string(round);
        if (auto set = store.set("wincred:concurrent/" + name, "secret-" + name); !set) {
          failures[static_cast<std::size_t>(writer)] += set.error().message + "\n";
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  EncryptedFallbackStore loaded(0x24);
  const auto count = service::security::load_protected_fallback_file(path, loaded);
  CASE_ASSERT_OK(count, "load");
  EXPECT_EQ(*count, static_cast<std::size_t>(kWriters * kRounds));
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = std::to_string(writer) + "-" + std::to_string(round);
      SCOPED_TRACE(name);
      const auto secret = loaded.get("wincred:concurrent/" + name);
      CASE_ASSERT_OK(secret, "get");
      CASE_EXPECT_SECRET_EQ(*secret, "secret-" + name);
    }
  }
}

// Starts `service-secret set <reference> --file <path>` with `secret` and a line end on its
// standard input, and its output thrown away; the process, or nullptr when it cannot start.
HANDLE start_set(const std::string& reference, const std::string& secret, const std::string& path) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &inherited, 0) == FALSE) {
    return nullptr;
  }
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  const std::string line = secret + "\n";
  DWORD written = 0;
  WriteFile(write_end, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(write_end);
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                            OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = null;
  startup.hStdError = null;
  const auto wide = [](const std::string& text) {
    return service::security::detail::wide_name(text).value_or(L"");
  };
  std::wstring command = L"\"" + wide(SERVICE_SECRET_EXE) + L"\" set " + wide(reference) +
                         L" --file \"" + wide(path) + L"\"";
  PROCESS_INFORMATION process{};
  // Wine now and then fails to start one of several processes started at once (error 1359,
  // ERROR_INTERNAL_ERROR: the new process ended before Wine had set it up, so it ran nothing); a
  // start that fails is tried again, since what is tested is the file. Each such start is said
  // on standard error, which CTest's log keeps, so that it is counted rather than hidden.
  BOOL started = FALSE;
  DWORD start_error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 5 && started == FALSE; ++attempt) {
    if (attempt > 0) {
      std::fprintf(stderr, "service-secret did not start (error %lu); starting it again\n",
                   start_error);
      Sleep(200);
    }
    started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process);
    start_error = GetLastError();
  }
  CloseHandle(read_end);
  CloseHandle(null);
  if (started == FALSE) {
    SetLastError(start_error);
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Several service-secret processes at once, round after round, on one file: every reference
// each of them set is in the file afterwards.
TEST(WindowsFallbackFileStore, ConcurrentCommandsLoseNothing) {
  const TempFolder folder;
  const std::string path = folder.path("fallback.bin");
  constexpr int kProcesses = 6;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<HANDLE> processes;
    for (int index = 0; index < kProcesses; ++index) {
      const std::string name = std::to_string(round) + "-" + std::to_string(index);
      HANDLE process = start_set("wincred:process/" + name, "secret-" + name, path);
      ASSERT_NE(process, nullptr) << "service-secret did not start: " << GetLastError();
      processes.push_back(process);
    }
    for (HANDLE process : processes) {
      EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
      DWORD status = 1;
      GetExitCodeProcess(process, &status);
      EXPECT_EQ(status, 0U);
      CloseHandle(process);
    }
  }
  EncryptedFallbackStore loaded(0x18);
  const auto count = service::security::load_protected_fallback_file(path, loaded);
  CASE_ASSERT_OK(count, "load");
  EXPECT_EQ(*count, static_cast<std::size_t>(kProcesses * kRounds));
  for (int round = 0; round < kRounds; ++round) {
    for (int index = 0; index < kProcesses; ++index) {
      const std::string name = std::to_string(round) + "-" + std::to_string(index);
      SCOPED_TRACE(name);
      const auto secret = loaded.get("wincred:process/" + name);
      CASE_ASSERT_OK(secret, "get");
      CASE_EXPECT_SECRET_EQ(*secret, "secret-" + name);
    }
  }
}

}  // namespace
