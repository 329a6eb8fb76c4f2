#pragma once

// The file, security and DPAPI functions that the protected fallback file and service-secret's
// file replacement call, and the clock their lock waits by, reached through a table so that tests
// can stand in for them. The real functions never show which DPAPI scope a blob was made in, never
// fail a write, a flush or a close half-way on demand, keep no security descriptor under Wine (it
// makes one up from the Unix mode), and a lock held past its limit would take the whole limit to
// see, and a block DPAPI returned shows nothing of whether it was wiped once it is freed. The real
// functions are in force unless a test installs others. Internal to the library;
// Windows builds only.
//
// Thread safety: each operation reads the table in force once and uses it throughout; install a
// replacement only while no such operation runs.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <dpapi.h>
#include <winternl.h>
// clang-format on

namespace service::security::detail {

struct FileApi {
  decltype(&CreateFileW) create;
  decltype(&ReadFile) read;
  decltype(&WriteFile) write;
  decltype(&FlushFileBuffers) flush;
  decltype(&CloseHandle) close;
  decltype(&DeleteFileW) remove;
  decltype(&GetFileSizeEx) size;
  decltype(&GetFileInformationByHandle) information;
  // The path a handle's file is reached by, links resolved: what confirms that a folder opened by
  // name is the folder meant.
  decltype(&GetFinalPathNameByHandleW) final_path;
  decltype(&MoveFileExW) move;
  // A file opened or made relative to a folder's handle (OBJECT_ATTRIBUTES.RootDirectory), and
  // renamed over another or deleted by its handle (FileRenameInformation with RootDirectory,
  // FileDispositionInformation), so that no name is looked up from the root again.
  decltype(&NtCreateFile) create_in;
  decltype(&NtSetInformationFile) set_information;
  decltype(&LockFileEx) lock;
  decltype(&UnlockFileEx) unlock;
  decltype(&GetSecurityInfo) security_of_handle;
  decltype(&CryptProtectData) protect;
  decltype(&CryptUnprotectData) unprotect;
  // Frees what DPAPI gave back, so that a test sees it wiped before it goes.
  decltype(&LocalFree) release;
  decltype(&GetTickCount64) milliseconds;
  decltype(&Sleep) sleep;
};

// The real functions.
[[nodiscard]] const FileApi& real_file_api() noexcept;

// The table in force.
[[nodiscard]] const FileApi& file_api() noexcept;

// Puts `api` in force, or the real functions again when it is null. `api` must outlive its use.
void install_file_api(const FileApi* api) noexcept;

}  // namespace service::security::detail
