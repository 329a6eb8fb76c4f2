#pragma once

// Replacing one file whole, so that a reader sees the old file or the new one and an interrupted
// writer leaves the old one as it was. Writers of one file take its lock, write the new content
// into the temp file beside it (new, owner-only from the start), and replace the file with it.
// Paths are UTF-8. Error texts name the path and the system's reason.
//
// Where the lock lives differs. On Linux it is a flock on the folder that holds the file, so that
// nothing but the credential stays in that folder: a unit that loads the whole folder
// (LoadCredentialEncrypted=ID:/folder/) or a glob (ImportCredential=) would take any other file
// there for a credential. The folder is checked first: owned by root or by the account that runs
// the command, and no other account may add files in it (no group or other write, sticky or not;
// above it a sticky folder will do), up to the root; only an account that could replace the file
// anyway can then hold the folder, and nothing is made that another account could have made first.
// A lock on the file itself would be lost with the inode the rename replaces; the folder's inode
// stays, and it is the same whatever path reaches it. Every writer of any file in the folder waits
// for the same lock, which costs nothing at this tool's rate of writes. On Windows the lock is the
// file
// `<path>.lock` beside the target (LockFileEx).
//
// On Linux every step goes through the folder's descriptor, opened and checked once
// (tools/linux/file_checks.hpp); the functions below that take paths open it for that one step,
// for callers that hold no folder of their own.
//
// The temp file `<path>.tmp` exists only while a write runs: it is removed when the write fails,
// and, on Linux, when an ending signal comes meanwhile (tools/linux/interruption.hpp). Only a
// writer killed outright (SIGKILL, power loss) leaves one, which the next writer removes under
// the lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace service::tools {

// The temp file beside `path` that replace_file moves over it.
[[nodiscard]] std::string temp_path_for(std::string_view path);

// How a writer waits for the lock: after `notice_after` it says once, through `notice`, what it
// waits for; after `give_up_after` it gives up with an error that names the lock. `now` and
// `sleep` are the clock, so that tests can run the whole wait at once.
struct LockWait {
  std::chrono::milliseconds notice_after{1000};
  std::chrono::milliseconds give_up_after{10000};
  std::function<void(std::string_view)> notice;  // none: the writer waits without a word
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the system's sleep
};

// Holds the writers' lock of one file for its lifetime; moving it moves the lock.
class FileLock {
 public:
  // Waits for the lock of `path` as `wait` says, after checking, on Linux, that the folder is one
  // only trusted accounts can change.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire(std::string_view path,
                                                                    const LockWait& wait = {});
#ifndef _WIN32
  // Waits for the lock on the folder open at `folder`, checked already; `shown_folder` names it
  // in messages. The lock holds a duplicate of the descriptor and lets go of the flock itself.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire_folder(
      int folder, std::string_view shown_folder, const LockWait& wait = {});
#endif

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_;
};

// Makes `temp_path` as a new, owner-only file and writes `bytes` into it, flushed to disk. A temp
// file already there is one an interrupted writer left; the caller holds the lock, so it is
// removed first. On failure nothing is left at `temp_path`.
[[nodiscard]] std::expected<void, std::string> write_temp_file(std::string_view temp_path,
                                                               std::string_view bytes);

// Moves `temp_path` over `path` and makes the change durable. On failure the temp file is removed
// and `path` is as it was.
[[nodiscard]] std::expected<void, std::string> replace_file(std::string_view temp_path,
                                                            std::string_view path);

// Removes `temp_path` if it is there; for writers that give up before replace_file.
void discard_temp_file(std::string_view temp_path);

}  // namespace service::tools
