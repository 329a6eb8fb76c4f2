#pragma once

// The writers' files (the lock, the temp file) and the replace, in a folder a writer holds: while
// a FileLock holds a file's folders (file_trust.hpp's HeldFolders), a file of that folder is
// opened, made, deleted and renamed relative to the folder's own handle (NtCreateFile with
// RootDirectory, FileRenameInformation with RootDirectory), so nothing a writer does after the
// checks looks a name up from the root again; elsewhere, by its path. Internal to the library;
// Windows builds only.
//
// Calls go through the file API table (file_api.hpp), and each sets the last error as the Win32
// call it stands for would.

// clang-format off
#include <windows.h>
// clang-format on

#include <cstddef>
#include <optional>
#include <string>

namespace service::security::detail {

// Puts the folder `full` (GetFullPathNameW's form; it must outlive the hold) and its handle in
// force for the files of that folder that the calling thread opens, until forget_held_folder: a
// writer holds its lock and writes on one thread. A thread holds at most kMostHeldFolders at once:
// false, and nothing held, for one more, whose files are then opened by their paths. A folder
// forgotten, on whichever thread, is found no more.
inline constexpr std::size_t kMostHeldFolders = 8;
[[nodiscard]] bool hold_folder(const std::wstring& full, HANDLE folder);
void forget_held_folder(HANDLE folder) noexcept;

// The held folder's handle and the file's name when `path` (a full path) is a file of the held
// folder.
struct InFolder {
  HANDLE folder;
  std::wstring name;
};
[[nodiscard]] std::optional<InFolder> in_held_folder(const std::wstring& path);

// CreateFileW's arguments and result, relative to the held folder when `path` is in it. A link
// at the name is opened as itself when `flags` holds FILE_FLAG_OPEN_REPARSE_POINT; the last error
// is ERROR_ALREADY_EXISTS after OPEN_ALWAYS opened a file that was there, as CreateFileW's is.
[[nodiscard]] HANDLE open_file(const std::wstring& path, DWORD access, DWORD share,
                               SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags);

// DeleteFileW, relative to the held folder when `path` is in it: the file opened as itself (a
// link is deleted, never what it leads to) and deleted by its handle.
[[nodiscard]] bool remove_file(const std::wstring& path);

// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), relative to the held
// folder when both are in it: `from` opened by its name there, renamed over `to`'s name in the
// same folder handle, and flushed. Fails, changing nothing, when `from` is a link.
[[nodiscard]] bool replace_file_with(const std::wstring& from, const std::wstring& to);

}  // namespace service::security::detail
