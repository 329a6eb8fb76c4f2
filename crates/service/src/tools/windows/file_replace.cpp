// file_replace.hpp on Windows. The lock is LockFileEx on `<name>.lock`, where <name> is the name
// the file is known by (security::detail::known_name_of), so that two spellings of one path
// (a trailing period, an 8.3 alias) take one lock, and the temp file is `<name>.tmp`; it is created
// new (CREATE_NEW) with its DACL from the start, written and flushed on the handle that wrote it;
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) replaces the file with it and
// returns only once the move is on disk. A moved file keeps its own DACL, the one it was created
// with, so the replaced file is never readable by more accounts than the temp file was.
//
// Before the lock file is made or opened, the folder that holds the file and every folder above
// it are opened and checked on their handles (windows/file_trust.hpp): a folder another account
// can change, or a link another account could lead elsewhere, is refused before anything is read
// from it or written into it, and so is a lock or temp file that service-secret did not make.
// The lock keeps those handles open until it is let go, and while it does, the lock file, the temp
// file (made, read back, deleted) and the fallback file are opened relative to the handle of the
// folder checked, and the temp file is renamed over the file by its own handle within that folder
// (windows/folder_files.hpp), so no name is looked up from the root again. The handles are held
// without FILE_SHARE_DELETE as well: Windows then refuses to rename or delete the folders.
//
// A writer holds the lock for as long as one change takes, a moment. Another writer polls for it
// (LOCKFILE_FAIL_IMMEDIATELY) rather than block in LockFileEx, which waits without limit: after
// kLockNoticeMilliseconds it says on standard error what it waits for, and after
// kLockGiveUpMilliseconds it gives up with an error that names the lock file. The clock and the
// sleep between tries are the file API table's, so that tests see both without waiting.

#include "tools/file_replace.hpp"

// clang-format off
#include <windows.h>
// clang-format on

#include <iostream>
#include <memory>
#include <utility>

#include "text/utf8.hpp"
#include "windows/dpapi_file.hpp"
#include "windows/file_api.hpp"
#include "windows/file_security.hpp"
#include "windows/file_trust.hpp"
#include "windows/folder_files.hpp"

namespace service::tools {
namespace {

using security::detail::file_api;
using security::detail::file_error;
using security::detail::FileApi;
using security::detail::FileSecurity;
using security::detail::wide_path;

constexpr ULONGLONG kLockNoticeMilliseconds = 1000;
constexpr ULONGLONG kLockGiveUpMilliseconds = 10000;
constexpr DWORD kLockPollMilliseconds = 50;

using security::detail::HeldFolders;

// What a lock holds: the lock file's handle and the folders checked, kept open together.
struct HeldLock {
  HANDLE file;
  HeldFolders folders;
};

HeldLock* as_lock(std::intptr_t handle) noexcept {
  return reinterpret_cast<HeldLock*>(handle);  // NOLINT(performance-no-int-to-ptr): kept pointer
}

// Waits for the lock of the lock file `file` at `lock_path`, polling; the error names the file.
std::expected<void, std::string> wait_for_lock(const FileApi& api, HANDLE file,
                                               const std::string& lock_path) {
  const ULONGLONG start = api.milliseconds();
  bool told = false;
  for (;;) {
    OVERLAPPED at{};
    if (api.lock(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) !=
        FALSE) {
      return {};
    }
    const DWORD code = GetLastError();
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return std::unexpected(file_error("lock file", lock_path, "cannot be locked", code).message);
    }
    const ULONGLONG waited = api.milliseconds() - start;
    if (waited >= kLockGiveUpMilliseconds) {
      return std::unexpected(
          "lock file " + security::utf8::shown(lock_path) +
          ": another service-secret has held it for " +
          std::to_string(kLockGiveUpMilliseconds / 1000) +
          " s, longer than any change takes; gave up. Run the command again; should it wait "
          "again, find the process that keeps " +
          security::utf8::shown(lock_path) +
          " open (another service-secret that hangs, or a program that locked it)");
    }
    if (!told && waited >= kLockNoticeMilliseconds) {
      told = true;
      std::cerr << "service-secret: waiting for the lock file " << security::utf8::shown(lock_path)
                << ", which another service-secret holds while it changes the file (giving up "
                   "after "
                << kLockGiveUpMilliseconds / 1000 << " s)\n"
                << std::flush;
    }
    api.sleep(kLockPollMilliseconds);
  }
}

}  // namespace

std::string temp_path_for(std::string_view path) {
  return security::detail::known_name_of(path) + ".tmp";
}

// The wait is this file's own (kLockNoticeMilliseconds, kLockGiveUpMilliseconds, through the file
// API table that tests replace); LockWait carries Linux's.
std::expected<FileLock, std::string> FileLock::acquire(std::string_view path,
                                                       const LockWait& /*wait*/) {
  auto folders = HeldFolders::open(path);
  if (!folders) {
    return std::unexpected(std::move(folders.error()));
  }
  const std::string lock_path = security::detail::known_name_of(path) + ".lock";
  const auto wide = wide_path("lock file", lock_path);
  if (!wide) {
    return std::unexpected(std::move(wide.error().message));
  }
  // One another account made might not even let this account open it for writing; it is
  // refused for what it is first.
  if (auto trusted = security::detail::check_writers_file_at("lock file", lock_path); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  auto security = FileSecurity::for_writers();
  if (!security) {
    return std::unexpected(std::move(security.error()));
  }
  const FileApi& api = file_api();
  // Every writer opens it sharing read and write, and waits on the lock of its first byte; a
  // lock file that is there keeps the DACL it was made with, which is checked again on the handle
  // that holds it. A link planted at its name is opened as itself and refused.
  // From here on, the writers' files are opened relative to the folder checked; the folders are
  // kept where the lock will keep them, so that what is held stays where it is.
  auto held = std::make_unique<HeldLock>(HeldLock{INVALID_HANDLE_VALUE, std::move(*folders)});
  // One thread holding the most folders already opens this lock's files by their paths.
  static_cast<void>(security::detail::hold_folder(held->folders.named(), held->folders.handle()));
  HANDLE& file = held->file;
  file = security::detail::open_file(
      *wide, GENERIC_READ | GENERIC_WRITE | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
      security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  const auto give_up = [&](std::string message) {
    if (file != INVALID_HANDLE_VALUE) {
      api.close(file);
    }
    security::detail::forget_held_folder(held->folders.handle());
    return std::unexpected(std::move(message));
  };
  if (file == INVALID_HANDLE_VALUE) {
    return give_up(file_error("lock file", lock_path, "cannot be opened", GetLastError()).message);
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto trusted = security::detail::check_writers_file("lock file", lock_path, file);
        !trusted) {
      return give_up(std::move(trusted.error()));
    }
  }
  if (auto locked = wait_for_lock(api, file, lock_path); !locked) {
    return give_up(std::move(locked.error()));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(held.release()));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ != 0) {
    // Closing the handle would drop the lock too, but only once every handle to the file is
    // closed, which another handle of this process (a child that inherited it) can delay.
    const FileApi& api = file_api();
    HeldLock* held = as_lock(handle_);
    OVERLAPPED at{};
    api.unlock(held->file, 0, 1, 0, &at);
    api.close(held->file);
    security::detail::forget_held_folder(held->folders.handle());
    delete held;  // NOLINT(cppcoreguidelines-owning-memory): the folders go last
    handle_ = 0;
  }
}

std::expected<void, std::string> write_temp_file(std::string_view temp_path,
                                                 std::string_view bytes) {
  auto security = FileSecurity::for_writers();
  if (!security) {
    return std::unexpected(std::move(security.error()));
  }
  if (auto trusted = security::detail::check_writers_file_at("temp file", temp_path); !trusted) {
    return std::unexpected(std::move(trusted.error()));
  }
  // One there is what an interrupted writer left; the caller holds the lock.
  discard_temp_file(temp_path);
  auto written = security::detail::write_new_file("temp file", temp_path, bytes, *security);
  if (!written) {
    return std::unexpected(std::move(written.error().message));
  }
  return {};
}

std::expected<void, std::string> replace_file(std::string_view temp_path, std::string_view path) {
  // The name the file is known by: a trailing period, a space or an 8.3 alias in `path` would
  // otherwise rename the new file to that spelling.
  const std::string known = security::detail::known_name_of(path);
  const auto temp = wide_path("temp file", temp_path);
  const auto target = wide_path("fallback file", known);
  if (!temp || !target) {
    discard_temp_file(temp_path);
    return std::unexpected(temp ? target.error().message : temp.error().message);
  }
  if (!security::detail::replace_file_with(*temp, *target)) {
    const DWORD code = GetLastError();
    discard_temp_file(temp_path);
    return std::unexpected(file_error("fallback file", path, "cannot be replaced", code).message);
  }
  return {};
}

void discard_temp_file(std::string_view temp_path) {
  // A temp file another account made is refused where it is found, and left for the operator to
  // look at, not removed.
  if (!security::detail::check_writers_file_at("temp file", temp_path)) {
    return;
  }
  if (const auto temp = wide_path("temp file", temp_path)) {
    static_cast<void>(security::detail::remove_file(*temp));
  }
}

}  // namespace service::tools
