#pragma once

// Which folders and files service-secret trusts with a fallback file on Windows, decided from
// their security descriptors. Internal to the library; Windows builds only.
//
// The file is DPAPI in machine scope, which any account on the machine can make and decrypt, so
// its owner, its DACL and its folder are what say an administrator made it. Another account that
// could add a file to the folder could plant one before the first `set` (a blob of its own, with
// a DACL that names it as reader), and one that could delete or rename in the folder, or change
// the folder's DACL or owner, could swap the file at any time. So before anything of an existing
// file is kept (its reader, its entries), and before a lock or temp file there is used:
//   - the folder is owned by SYSTEM, Administrators or TrustedInstaller, and no ACE that applies
//     to the folder itself lets any other account add files or folders to it, delete what is in
//     it, delete it, or change its DACL or owner;
//   - every folder above it is owned by one of them too, and lets no other account delete or
//     rename what it holds, be deleted itself, or have its DACL or owner changed, which would move
//     the folder away and put another in its place;
//   - a file there (the fallback file, its lock or temp file) is a regular file owned by SYSTEM,
//     Administrators or the account that runs service-secret, with a DACL that FileSecurity
//     writes (reader_of).
//
// The folders are opened once each, from the root down, as themselves (a junction, symlink or
// mount point is opened as the link, not followed), and checked on those handles: a link among
// them is refused unless SYSTEM, Administrators or TrustedInstaller own it and no other account
// may change it (its folder, above it, is checked first), and only then followed; every other
// folder's final path (GetFinalPathNameByHandleW) must be its parent's and one name more, so a
// redirection the attributes do not show (Wine shows a Unix symlink as a plain folder) is
// refused too. HeldFolders keeps the handles open, without FILE_SHARE_DELETE, while a writer
// works: Windows then refuses to delete or rename any of them, and none can become a link, since
// a reparse point cannot be set on a folder that holds anything and the file's own folder lets
// no other account write its attributes or data. The writer's files are opened relative to the
// file's folder's handle meanwhile (folder_files.hpp).
//
// Inheritance is read as Windows applies it. An inherit-only ACE grants nothing on the folder
// itself; where one for CREATOR OWNER was inherited by the folder, Windows put the SID of the
// folder's creator in the effective ACE it made, which is checked as any other (so a folder a
// user made under C:\ProgramData, and that an administrator took over, still names that user).
// An effective ACE (one without INHERIT_ONLY_ACE, so one that applies to the folder itself) for
// CREATOR OWNER or CREATOR GROUP grants nothing by itself, whatever its mask, read alone too; it
// is refused all the same, as a DACL this check cannot vouch for: Windows only ever makes such
// placeholders inherit-only. Every type of ACE that grants counts (access-allowed, callback,
// object and callback-object ones), whatever its condition or object type; deny ACEs only take
// rights away and are not needed to decide; an ACE of a type this check does not know is refused.
//
// The checks of descriptors are pure functions, so that tests build descriptors from SDDL; the
// reads go through the file API table (file_api.hpp). Errors say what is wrong and what to do.

// clang-format off
#include <windows.h>
// clang-format on

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "windows/file_security.hpp"

namespace service::security::detail {

// Why a folder whose descriptor (owner and DACL) is `descriptor` is not one only administrators
// control. `folder` names it in the message.
[[nodiscard]] std::expected<void, std::string> check_folder(std::string_view folder,
                                                            PSECURITY_DESCRIPTOR descriptor);

// Why a folder above the file's folder, `folder`, with `descriptor`, lets another account move
// what it holds.
[[nodiscard]] std::expected<void, std::string> check_folder_above(std::string_view folder,
                                                                  PSECURITY_DESCRIPTOR descriptor);

// The reader of a file whose descriptor (owner and DACL) is `descriptor`, when its owner is
// SYSTEM, Administrators or `running` and its DACL is one FileSecurity writes (reader_of); the
// error says which is not so.
[[nodiscard]] std::expected<Sid, std::string> trusted_reader(PSECURITY_DESCRIPTOR descriptor,
                                                             const Sid& running);

// Why the token `token` (an impersonation token) may not add a file to a folder whose descriptor
// is `descriptor`: AccessCheck for FILE_ADD_FILE.
[[nodiscard]] std::expected<void, std::string> check_may_add_file(std::string_view folder,
                                                                  PSECURITY_DESCRIPTOR descriptor,
                                                                  HANDLE token);

// The folders of the full path `path` (GetFullPathNameW's form), from the one that holds it up
// to the root of its drive or share: C:\a\b\file gives C:\a\b, C:\a and C:\. Empty for a path
// whose root this cannot tell.
[[nodiscard]] std::vector<std::wstring> folders_of(std::wstring_view path);

// The folder that holds a file and every folder above it, opened and checked as the top of this
// header says, and held open until this object goes.
class HeldFolders {
 public:
  // The folders of `path` (UTF-8); the error names the folder and says what to do.
  [[nodiscard]] static std::expected<HeldFolders, std::string> open(std::string_view path);

  HeldFolders(HeldFolders&& other) noexcept;
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;
  HeldFolders& operator=(HeldFolders&&) = delete;
  ~HeldFolders();

  // The file's folder as its handle's final path gives it (without the \\?\ prefix).
  [[nodiscard]] const std::wstring& folder() const noexcept { return folder_; }
  // The file's folder as the path named it (GetFullPathNameW's form), and its handle, which was
  // checked (what a link there leads to, for a link).
  [[nodiscard]] const std::wstring& named() const noexcept { return named_; }
  [[nodiscard]] HANDLE handle() const noexcept { return handle_; }

 private:
  HeldFolders() = default;
  std::vector<HANDLE> handles_;
  std::wstring folder_;
  std::wstring named_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The folder that holds `path` (UTF-8) and every folder above it, opened and checked; the error
// names the folder and says how to make one that only administrators control.
[[nodiscard]] std::expected<void, std::string> check_folders_of(std::string_view path);

// The name by which the file at `path` (UTF-8) is known, from which its lock and temp files are
// named: the full path (GetFullPathNameW drops trailing periods and spaces) with, when the file
// is there, the last name its own handle's final path gives (its long name, for an 8.3 alias), so
// that every spelling of one file gets the same lock. `path` itself where it cannot be told.
[[nodiscard]] std::string known_name_of(std::string_view path);

// Why the account that runs the process may not add a file to the folder that holds `path`.
[[nodiscard]] std::expected<void, std::string> check_folder_writable(std::string_view path);

// The reader of the fallback file at `path` (UTF-8) if it is one service-secret wrote
// (trusted_reader), read from the file's handle; nullopt when there is no file there (the file not
// found; any other failure to open it, a folder of its path not found too, is an error). A folder,
// a symlink or another reparse point at `path` is refused, and so is a file with more than one
// name (a hard link elsewhere would keep what a remove takes out). Errors name the path.
[[nodiscard]] std::expected<std::optional<Sid>, std::string> trusted_reader_of_file(
    std::string_view path);

// Why a writers' file that is there (`what`: "lock file", "temp file") is not one service-secret
// made, by its handle `file`, which was opened with READ_CONTROL; the error names `path`.
[[nodiscard]] std::expected<void, std::string> check_writers_file(std::string_view what,
                                                                  std::string_view path,
                                                                  HANDLE file);

// The same of the file at `path`, when there is one.
[[nodiscard]] std::expected<void, std::string> check_writers_file_at(std::string_view what,
                                                                     std::string_view path);

}  // namespace service::security::detail
