#include "security/windows_writer_lock.hpp"

// clang-format off
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace service::security::detail {
namespace {

// The textual SID of the user whose credentials this thread reaches: the impersonated user's,
// if any, else the process's.
std::expected<std::wstring, DWORD> caller_sid() {
  HANDLE token = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) == FALSE) {
    const DWORD code = GetLastError();
    if (code != ERROR_NO_TOKEN ||
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
      return std::unexpected(code != ERROR_NO_TOKEN ? code : GetLastError());
    }
  }
  const std::unique_ptr<void, decltype(&CloseHandle)> owned(token, &CloseHandle);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || GetTokenInformation(token, TokenUser, buffer.data(), size, &size) == FALSE) {
    return std::unexpected(GetLastError());
  }
  LPWSTR text = nullptr;
  if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text) ==
      FALSE) {
    return std::unexpected(GetLastError());
  }
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

}  // namespace

std::expected<std::wstring, DWORD> writer_lock_name(const std::wstring& target) {
  const auto sid = caller_sid();
  if (!sid) {
    return std::unexpected(sid.error());
  }
  std::wstring upper(target.size(), L'\0');
  const int length = static_cast<int>(target.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, target.c_str(), length, upper.data(),
                    length, nullptr, nullptr, 0) != length) {
    const DWORD code = GetLastError();
    return std::unexpected(code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  std::uint64_t hash = 0xcbf29ce484222325U;
  for (const wchar_t unit : upper) {
    hash = (hash ^ static_cast<std::uint16_t>(unit)) * 0x100000001b3U;
  }
  std::wstring name = L"Global\\service-wincred-" + *sid + L"-";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += L"0123456789abcdef"[(hash >> static_cast<unsigned>(shift)) & 0xFU];
  }
  return name;
}

std::expected<WriterLock, DWORD> WriterLock::acquire(const std::wstring& target) {
  const auto name = writer_lock_name(target);
  if (!name) {
    return std::unexpected(name.error());
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name->c_str());
  if (mutex == nullptr) {
    return std::unexpected(GetLastError());
  }
  // WAIT_ABANDONED: a holder died mid-write; the mutex is ours now, and the check that follows
  // sees whatever that writer left.
  const DWORD waited = WaitForSingleObject(mutex, kWriterLockWaitMilliseconds);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    const DWORD code = waited == WAIT_TIMEOUT ? static_cast<DWORD>(WAIT_TIMEOUT) : GetLastError();
    CloseHandle(mutex);
    return std::unexpected(code);
  }
  return WriterLock(mutex);
}

WriterLock::WriterLock(WriterLock&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)) {}

WriterLock::~WriterLock() {
  if (mutex_ != nullptr) {
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
}

}  // namespace service::security::detail
