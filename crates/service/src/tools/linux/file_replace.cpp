#include "tools/file_replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "text/utf8.hpp"
#include "tools/linux/file_checks.hpp"
#include "tools/linux/interruption.hpp"

namespace service::tools {
namespace {

// How often a waiting writer tries the lock again.
constexpr std::chrono::milliseconds kRetryEvery{20};

std::string seconds(std::chrono::milliseconds wait) {
  const auto whole = wait.count() / 1000;
  const auto tenths = (wait.count() % 1000) / 100;
  return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

}  // namespace

std::string temp_path_for(std::string_view path) { return std::string(path) + ".tmp"; }

std::expected<FileLock, std::string> FileLock::acquire(std::string_view path,
                                                       const LockWait& wait) {
  auto folder = CheckedFolder::open(path);
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  if (auto changeable = folder->check_changeable(); !changeable) {
    return std::unexpected(std::move(changeable.error()));
  }
  auto lock = acquire_folder(folder->fd(), folder->shown(), wait);
  if (lock) {
    folder->remove_old_lock_file(name_in_folder(path));
  }
  return lock;
}

std::expected<FileLock, std::string> FileLock::acquire_folder(int folder,
                                                              std::string_view shown_folder,
                                                              const LockWait& wait) {
  const std::string lock_name =
      "the writers' lock on the folder " + std::string(shown_folder) + " (a flock)";
  const int held = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    return std::unexpected("cannot take " + lock_name + ": " + std::strerror(errno));
  }
  FileLock lock(held);
  const auto start = wait.now();
  bool noticed = false;
  while (true) {
    if (::flock(held, LOCK_EX | LOCK_NB) == 0) {
      return lock;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      const int error = errno;
      ::close(static_cast<int>(std::exchange(lock.handle_, -1)));
      return std::unexpected("cannot take " + lock_name + ": " + std::strerror(error));
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait.now() - start);
    if (waited >= wait.give_up_after) {
      ::close(static_cast<int>(std::exchange(lock.handle_, -1)));
      return std::unexpected("gave up after " + seconds(wait.give_up_after) + " waiting for " +
                             lock_name + ": another process holds it; see which with fuser -v " +
                             std::string(shown_folder));
    }
    if (!noticed && waited >= wait.notice_after) {
      noticed = true;
      if (wait.notice) {
        wait.notice("waiting for " + lock_name + ", which another writer holds; giving up after " +
                    seconds(wait.give_up_after));
      }
    }
    const auto pause = std::min(kRetryEvery, wait.give_up_after - waited);
    if (wait.sleep) {
      wait.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (handle_ >= 0) {
    // The folder's own descriptor, which its holder keeps open, shares the flock: let go of it
    // here, not only by closing the duplicate.
    ::flock(static_cast<int>(handle_), LOCK_UN);
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

std::expected<void, std::string> write_temp_file(std::string_view temp_path,
                                                 std::string_view bytes) {
  auto folder = CheckedFolder::open(temp_path);
  if (!folder) {
    return std::unexpected("cannot make the temp file " + security::utf8::shown(temp_path) + ": " +
                           std::move(folder.error()));
  }
  if (auto written = folder->write_temp(name_in_folder(temp_path), bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The folder's descriptor closes here: from now on an ending signal removes the temp file by
  // its path.
  const EndingSignalsHeld held;
  forget_temp_file(name_in_folder(temp_path), folder->fd());
  hold_temp_file(temp_path);
  return {};
}

std::expected<void, std::string> replace_file(std::string_view temp_path, std::string_view path) {
  auto folder = CheckedFolder::open(path);
  if (!folder || folder_of(temp_path) != folder_of(path)) {
    discard_temp_file(temp_path);
    return std::unexpected(
        "cannot replace " + security::utf8::shown(path) + ": " +
        (folder ? std::string("the temp file is in another folder") : std::move(folder.error())));
  }
  auto replaced = folder->replace(name_in_folder(temp_path), name_in_folder(path));
  forget_temp_file(temp_path);
  return replaced;
}

void discard_temp_file(std::string_view temp_path) {
  if (auto folder = CheckedFolder::open(temp_path); folder) {
    folder->discard(name_in_folder(temp_path));
  }
  forget_temp_file(temp_path);
}

}  // namespace service::tools
