#pragma once

// The fallback file's folder, opened once and checked on its descriptor, and everything done in
// it through that descriptor (POSIX): no later step looks a name up from / again, so what was
// checked is what is read and written.
//
// The path is opened folder by folder from / (or the working folder), each with O_PATH and
// O_NOFOLLOW, and each folder on the way must belong to root or to the account that runs the
// command and let no other account add or remove files (no group or other write bit, which an
// ACL's mask also shows; a folder above the credential's may be sticky, as /tmp is). The
// credential's own folder may not be sticky either: nothing but the credential's own files may
// appear beside it. A symlink among the folders is followed only where it belongs to root or to
// this account (the folder holding it is checked already), systemd's CHASE_SAFE rule made
// stricter: never a link another account could point elsewhere. Its target is opened and checked
// the same way, and the folders above the one reached are checked again by walking "..".
//
// The file must be a regular file owned by the account that runs the command, with one name only:
// a FIFO would hang a reader, a device or socket is no credential, a symlink would be replaced by
// the rename while its target kept the old secrets, and a second hard link would keep them too.
// Only ENOENT means "no file yet". Paths in messages are escaped (utf8::shown).

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace service::tools {

// An open descriptor and the status it had, closed with the object.
class OpenedFile {
 public:
  OpenedFile(int fd, const struct stat& status) noexcept : fd_(fd), status_(status) {}
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const struct stat& status() const noexcept { return status_; }
  [[nodiscard]] std::size_t size() const noexcept {
    return static_cast<std::size_t>(status_.st_size);
  }
  // Gives the descriptor up to the caller.
  [[nodiscard]] int release() noexcept;

 private:
  int fd_;
  struct stat status_;
};

// The folder of a credential, opened and checked as above, kept open for every later step.
class CheckedFolder {  // NOLINT(bugprone-exception-escape): its moves are noexcept
 public:
  // Opens the folder of `path` ("." for a bare name); the error says what is wrong on the way
  // and how to make a folder that will do.
  [[nodiscard]] static std::expected<CheckedFolder, std::string> open(std::string_view path);

  CheckedFolder(CheckedFolder&& other) noexcept = default;  // NOLINT(bugprone-exception-escape)
  CheckedFolder& operator=(CheckedFolder&& other) noexcept = default;
  CheckedFolder(const CheckedFolder&) = delete;
  CheckedFolder& operator=(const CheckedFolder&) = delete;
  ~CheckedFolder() = default;

  [[nodiscard]] int fd() const noexcept { return folder_.fd(); }
  // The folder as the path names it, escaped for a message.
  [[nodiscard]] const std::string& shown() const noexcept { return shown_; }
  // A file of the folder, named as the path would name it, escaped for a message.
  [[nodiscard]] std::string shown_file(std::string_view name) const;

  // The file `name` opened for reading, or nullopt when there is none (ENOENT alone).
  [[nodiscard]] std::expected<std::optional<OpenedFile>, std::string> open_file(
      std::string_view name) const;

  // Why the folder cannot be locked or flushed, if this account may search it but not read it.
  [[nodiscard]] std::expected<void, std::string> check_changeable() const;

  // What a write would meet, found before it starts: a folder this account cannot write to or
  // on a read-only file system, and a temp file `temp_name` that is a folder or another
  // account's.
  [[nodiscard]] std::expected<void, std::string> check_writable(std::string_view temp_name) const;
  // Why a write could not rename over `name` or remove it: something mounted over it (a bind
  // mount), which the kernel neither renames over nor removes (EBUSY).
  [[nodiscard]] std::expected<void, std::string> check_not_mounted(std::string_view name) const;

  // Makes `temp_name` a new owner-only file holding `bytes`, flushed to disk, after removing one
  // an interrupted writer left; on failure nothing is left. Its status, for the read back.
  [[nodiscard]] std::expected<struct stat, std::string> write_temp(std::string_view temp_name,
                                                                   std::string_view bytes) const;
  // Moves `temp_name` over `name` and flushes the folder; on failure the temp file is removed.
  [[nodiscard]] std::expected<void, std::string> replace(std::string_view temp_name,
                                                         std::string_view name) const;
  // Removes `temp_name`, if there.
  void discard(std::string_view temp_name) const noexcept;
  // Removes `<name>.lock`, the lock file that earlier versions kept beside the credential, where
  // a unit loading the folder would take it for a credential: only an empty regular file of
  // this account's, as they made it.
  void remove_old_lock_file(std::string_view name) const noexcept;

 private:
  // NOLINTNEXTLINE(bugprone-exception-escape): moving a string does not throw
  CheckedFolder(OpenedFile folder, std::string shown, int unreadable) noexcept
      : folder_(std::move(folder)), shown_(std::move(shown)), unreadable_(unreadable) {}

  OpenedFile folder_;
  std::string shown_;
  int unreadable_ = 0;  // why the folder could not be opened for reading, if it could not
};

// Reads the open file whole, up to `limit` bytes; the error names `shown_path`. A file longer
// than `limit` is refused, its size named.
[[nodiscard]] std::expected<std::string, std::string> read_whole(const OpenedFile& file,
                                                                 std::string_view shown_path,
                                                                 std::size_t limit);

// The folder that holds `path` ("." for a bare name), and the last part of it.
[[nodiscard]] std::string folder_of(std::string_view path);
[[nodiscard]] std::string_view name_in_folder(std::string_view path);

// " (run as root)" where an EACCES would go away as root, else empty.
[[nodiscard]] std::string root_hint(int error);

}  // namespace service::tools
