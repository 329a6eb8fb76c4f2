#pragma once

// Replacing one file whole, so that a reader sees the old file or the new one and an interrupted
// writer leaves the old one as it was. Writers of one file take its lock, write the new content
// into the temp file beside it (new, owner-only from the start), and replace the file with it.
// Paths are UTF-8. Error texts name the path and the system's reason.
//
// The lock is a file of its own beside the target, `<path>.lock`, owner-only, never removed: a
// lock on the target itself would be lost with the inode the rename replaces, and a lock on the
// folder would serialise every file there and meet other tools that lock the same folder (such as
// /etc/credstore). Removing a lock file would let a waiter hold a lock on a name nobody else sees.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace service::tools {

// The temp file beside `path` that replace_file moves over it.
[[nodiscard]] std::string temp_path_for(std::string_view path);

// Holds the writers' lock of one file for its lifetime; moving it moves the lock.
class FileLock {
 public:
  // Waits for the lock of `path`, making the lock file when there is none.
  [[nodiscard]] static std::expected<FileLock, std::string> acquire(std::string_view path);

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
