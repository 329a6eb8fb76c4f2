#include "windows/folder_files.hpp"

// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "windows/file_api.hpp"

namespace service::security::detail {
namespace {

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
// FILE_INFORMATION_CLASS values, which winternl.h does not all name.
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);

struct Held {
  DWORD thread;
  const std::wstring* full;
  HANDLE folder;
};

// The files of a held folder go through its handle on the thread that held it alone: a writer
// holds its lock and writes on one thread, and another thread's files go by their paths. One
// table for the process, not one per thread, so that a lock let go on another thread than the one
// that took it (a FileLock moved there) leaves no entry behind whose folder name is freed and
// whose handle is closed, and may be reused. Plain values only: nothing to destroy at exit.
constexpr std::size_t kHeldTable = 64;
std::array<Held, kHeldTable> held_folders{};
std::size_t held_count = 0;
SRWLOCK held_lock = SRWLOCK_INIT;

class HeldTableLock {
 public:
  HeldTableLock() noexcept { AcquireSRWLockExclusive(&held_lock); }
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;
  ~HeldTableLock() { ReleaseSRWLockExclusive(&held_lock); }
};

bool same_text(std::wstring_view left, std::wstring_view right) {
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

std::wstring full_form(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD written =
      needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) {
    return path;
  }
  full.resize(written);
  return full;
}

void set_error(NTSTATUS status) {
  SetLastError(status == kNameCollision ? static_cast<DWORD>(ERROR_FILE_EXISTS)
                                        : RtlNtStatusToDosError(status));
}

// NtCreateFile of `name` in `folder`, with CreateFileW's arguments.
HANDLE create_in(const FileApi& api, const InFolder& in, DWORD access, DWORD share,
                 SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags) {
  UNICODE_STRING name{};
  name.Buffer = const_cast<wchar_t*>(in.name.c_str());
  name.Length = static_cast<USHORT>(in.name.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, in.folder,
                             security != nullptr ? security->lpSecurityDescriptor : nullptr);
  ULONG nt_disposition = FILE_OPEN;
  switch (disposition) {
    case CREATE_NEW:
      nt_disposition = FILE_CREATE;
      break;
    case OPEN_ALWAYS:
      nt_disposition = FILE_OPEN_IF;
      break;
    case CREATE_ALWAYS:
      nt_disposition = FILE_OVERWRITE_IF;
      break;
    default:
      break;
  }
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT;
  options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FILE_OPEN_FOR_BACKUP_INTENT
                                                       : FILE_NON_DIRECTORY_FILE;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) {
    options |= FILE_OPEN_REPARSE_POINT;
  }
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const NTSTATUS status =
      api.create_in(&file, access | SYNCHRONIZE, &attributes, &io, nullptr,
                    flags & 0xFFFFU & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), share,
                    nt_disposition, options, nullptr, 0);
  if (status < 0) {
    set_error(status);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(disposition == OPEN_ALWAYS && io.Information == FILE_OPENED
                   ? static_cast<DWORD>(ERROR_ALREADY_EXISTS)
                   : static_cast<DWORD>(ERROR_SUCCESS));
  return file;
}

}  // namespace

bool hold_folder(const std::wstring& full, HANDLE folder) {
  const DWORD thread = GetCurrentThreadId();
  const HeldTableLock locked;
  std::size_t of_thread = 0;
  for (std::size_t at = 0; at < held_count; ++at) {
    of_thread += held_folders[at].thread == thread ? 1U : 0U;
  }
  // Beyond the most a thread holds, the files are opened by their paths, under the held folders.
  if (of_thread >= kMostHeldFolders || held_count >= held_folders.size()) {
    return false;
  }
  held_folders[held_count++] = Held{thread, &full, folder};
  return true;
}

void forget_held_folder(HANDLE folder) noexcept {
  const HeldTableLock locked;
  for (std::size_t at = 0; at < held_count; ++at) {
    if (held_folders[at].folder == folder) {
      held_folders[at] = held_folders[--held_count];
      return;
    }
  }
}

std::optional<InFolder> in_held_folder(const std::wstring& path) {
  const std::wstring full = full_form(path);
  const std::size_t slash = full.rfind(L'\\');
  if (slash == std::wstring::npos || slash + 1 == full.size()) {
    return std::nullopt;
  }
  const std::wstring_view folder = std::wstring_view(full).substr(0, slash);
  const DWORD thread = GetCurrentThreadId();
  const HeldTableLock locked;
  for (std::size_t at = 0; at < held_count; ++at) {
    const Held& held = held_folders[at];
    if (held.thread != thread) {
      continue;
    }
    std::wstring_view held_full = *held.full;
    if (held_full.ends_with(L'\\')) {
      held_full.remove_suffix(1);
    }
    if (same_text(held_full, folder)) {
      return InFolder{held.folder, full.substr(slash + 1)};
    }
  }
  return std::nullopt;
}

HANDLE open_file(const std::wstring& path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                 DWORD disposition, DWORD flags) {
  const FileApi& api = file_api();
  if (const auto in = in_held_folder(path)) {
    return create_in(api, *in, access, share, security, disposition, flags);
  }
  return api.create(path.c_str(), access, share, security, disposition, flags, nullptr);
}

bool remove_file(const std::wstring& path) {
  const FileApi& api = file_api();
  const auto in = in_held_folder(path);
  if (!in) {
    return api.remove(path.c_str()) != FALSE;
  }
  HANDLE file = create_in(api, *in, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      api.set_information(file, &io, &disposition, sizeof(disposition), kDispositionInformation);
  api.close(file);
  if (status < 0) {
    set_error(status);
    return false;
  }
  return true;
}

bool replace_file_with(const std::wstring& from, const std::wstring& to) {
  const FileApi& api = file_api();
  const auto source = in_held_folder(from);
  const auto target = in_held_folder(to);
  if (!source || !target || source->folder != target->folder) {
    return api.move(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           FALSE;
  }
  // Written to be flushed once it has its name; not shared for writing or deletion meanwhile.
  HANDLE file = create_in(api, *source, DELETE | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (api.information(file, &information) == FALSE ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    const DWORD code = GetLastError();
    api.close(file);
    SetLastError(code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_CANT_ACCESS_FILE));
    return false;
  }
  const std::size_t name_bytes = target->name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                    sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = target->folder;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target->name.data(), name_bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = api.set_information(
      file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), kRenameInformation);
  if (status < 0) {
    api.close(file);
    set_error(status);
    return false;
  }
  // What MOVEFILE_WRITE_THROUGH promises: the file, under its new name, on disk before it returns.
  const bool flushed = api.flush(file) != FALSE;
  const DWORD code = GetLastError();
  api.close(file);
  SetLastError(code);
  return flushed;
}

}  // namespace service::security::detail
