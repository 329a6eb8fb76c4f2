#include "tools/linux/file_checks.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <utility>

#include "text/utf8.hpp"
#include "tools/linux/interruption.hpp"

namespace service::tools {
namespace {

std::string escaped(std::string_view text) { return security::utf8::shown(text); }

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// As many symlinks as systemd's chase() follows on one path before it gives up (ELOOP).
constexpr int kMostLinks = 32;

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string octal_mode(mode_t mode) {
  std::string text = "0000";
  for (std::size_t at = 4; at-- > 0; mode >>= 3U) {
    text[at] = static_cast<char>('0' + (mode & 07U));
  }
  return text;
}

std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return "a file";
  }
  if (S_ISDIR(mode)) {
    return "a folder";
  }
  if (S_ISLNK(mode)) {
    return "a symlink";
  }
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  return "not a file";
}

bool trusted_owner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string owner_text(uid_t owner) {
  return owner == 0 ? std::string("root") : "uid " + std::to_string(owner);
}

int retrying_openat(int at, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(at, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why a folder another account could change cannot be on the way to the credential, if it
// cannot. `own` is the credential's own folder, which may not be sticky either.
std::expected<void, std::string> check_trusted(const std::string& folder, const struct stat& status,
                                               bool own) {
  if (!trusted_owner(status.st_uid)) {
    return std::unexpected(
        "the folder " + escaped(folder) + " belongs to uid " + std::to_string(status.st_uid) +
        ", another account, which could replace what is in it; keep the file "
        "in folders of root's or this account's only, such as "
        "/etc/credstore.encrypted (install -d -m 0700 /etc/credstore.encrypted)");
  }
  const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!others_write) {
    return {};
  }
  const std::string mode = octal_mode(status.st_mode & 07777U);
  if (own) {
    return std::unexpected(
        "the folder " + escaped(folder) + " (mode " + mode +
        ") lets other accounts add files beside the credential" +
        ((status.st_mode & S_ISVTX) != 0 ? std::string(", sticky or not") : std::string()) +
        ", which a unit loading the folder would take for credentials and which could block a "
        "write; keep the file in a folder only its owner may write: install -d -m 0700 " +
        escaped(folder));
  }
  if ((status.st_mode & S_ISVTX) == 0) {
    return std::unexpected("the folder " + escaped(folder) + " (mode " + mode +
                           ") lets other accounts add and remove files, so another account could "
                           "replace the folders below it; take their write access away (chmod "
                           "go-w " +
                           escaped(folder) + ") or keep the file in folders only root can change");
  }
  return {};
}

std::string joined(const std::string& route, std::string_view part) {
  if (route.empty() || route == ".") {
    return std::string(part);
  }
  if (route == "/") {
    return "/" + std::string(part);
  }
  return route + "/" + std::string(part);
}

// The parts of `path` in order; "" and "." are dropped, ".." kept.
void push_parts(std::deque<std::string>& parts, std::string_view path) {
  std::deque<std::string> found;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const auto part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      found.emplace_back(part);
    }
    at = end + 1;
  }
  parts.insert(parts.begin(), found.begin(), found.end());
}

// Walks ".." up from `folder` to the root, checking every folder above it on its descriptor: the
// folders that really hold it, whatever route reached it.
std::expected<void, std::string> check_above(int folder, const std::string& shown_folder) {
  int at = ::dup(folder);
  if (at < 0) {
    return std::unexpected("cannot examine the folders above " + escaped(shown_folder) + ": " +
                           std::strerror(errno));
  }
  OpenedFile current(at, {});
  std::string above = shown_folder;
  for (bool first = true;; first = false) {
    struct stat here {};
    struct stat parent {};
    const int up = retrying_openat(current.fd(), "..", kFolderFlags);
    if (up < 0 && errno == EACCES && !first) {
      return std::unexpected("cannot open the folder above " + escaped(above) + ": " +
                             std::strerror(errno) + root_hint(errno));
    }
    if (up < 0 && errno == EACCES) {
      // This account cannot search the folder itself: nothing in it can be read or written, and
      // each step that tries says so.
      return {};
    }
    if (up < 0) {
      return std::unexpected("cannot open the folder above " + escaped(above) + ": " +
                             std::strerror(errno) + root_hint(errno));
    }
    OpenedFile next(up, {});
    if (::fstat(current.fd(), &here) != 0 || ::fstat(next.fd(), &parent) != 0) {
      return std::unexpected("cannot examine the folder above " + escaped(above) + ": " +
                             std::strerror(errno));
    }
    if (here.st_dev == parent.st_dev && here.st_ino == parent.st_ino) {
      return {};  // the root is its own parent
    }
    above += "/..";
    if (auto trusted = check_trusted(above, parent, false); !trusted) {
      return trusted;
    }
    current = std::move(next);
  }
}

}  // namespace

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int OpenedFile::release() noexcept { return std::exchange(fd_, -1); }

std::string root_hint(int error) {
  if (error == EACCES && ::geteuid() != 0) {
    return " (run as root)";
  }
  return {};
}

std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return std::string(path.substr(0, slash));
}

std::string_view name_in_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<CheckedFolder, std::string> CheckedFolder::open(std::string_view path) {
  const std::string folder = folder_of(path);
  const bool absolute = folder.starts_with('/');
  const int root_fd = retrying_openat(AT_FDCWD, "/", kFolderFlags);
  if (root_fd < 0) {
    return std::unexpected(std::string("cannot open the folder /: ") + std::strerror(errno));
  }
  const OpenedFile root(root_fd, {});
  const int start = retrying_openat(AT_FDCWD, absolute ? "/" : ".", kFolderFlags);
  if (start < 0) {
    return std::unexpected("cannot open the working folder: " + std::string(std::strerror(errno)));
  }
  OpenedFile current(start, {});
  std::string route = absolute ? "/" : ".";
  std::deque<std::string> parts;
  push_parts(parts, folder);
  int links = 0;
  while (true) {
    struct stat status {};
    if (::fstat(current.fd(), &status) != 0) {
      return std::unexpected("cannot examine the folder " + escaped(route) + ": " +
                             std::strerror(errno));
    }
    if (auto trusted = check_trusted(route, status, parts.empty()); !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
    if (parts.empty()) {
      break;
    }
    const std::string part = std::move(parts.front());
    parts.pop_front();
    const std::string next_route = joined(route, part);
    const int next = retrying_openat(current.fd(), part.c_str(), kFolderFlags);
    if (next >= 0) {
      current = OpenedFile(next, {});
      route = next_route;
      continue;
    }
    const int error = errno;
    if (error == ENOENT) {
      return std::unexpected("the folder " + escaped(next_route) +
                             " does not exist; make it first (install -d -m 0700 " +
                             escaped(next_route) + ")");
    }
    struct stat named {};
    if ((error != ELOOP && error != ENOTDIR) ||
        ::fstatat(current.fd(), part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected("cannot open the folder " + escaped(next_route) + ": " +
                             std::strerror(error) + root_hint(error));
    }
    if (!S_ISLNK(named.st_mode)) {
      return std::unexpected(escaped(next_route) + " is " + std::string(kind_of(named.st_mode)) +
                             ", not a folder; give the path of a file in a folder");
    }
    // The folder that holds the link was checked above: the link's own owner decides.
    if (!trusted_owner(named.st_uid)) {
      return std::unexpected(escaped(next_route) + " is a symlink of uid " +
                             std::to_string(named.st_uid) +
                             "'s, another account, which could point it elsewhere at any moment; "
                             "give the path of the folder itself, reached through folders and "
                             "links of root's or this account's only");
    }
    if (++links > kMostLinks) {
      return std::unexpected("the path " + escaped(path) + " leads through more than " +
                             std::to_string(kMostLinks) + " symlinks; give the folder's own path");
    }
    std::array<char, PATH_MAX> target{};
    const ssize_t length = ::readlinkat(current.fd(), part.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
      return std::unexpected("cannot read the symlink " + escaped(next_route) + ": " +
                             std::strerror(length < 0 ? errno : ENAMETOOLONG));
    }
    const std::string_view leads_to(target.data(), static_cast<std::size_t>(length));
    push_parts(parts, leads_to);
    if (leads_to.starts_with('/')) {
      const int from_root = ::dup(root.fd());
      if (from_root < 0) {
        return std::unexpected("cannot open the folder /: " + std::string(std::strerror(errno)));
      }
      current = OpenedFile(from_root, {});
      route = "/";
    }
  }
  // The descriptor every later step uses: one that can be locked and flushed, the same folder.
  // A folder this account may search but not read still serves a read, through the O_PATH one.
  int opened = retrying_openat(current.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int unreadable = 0;
  if (opened < 0) {
    unreadable = errno;
    if (unreadable != EACCES) {
      return std::unexpected("cannot open the folder " + escaped(folder) + ": " +
                             std::strerror(unreadable) + root_hint(unreadable));
    }
    opened = ::fcntl(current.fd(), F_DUPFD_CLOEXEC, 0);
    if (opened < 0) {
      return std::unexpected("cannot open the folder " + escaped(folder) + ": " +
                             std::string(std::strerror(errno)));
    }
  }
  struct stat walked {};
  struct stat status {};
  if (::fstat(current.fd(), &walked) != 0 || ::fstat(opened, &status) != 0 ||
      walked.st_dev != status.st_dev || walked.st_ino != status.st_ino) {
    ::close(opened);
    return std::unexpected("the folder " + escaped(folder) +
                           " changed while it was opened; try again");
  }
  OpenedFile checked(opened, status);
  if (auto above = check_above(checked.fd(), folder); !above) {
    return std::unexpected(std::move(above.error()));
  }
  return CheckedFolder(std::move(checked), escaped(folder), unreadable);
}

std::expected<void, std::string> CheckedFolder::check_changeable() const {
  if (unreadable_ != 0) {
    return std::unexpected("cannot open the folder " + shown_ +
                           " to change it: " + std::strerror(unreadable_) + root_hint(unreadable_));
  }
  return {};
}

std::string CheckedFolder::shown_file(std::string_view name) const {
  if (shown_ == ".") {
    return escaped(name);
  }
  return (shown_ == "/" ? std::string() : shown_) + "/" + escaped(name);
}

std::expected<std::optional<OpenedFile>, std::string> CheckedFolder::open_file(
    std::string_view name) const {
  const std::string file(name);
  const std::string said = shown_file(name);
  struct stat named {};
  if (::fstatat(fd(), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      return std::nullopt;
    }
    return std::unexpected("cannot examine " + said + ": " + std::strerror(error) +
                           root_hint(error) + "; it is not taken for a missing file");
  }
  if (S_ISLNK(named.st_mode)) {
    return std::unexpected(said +
                           " is a symlink: a write would replace the link and leave the old "
                           "secrets in its target; give the path of the file itself");
  }
  if (!S_ISREG(named.st_mode)) {
    return std::unexpected(said + " is not a regular file (" + std::string(kind_of(named.st_mode)) +
                           "); give the path of the fallback file, or of the file to make");
  }
  if (named.st_uid == 0 && ::geteuid() != 0) {
    return std::unexpected(said + " belongs to root; run as root");
  }
  if (named.st_uid != ::geteuid()) {
    return std::unexpected(said + " belongs to " + owner_text(named.st_uid) +
                           ", not to this account (uid " + std::to_string(::geteuid()) +
                           "), which could have been another account's doing; move it away and "
                           "set its secrets again");
  }
  // O_NONBLOCK: were the name swapped for a FIFO meanwhile, the open would not wait for a writer.
  const int opened = retrying_openat(fd(), file.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) {
    const int error = errno;
    return std::unexpected("cannot open " + said + ": " + std::strerror(error) + root_hint(error));
  }
  struct stat status {};
  if (::fstat(opened, &status) != 0 || status.st_dev != named.st_dev ||
      status.st_ino != named.st_ino || !S_ISREG(status.st_mode)) {
    ::close(opened);
    return std::unexpected(said + " changed while it was opened; try again");
  }
  OpenedFile file_opened(opened, status);
  if (status.st_nlink != 1) {
    return std::unexpected(said + " has " + std::to_string(status.st_nlink) +
                           " names (hard links): a change would replace this one and leave the "
                           "secrets under the others; find them with find / -samefile " +
                           said + ", remove the others, and try again");
  }
  return file_opened;
}

std::expected<void, std::string> CheckedFolder::check_writable(std::string_view temp_name) const {
  if (auto changeable = check_changeable(); !changeable) {
    return changeable;
  }
  struct statvfs volume {};
  if (::fstatvfs(fd(), &volume) == 0 && (volume.f_flag & ST_RDONLY) != 0) {
    return std::unexpected("the folder " + shown_ +
                           " is on a read-only file system, where nothing can be written; remount "
                           "it read-write, or keep the file elsewhere");
  }
  if (::faccessat(fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int error = errno;
    return std::unexpected("cannot add a file to the folder " + shown_ + ": " +
                           std::strerror(error) + root_hint(error));
  }
  const std::string temp(temp_name);
  struct stat status {};
  if (::fstatat(fd(), temp.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) {
      return {};
    }
    return std::unexpected("cannot examine the temp file " + shown_file(temp_name) + ": " +
                           std::strerror(error));
  }
  if (S_ISDIR(status.st_mode)) {
    return std::unexpected(shown_file(temp_name) +
                           " is a folder, where a write makes its temp file; move it away and try "
                           "again");
  }
  if (status.st_uid != ::geteuid()) {
    return std::unexpected("the temp file " + shown_file(temp_name) + " belongs to " +
                           owner_text(status.st_uid) +
                           ", not to this account, so a write would not remove it; see what made "
                           "it, move it away, and try again");
  }
  return {};
}

std::expected<void, std::string> CheckedFolder::check_not_mounted(std::string_view name) const {
  const std::string file(name);
  struct statx status {};
  // A kernel that cannot tell (before 5.8) leaves the bit out of the mask: the rename then says.
  if (::statx(fd(), file.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &status) !=
          0 ||
      (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0) {
    return {};
  }
  return std::unexpected(shown_file(name) +
                         " has something mounted over it, which a write can neither replace nor "
                         "remove; unmount it (umount " +
                         shown_file(name) + ") and try again");
}

std::expected<struct stat, std::string> CheckedFolder::write_temp(std::string_view temp_name,
                                                                  std::string_view bytes) const {
  const std::string temp(temp_name);
  const std::string said = shown_file(temp_name);
  struct stat left {};
  if (::fstatat(fd(), temp.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only what an interrupted writer of this account's left there is taken away.
    if (S_ISDIR(left.st_mode)) {
      return std::unexpected("cannot make the temp file " + said +
                             ": a folder is there; move it away and try again");
    }
    if (left.st_uid != ::geteuid()) {
      return std::unexpected("cannot make the temp file " + said + ": a file of " +
                             owner_text(left.st_uid) +
                             "'s is there, not of this account's; see what made it, move it "
                             "away, and try again");
    }
    if (::unlinkat(fd(), temp.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected("cannot remove the temp file " + said +
                             " that an interrupted writer left: " + std::strerror(errno));
    }
  }
  // Held before it exists, so that no ending signal falls between its making and its record.
  hold_temp_file(temp, fd());
  // O_EXCL and O_NOFOLLOW: the file is new and owner-only, and no link at its name is followed.
  const int written = retrying_openat(
      fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (written < 0) {
    const int error = errno;
    forget_temp_file(temp, fd());
    return std::unexpected(
        "cannot make the temp file " + said + ": " + std::strerror(error) + root_hint(error) +
        (error == EROFS ? "; the file system is mounted read-only: remount it read-write, or keep "
                          "the file elsewhere"
                        : ""));
  }
  OpenedFile file(written, {});
  while (!bytes.empty()) {
    const ssize_t count = ::write(file.fd(), bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      discard(temp_name);
      return std::unexpected("cannot write the temp file " + said + ": " + std::strerror(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  struct stat status {};
  if (::fsync(file.fd()) != 0 || ::fstat(file.fd(), &status) != 0) {
    const int error = errno;
    discard(temp_name);
    return std::unexpected("cannot flush the temp file " + said +
                           " to disk: " + std::strerror(error));
  }
  return status;
}

std::expected<void, std::string> CheckedFolder::replace(std::string_view temp_name,
                                                        std::string_view name) const {
  const std::string temp(temp_name);
  const std::string target(name);
  if (::renameat(fd(), temp.c_str(), fd(), target.c_str()) != 0) {
    const int error = errno;
    discard(temp_name);
    return std::unexpected("cannot move the temp file " + shown_file(temp_name) + " over " +
                           shown_file(name) + ": " + std::strerror(error) +
                           "; the file is as it was");
  }
  forget_temp_file(temp, fd());
  // The rename is durable only once the folder that records it is flushed.
  if (::fsync(fd()) != 0) {
    return std::unexpected(shown_file(name) + " was replaced, but flushing its folder " + shown_ +
                           " to disk failed: " + std::strerror(errno) +
                           "; check it with service-secret list");
  }
  return {};
}

void CheckedFolder::discard(std::string_view temp_name) const noexcept {
  std::array<char, NAME_MAX + 1> temp{};
  if (temp_name.size() >= temp.size()) {
    return;
  }
  std::memcpy(temp.data(), temp_name.data(), temp_name.size());
  ::unlinkat(fd(), temp.data(), 0);
  forget_temp_file(temp_name, fd());
}

void CheckedFolder::remove_old_lock_file(std::string_view name) const noexcept {
  std::array<char, NAME_MAX + 1> old{};
  constexpr std::string_view kLock = ".lock";
  if (name.size() + kLock.size() >= old.size()) {
    return;
  }
  std::memcpy(old.data(), name.data(), name.size());
  std::memcpy(old.data() + name.size(), kLock.data(), kLock.size());
  struct stat status {};
  if (::fstatat(fd(), old.data(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
      status.st_size == 0 && status.st_uid == ::geteuid()) {
    ::unlinkat(fd(), old.data(), 0);
  }
}

std::expected<std::string, std::string> read_whole(const OpenedFile& file,
                                                   std::string_view shown_path, std::size_t limit) {
  const std::string path(shown_path);
  if (file.size() > limit) {
    return std::unexpected(path + " is " + std::to_string(file.size()) + " bytes, more than the " +
                           std::to_string(limit) + " bytes any fallback file holds");
  }
  std::string bytes(file.size() + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      // It grew since fstat: read on, to the limit.
      if (bytes.size() > limit) {
        return std::unexpected(path + " grew past " + std::to_string(limit) +
                               " bytes while it was read");
      }
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    const ssize_t read = ::read(file.fd(), bytes.data() + got, bytes.size() - got);
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read < 0) {
      return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
    }
    if (read == 0) {
      break;
    }
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace service::tools
