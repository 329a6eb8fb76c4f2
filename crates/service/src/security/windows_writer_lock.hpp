#pragma once

// The lock that WindowsCredentialStore's `set` and `remove` hold from their check to their write,
// so that two writers of targets that differ only in case never both succeed. Internal to the
// library; Windows builds only.
//
// It is a named mutex in the global namespace, so that writers in other sessions (a service's
// session 0, a user's desktop) meet it. Its name carries the user whose credentials it guards, so
// that another user's mutex of the same name cannot stand in for it, and a hash of the upper-cased
// target (FNV-1a, 64 bits), which keeps the name within Windows' limit; two targets that share a
// hash merely wait for each other. The name is not secret: another local user can hold it, which
// is why a writer waits at most kWriterLockWaitMilliseconds and then gives up.

// clang-format off
#include <windows.h>
// clang-format on

#include <expected>
#include <string>

namespace service::security::detail {

// How long a writer waits for another writer of the same target. Writers hold it for
// milliseconds; anything longer is a holder that hung, or that is not one of them.
inline constexpr DWORD kWriterLockWaitMilliseconds = 10000;

// "Global\service-wincred-<user's SID>-<16 hex digits of the hash>", the same for every spelling
// of `target` in upper and lower case; or the Win32 error code of what failed.
[[nodiscard]] std::expected<std::wstring, DWORD> writer_lock_name(const std::wstring& target);

class WriterLock {
 public:
  // Waits for the lock of `target`; the error is a Win32 code, WAIT_TIMEOUT after the limit.
  [[nodiscard]] static std::expected<WriterLock, DWORD> acquire(const std::wstring& target);

  WriterLock(WriterLock&& other) noexcept;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(HANDLE mutex) noexcept : mutex_(mutex) {}
  HANDLE mutex_;
};

}  // namespace service::security::detail
