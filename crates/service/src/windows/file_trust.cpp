#include "windows/file_trust.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <cstddef>
#include <utility>

#include "text/utf8.hpp"
#include "windows/file_api.hpp"
#include "windows/folder_files.hpp"
#include "windows/text.hpp"

namespace service::security::detail {
namespace {

struct LocalRelease {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};
using OwnedDescriptor = std::unique_ptr<void, LocalRelease>;

// The file API's handle, closed through the same table.
class ApiHandle {
 public:
  ApiHandle(const FileApi& api, HANDLE handle) noexcept : api_(api), handle_(handle) {}
  ApiHandle(const ApiHandle&) = delete;
  ApiHandle& operator=(const ApiHandle&) = delete;
  ~ApiHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      api_.close(handle_);
    }
  }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  const FileApi& api_;
  HANDLE handle_;
};

// The rights on a folder that let an account change what is in it, or the folder itself: add a
// file or a folder, delete what is in it, delete (or rename) it, change its DACL or owner, or
// write its attributes, which is all FSCTL_SET_REPARSE_POINT asks to make an empty folder a
// junction (FILE_ADD_FILE is the other right it takes: FILE_WRITE_DATA, on a folder).
constexpr ACCESS_MASK kChangesFolder = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                       DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES;
// The rights on a folder above that let an account move what it holds away: delete (or rename)
// what is in it, delete it, change its DACL or owner. Adding files and folders there is common
// (C:\ and C:\ProgramData let users do it) and harmless to a folder already there.
constexpr ACCESS_MASK kMovesFolder = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
// The rights on a link among the folders that let an account lead it elsewhere: those of a folder
// above, and writing its reparse data (FILE_WRITE_DATA or FILE_WRITE_ATTRIBUTES).
constexpr ACCESS_MASK kChangesLink = kMovesFolder | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

std::string rights_text(ACCESS_MASK rights) {
  struct Right {
    ACCESS_MASK bit;
    std::string_view text;
  };
  constexpr Right kRights[] = {
      {FILE_ADD_FILE, "add files"},
      {FILE_ADD_SUBDIRECTORY, "add folders"},
      {FILE_DELETE_CHILD, "delete or rename what is in it"},
      {DELETE, "delete or rename it"},
      {WRITE_DAC, "change its DACL"},
      {WRITE_OWNER, "change its owner"},
      {FILE_WRITE_ATTRIBUTES, "write its attributes (enough to make it a junction)"},
  };
  std::string text;
  for (const Right& right : kRights) {
    if ((rights & right.bit) != 0) {
      text.append(text.empty() ? "" : ", ").append(right.text);
    }
  }
  return text;
}

ACCESS_MASK mapped(ACCESS_MASK mask) noexcept {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// SYSTEM, Administrators and TrustedInstaller.
std::expected<std::vector<Sid>, std::string> folder_owners() {
  auto system = Sid::well_known(WinLocalSystemSid);
  auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
  auto installer = Sid::of_text(kTrustedInstallerSid);
  if (!system || !administrators || !installer) {
    return std::unexpected(!system           ? system.error()
                           : !administrators ? administrators.error()
                                             : installer.error());
  }
  return std::vector<Sid>{std::move(*system), std::move(*administrators), std::move(*installer)};
}

bool among(const Sid& sid, const std::vector<Sid>& sids) {
  for (const Sid& listed : sids) {
    if (listed == sid) {
      return true;
    }
  }
  return false;
}

std::expected<Sid, std::string> owner_of(PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) == FALSE) {
    return std::unexpected("its owner cannot be read: " + windows_error_text(GetLastError()));
  }
  if (owner == nullptr) {
    return std::unexpected(std::string("it has no owner"));
  }
  return Sid::copy_of(owner);
}

// What an ACE grants, and to whom; `sid` is null for an ACE that only takes rights away.
struct Grant {
  ACCESS_MASK mask = 0;
  PSID sid = nullptr;
};

// The SID that starts `offset` bytes into the ACE at `header`; null when the ACE is too short
// to hold it whole.
PSID sid_at(const ACE_HEADER* header, std::size_t offset) {
  constexpr std::size_t kSidHead = offsetof(SID, SubAuthority);
  if (offset + kSidHead > header->AceSize) {
    return nullptr;
  }
  auto* sid = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(header) + offset);
  const std::size_t length =
      kSidHead + sizeof(DWORD) * reinterpret_cast<const SID*>(sid)->SubAuthorityCount;
  return offset + length > header->AceSize ? nullptr : sid;
}

// Every type of ACE that may grant counts as granting its mask, whatever its condition (a
// callback ACE's may hold) or the object type it names (a folder has none, but what Windows does
// with one on a file is not this check's to guess): a check that reads fewer would let an ACE of
// another type through unread. Denies take rights away only. nullopt for a type this check does
// not know, or for an ACE too short to hold its SID; the caller refuses both.
std::optional<Grant> grant_of(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      return Grant{};
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      // A callback ACE starts as an access-allowed one does; its condition follows the SID.
      PSID sid = sid_at(header, offsetof(ACCESS_ALLOWED_ACE, SidStart));
      if (sid == nullptr) {
        return std::nullopt;
      }
      return Grant{reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask, sid};
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The callback form starts as the plain one does; the SID follows the GUIDs that the
      // flags say are there.
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      std::size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if ((ace->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) {
        offset += sizeof(GUID);
      }
      if ((ace->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) {
        offset += sizeof(GUID);
      }
      PSID sid = sid_at(header, offset);
      if (sid == nullptr) {
        return std::nullopt;
      }
      return Grant{ace->Mask, sid};
    }
    default:
      return std::nullopt;
  }
}

// Why `descriptor` (a folder's) lets an account outside `trusted` have any of `forbidden`
// through an ACE that applies to the folder itself.
std::expected<void, std::string> check_aces(PSECURITY_DESCRIPTOR descriptor,
                                            const std::vector<Sid>& trusted,
                                            ACCESS_MASK forbidden) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) == FALSE) {
    return std::unexpected("its DACL cannot be read: " + windows_error_text(GetLastError()));
  }
  if (present == FALSE || dacl == nullptr) {
    return std::unexpected(std::string("it has no DACL, which lets every account change it"));
  }
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (GetAce(dacl, index, &entry) == FALSE) {
      return std::unexpected("its DACL cannot be read: " + windows_error_text(GetLastError()));
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Inherit-only ACEs grant nothing on the folder itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    const std::optional<Grant> grant = grant_of(header);
    if (!grant) {
      return std::unexpected("its DACL holds an ACE of a type this check does not read (type " +
                             std::to_string(header->AceType) + "), or one too short for its SID");
    }
    if (grant->sid == nullptr) {
      continue;
    }
    // Windows only makes these placeholders inherit-only; one that applies to the folder itself
    // grants nobody anything today, but says that the DACL was not made as this check expects.
    if (IsWellKnownSid(grant->sid, WinCreatorOwnerSid) != FALSE ||
        IsWellKnownSid(grant->sid, WinCreatorGroupSid) != FALSE) {
      return std::unexpected(
          std::string("its DACL holds an entry for ") +
          (IsWellKnownSid(grant->sid, WinCreatorOwnerSid) != FALSE ? "CREATOR OWNER"
                                                                   : "CREATOR GROUP") +
          " that applies to the folder itself, which Windows never makes, so the DACL was not made "
          "as docs/operating-windows.md shows");
    }
    const Sid sid = Sid::copy_of(grant->sid);
    const ACCESS_MASK granted = mapped(grant->mask) & forbidden;
    if (granted != 0 && !among(sid, trusted)) {
      return std::unexpected("its DACL lets " + sid.described() + " " + rights_text(granted));
    }
  }
  return {};
}

std::string quoted(std::string_view path) { return "\"" + utf8::shown(path) + "\""; }

// The commands that make `folder` one only administrators control.
std::string folder_commands(std::string_view folder) {
  const std::string name = quoted(folder);
  return "icacls " + name +
         " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F, then icacls " +
         name + " /setowner *S-1-5-32-544";
}

std::string make_folder_advice(std::string_view folder) {
  return "; keep the fallback file in a folder that only administrators can change, made as "
         "docs/operating-windows.md shows: " +
         folder_commands(folder);
}

std::expected<void, std::string> check_owned(PSECURITY_DESCRIPTOR descriptor,
                                             const std::vector<Sid>& owners) {
  const auto owner = owner_of(descriptor);
  if (!owner) {
    return std::unexpected(owner.error());
  }
  if (!among(*owner, owners)) {
    return std::unexpected("its owner is " + owner->described() +
                           ", not SYSTEM, Administrators or TrustedInstaller");
  }
  return {};
}

std::expected<std::wstring, std::string> full_path(std::string_view path) {
  const std::optional<std::wstring> wide = wide_name(path);
  if (!wide || wide->empty()) {
    return std::unexpected(utf8::shown(path) + ": the path is empty or not valid text");
  }
  const DWORD needed = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD written =
      needed == 0 ? 0 : GetFullPathNameW(wide->c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) {
    return std::unexpected(utf8::shown(path) +
                           ": its full path cannot be had: " + windows_error_text(GetLastError()));
  }
  full.resize(written);
  return full;
}

std::string narrow(const std::wstring& text) { return narrow_name(text).value_or("(a folder)"); }

// What is at `path`, opened to read its descriptor: `missing` when there is nothing there; the
// error when it cannot be opened.
struct Opened {
  std::unique_ptr<ApiHandle> handle;
  bool missing = false;
};

std::expected<Opened, std::string> open_existing(std::string_view what, std::string_view path) {
  const std::string name = std::string(what) + " " + utf8::shown(path) + ": ";
  const std::optional<std::wstring> wide = wide_name(path);
  if (!wide || wide->empty()) {
    return std::unexpected(name + "the path is empty or not valid text");
  }
  const FileApi& api = file_api();
  // READ_CONTROL alone reads the descriptor; the file's bytes are not opened, a link is not
  // followed, and a folder opens too, to be refused by name.
  HANDLE raw =
      open_file(*wide, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  // Read before anything else runs (the allocation below may change it).
  const DWORD code = GetLastError();
  auto handle = std::make_unique<ApiHandle>(api, raw);
  if (!handle->valid()) {
    // Only this says there is nothing there. Any other failure (access denied, a sharing
    // violation, a name the file system refuses) may hide a file another account made, which
    // must be refused, not taken for none and created over; a folder of the path that is not
    // there (ERROR_PATH_NOT_FOUND) is the folder checks' to report, with how to make it.
    if (code == ERROR_FILE_NOT_FOUND) {
      return Opened{nullptr, true};
    }
    return std::unexpected(name + "its owner and DACL cannot be read: " + windows_error_text(code));
  }
  return Opened{std::move(handle), false};
}

// Why the file behind `file` is not a regular file.
std::expected<void, std::string> check_regular(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (file_api().information(file, &information) == FALSE) {
    return std::unexpected("what it is cannot be read: " + windows_error_text(GetLastError()));
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::unexpected(
        std::string("it is a symlink or another reparse point, not a regular file; service-secret "
                    "replaces the file itself, never what a link leads to: put the file there"));
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(std::string("it is a folder, not a regular file"));
  }
  if (information.nNumberOfLinks > 1) {
    return std::unexpected(
        "it has " + std::to_string(information.nNumberOfLinks) +
        " names (hard links), and what a change removes would stay readable under the others: "
        "find them with fsutil hardlink list and delete all but this one");
  }
  return {};
}

// The reader of the file behind `file`, a regular file, if service-secret wrote it.
std::expected<Sid, std::string> trusted_reader_of_handle(HANDLE file) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD code = file_api().security_of_handle(
      file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) {
    return std::unexpected("its owner and DACL cannot be read: " + windows_error_text(code));
  }
  const OwnedDescriptor descriptor(raw);
  auto running = Sid::of_process_user();
  if (!running) {
    return std::unexpected(std::move(running.error()));
  }
  return trusted_reader(descriptor.get(), *running);
}

// A folder's owner is one of the folder owners, and no one else holds any of `forbidden`.
std::expected<void, std::string> check_folder_grants(PSECURITY_DESCRIPTOR descriptor,
                                                     ACCESS_MASK forbidden) {
  const auto owners = folder_owners();
  if (!owners) {
    return std::unexpected(owners.error());
  }
  if (auto owned = check_owned(descriptor, *owners); !owned) {
    return owned;
  }
  return check_aces(descriptor, *owners, forbidden);
}

}  // namespace

std::expected<void, std::string> check_folder(std::string_view folder,
                                              PSECURITY_DESCRIPTOR descriptor) {
  if (auto checked = check_folder_grants(descriptor, kChangesFolder); !checked) {
    return std::unexpected("folder " + utf8::shown(folder) + ": " + checked.error() +
                           make_folder_advice(folder));
  }
  return {};
}

std::expected<void, std::string> check_folder_above(std::string_view folder,
                                                    PSECURITY_DESCRIPTOR descriptor) {
  if (auto checked = check_folder_grants(descriptor, kMovesFolder); !checked) {
    return std::unexpected(
        "folder " + utf8::shown(folder) + ", above the fallback file's folder: " + checked.error() +
        "; another account could move the file's folder away and put one of its own in its "
        "place: keep the fallback file in a folder under one that only administrators can "
        "change, such as C:\\ProgramData");
  }
  return {};
}

std::expected<Sid, std::string> trusted_reader(PSECURITY_DESCRIPTOR descriptor,
                                               const Sid& running) {
  const auto owner = owner_of(descriptor);
  if (!owner) {
    return std::unexpected(owner.error());
  }
  if (!owner->is(WinLocalSystemSid) && !owner->is(WinBuiltinAdministratorsSid) &&
      !(*owner == running)) {
    return std::unexpected("its owner is " + owner->described() +
                           ", not SYSTEM, Administrators or the account that runs "
                           "service-secret (" +
                           running.described() + ")");
  }
  return reader_of(descriptor, running);
}

std::expected<void, std::string> check_may_add_file(std::string_view folder,
                                                    PSECURITY_DESCRIPTOR descriptor, HANDLE token) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof(privileges);
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (AccessCheck(descriptor, token, FILE_ADD_FILE, &mapping, &privileges, &privileges_size,
                  &granted, &allowed) == FALSE) {
    return std::unexpected(
        "folder " + utf8::shown(folder) +
        ": who may add files to it cannot be told: " + windows_error_text(GetLastError()));
  }
  if (allowed == FALSE) {
    return std::unexpected("folder " + utf8::shown(folder) +
                           ": the account that runs service-secret may not add files to it: run "
                           "service-secret as an administrator (from an elevated prompt)");
  }
  return {};
}

std::vector<std::wstring> folders_of(std::wstring_view path) {
  std::size_t root_end = 0;  // the root's length, its last backslash included
  const auto after_parts = [&](std::size_t from, int parts) -> std::size_t {
    for (std::size_t at = from; at < path.size(); ++at) {
      if (path[at] == L'\\' && --parts == 0) {
        return at + 1;
      }
    }
    return 0;
  };
  const auto is_drive = [&](std::size_t at) {
    return path.size() > at + 2 && path[at + 1] == L':' && path[at + 2] == L'\\' &&
           ((path[at] >= L'A' && path[at] <= L'Z') || (path[at] >= L'a' && path[at] <= L'z'));
  };
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    root_end = after_parts(8, 2);
  } else if (path.starts_with(L"\\\\?\\") && is_drive(4)) {
    root_end = 7;
  } else if (path.starts_with(L"\\\\") && !path.starts_with(L"\\\\?\\") &&
             !path.starts_with(L"\\\\.\\")) {
    root_end = after_parts(2, 2);
  } else if (is_drive(0)) {
    root_end = 3;
  }
  std::vector<std::wstring> folders;
  if (root_end == 0) {
    return folders;
  }
  const std::size_t last = path.rfind(L'\\');
  if (last == std::wstring_view::npos || last + 1 < root_end) {
    return folders;
  }
  for (std::size_t end = last; end >= root_end; end = path.rfind(L'\\', end - 1)) {
    folders.emplace_back(path.substr(0, end));
  }
  if (folders.empty() || folders.back().size() != root_end) {
    folders.emplace_back(path.substr(0, root_end));
  }
  return folders;
}

namespace {

// `path` as an operator reads it in one line.
std::string shown(const std::wstring& path) { return utf8::shown(narrow(path)); }

// The path GetFinalPathNameByHandleW gives `handle`, in the form GetFullPathNameW gives
// (C:\..., \\server\share\...); empty when it cannot be had.
std::wstring final_path_of(const FileApi& api, HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = api.final_path(handle, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      path.resize(length);
      if (path.starts_with(L"\\\\?\\UNC\\")) {
        return L"\\\\" + path.substr(8);
      }
      return path.starts_with(L"\\\\?\\") ? path.substr(4) : path;
    }
    path.assign(length, L'\0');
  }
  return {};
}

bool same_text(std::wstring_view left, std::wstring_view right) {
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// Whether `child` is the folder `name` in the folder `parent`, both final paths.
bool is_child_of(std::wstring_view parent, std::wstring_view child, std::wstring_view name) {
  if (parent.ends_with(L'\\')) {
    parent.remove_suffix(1);
  }
  if (child.size() <= parent.size() + 1 || child[parent.size()] != L'\\' ||
      !same_text(child.substr(0, parent.size()), parent)) {
    return false;
  }
  return same_text(child.substr(parent.size() + 1), name);
}

// `full` with the 8.3 aliases among its folders spelled out (GetLongPathNameW), so that each
// folder's name can be compared with the one its final path gives; as it is when its folder is
// not there.
std::wstring long_form(const std::wstring& full) {
  const std::size_t last = full.rfind(L'\\');
  if (last == std::wstring::npos || full.find(L'~') == std::wstring::npos) {
    return full;
  }
  const std::wstring folder = full.substr(0, last + 1);
  const DWORD needed = GetLongPathNameW(folder.c_str(), nullptr, 0);
  std::wstring spelled(needed, L'\0');
  const DWORD written = needed == 0 ? 0 : GetLongPathNameW(folder.c_str(), spelled.data(), needed);
  if (written == 0 || written >= needed) {
    return full;
  }
  spelled.resize(written);
  if (!spelled.ends_with(L'\\')) {
    spelled += L'\\';
  }
  return spelled + full.substr(last + 1);
}

// The descriptor (owner and DACL) of what `handle` holds.
std::expected<OwnedDescriptor, DWORD> security_of_handle(const FileApi& api, HANDLE handle) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = api.security_of_handle(handle, SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) {
    return std::unexpected(code);
  }
  return OwnedDescriptor(descriptor);
}

std::string missing_folder(const std::wstring& folder) {
  const std::string name = shown(folder);
  return "folder " + name + " does not exist: make it as docs/operating-windows.md shows: mkdir " +
         quoted(name) + ", then " + folder_commands(name);
}

}  // namespace

HeldFolders::HeldFolders(HeldFolders&& other) noexcept
    : handles_(std::move(other.handles_)),
      folder_(std::move(other.folder_)),
      named_(std::move(other.named_)),
      handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {
  other.handles_.clear();
}

HeldFolders::~HeldFolders() {
  const FileApi& api = file_api();
  for (HANDLE handle : handles_) {
    api.close(handle);
  }
}

std::expected<HeldFolders, std::string> HeldFolders::open(std::string_view path) {
  const auto full = full_path(path);
  if (!full) {
    return std::unexpected(full.error());
  }
  const std::vector<std::wstring> folders = folders_of(long_form(*full));
  if (folders.empty()) {
    return std::unexpected(utf8::shown(path) +
                           ": the folder that holds it cannot be told; give the fallback file's "
                           "path from a drive (C:\\...) or a share (\\\\server\\share\\...)");
  }
  const FileApi& api = file_api();
  HeldFolders held;
  // Opens what is at `folder` and keeps it; `follow` opens what a link leads to instead.
  const auto hold = [&](const std::wstring& folder, bool follow) -> std::expected<HANDLE, DWORD> {
    // Read-only opens; sharing read and write but not delete, so that nobody renames or deletes
    // the folder while it is held.
    HANDLE handle = api.create(
        folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    const DWORD code = GetLastError();
    if (handle == INVALID_HANDLE_VALUE) {
      return std::unexpected(code);
    }
    held.handles_.push_back(handle);
    return handle;
  };
  std::wstring parent_final;
  // The handle each folder's owner and DACL are read from, by the index in `folders`.
  std::vector<HANDLE> checked_on(folders.size(), INVALID_HANDLE_VALUE);
  for (std::size_t index = folders.size(); index-- > 0;) {
    const std::wstring& folder = folders[index];
    const std::string name = shown(folder);
    auto handle = hold(folder, false);
    if (!handle) {
      const DWORD code = handle.error();
      // mkdir makes the folders above too.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        return std::unexpected(missing_folder(folders.front()));
      }
      return std::unexpected("folder " + name +
                             ": its owner and DACL cannot be read: " + windows_error_text(code));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (api.information(*handle, &information) == FALSE) {
      return std::unexpected("folder " + name +
                             ": what it is cannot be read: " + windows_error_text(GetLastError()));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected("folder " + name +
                             " is a file, not a folder; give the fallback file's "
                             "path in a folder");
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link another account made or may change could lead anywhere, at any time; one of
      // SYSTEM's, Administrators' or TrustedInstaller's in a folder of theirs (its folder is
      // checked with the others below, before anything is used) is Windows' own
      // (C:\Users\All Users) or an administrator's, and is followed: only opened meanwhile.
      const auto link = security_of_handle(api, *handle);
      if (!link) {
        return std::unexpected("folder " + name + ": its owner and DACL cannot be read: " +
                               windows_error_text(link.error()));
      }
      if (auto trusted = check_folder_grants(link->get(), kChangesLink); !trusted) {
        return std::unexpected(
            "folder " + name + " is a junction, symlink or mount point that " +
            "only administrators must control, but " + trusted.error() +
            "; another account could lead it to a folder of its own: give the path of a real "
            "folder, made as docs/operating-windows.md shows");
      }
      handle = hold(folder, true);
      if (!handle) {
        return std::unexpected("folder " + name + ": what its link leads to cannot be opened: " +
                               windows_error_text(handle.error()));
      }
      parent_final = final_path_of(api, *handle);
      if (parent_final.empty()) {
        return std::unexpected("folder " + name + ": what its link leads to cannot be told: " +
                               windows_error_text(GetLastError()));
      }
    } else {
      const std::wstring final_path = final_path_of(api, *handle);
      if (final_path.empty()) {
        return std::unexpected("folder " + name + ": where it is cannot be told: " +
                               windows_error_text(GetLastError()));
      }
      const std::size_t slash = folder.rfind(L'\\');
      if (!parent_final.empty() &&
          !is_child_of(parent_final, final_path, std::wstring_view(folder).substr(slash + 1))) {
        return std::unexpected("folder " + name + " leads to " + shown(final_path) +
                               ", through a link its attributes do not show; give the path of the "
                               "folder itself, made as docs/operating-windows.md shows");
      }
      parent_final = final_path;
    }
    checked_on[index] = held.handles_.back();
  }
  // From the file's folder up, as an operator would mend them.
  for (std::size_t index = 0; index < folders.size(); ++index) {
    const std::string name = shown(folders[index]);
    const auto descriptor = security_of_handle(api, checked_on[index]);
    if (!descriptor) {
      return std::unexpected("folder " + name + ": its owner and DACL cannot be read: " +
                             windows_error_text(descriptor.error()));
    }
    auto checked = index == 0 ? check_folder(name, descriptor->get())
                              : check_folder_above(name, descriptor->get());
    if (!checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  held.folder_ = parent_final;
  held.named_ = full->substr(0, full->rfind(L'\\'));
  if (held.named_.size() == 2) {
    held.named_ += L'\\';  // a drive's root
  }
  held.handle_ = checked_on.front();
  return held;
}

std::expected<void, std::string> check_folders_of(std::string_view path) {
  auto held = HeldFolders::open(path);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  return {};
}

std::string known_name_of(std::string_view path) {
  auto full = full_path(path);
  if (!full) {
    return std::string(path);
  }
  const FileApi& api = file_api();
  // Attributes only: nothing of the file is read, a link is not followed; relative to the folder
  // a writer holds, when it is that folder's.
  const ApiHandle file(
      api,
      open_file(*full, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (file.valid()) {
    const std::wstring final_path = final_path_of(api, file.get());
    const std::size_t given = full->rfind(L'\\');
    const std::size_t found = final_path.rfind(L'\\');
    if (given != std::wstring::npos && found != std::wstring::npos) {
      full->replace(given + 1, std::wstring::npos, final_path.substr(found + 1));
    }
  }
  return narrow_name(*full).value_or(std::string(path));
}

std::expected<void, std::string> check_folder_writable(std::string_view path) {
  // Read from the folder's own handle, checked as the writers' checks check it.
  auto held = HeldFolders::open(path);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  const std::string name = shown(held->named());
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD read = file_api().security_of_handle(
      held->handle(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &raw);
  if (read != ERROR_SUCCESS) {
    return std::unexpected("folder " + name +
                           ": its owner and DACL cannot be read: " + windows_error_text(read));
  }
  const OwnedDescriptor descriptor(raw);
  HANDLE process_token = nullptr;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process_token) ==
      FALSE) {
    return std::unexpected("the process token cannot be opened: " +
                           windows_error_text(GetLastError()));
  }
  const BOOL duplicated = DuplicateToken(process_token, SecurityIdentification, &token);
  const DWORD code = GetLastError();
  CloseHandle(process_token);
  if (duplicated == FALSE) {
    return std::unexpected("the process token cannot be duplicated: " + windows_error_text(code));
  }
  auto checked = check_may_add_file(name, descriptor.get(), token);
  CloseHandle(token);
  return checked;
}

std::expected<std::optional<Sid>, std::string> trusted_reader_of_file(std::string_view path) {
  constexpr std::string_view kWhat = "protected fallback file";
  auto opened = open_existing(kWhat, path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (opened->missing) {
    return std::optional<Sid>();
  }
  if (auto regular = check_regular(opened->handle->get()); !regular) {
    return std::unexpected(std::string(kWhat) + " " + utf8::shown(path) + ": " + regular.error());
  }
  auto reader = trusted_reader_of_handle(opened->handle->get());
  if (!reader) {
    return std::unexpected(
        std::string(kWhat) + " " + utf8::shown(path) + ": " + reader.error() +
        "; service-secret keeps nothing of a file it did not write (its reader, its entries): "
        "if an administrator made it, give it the owner and DACL service-secret writes (icacls " +
        quoted(path) +
        " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F *READER-SID:R, then "
        "icacls " +
        quoted(path) +
        " /setowner *S-1-5-32-544); otherwise move it away and set its secrets "
        "again");
  }
  return std::optional<Sid>(std::move(*reader));
}

std::expected<void, std::string> check_writers_file(std::string_view what, std::string_view path,
                                                    HANDLE file) {
  if (auto regular = check_regular(file); !regular) {
    return std::unexpected(std::string(what) + " " + utf8::shown(path) + ": " + regular.error());
  }
  if (auto reader = trusted_reader_of_handle(file); !reader) {
    return std::unexpected(std::string(what) + " " + utf8::shown(path) + ": " + reader.error() +
                           "; service-secret did not make it, so it is not used: remove it once "
                           "you know who made it");
  }
  return {};
}

std::expected<void, std::string> check_writers_file_at(std::string_view what,
                                                       std::string_view path) {
  auto opened = open_existing(what, path);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  if (opened->missing) {
    return {};
  }
  return check_writers_file(what, path, opened->handle->get());
}

}  // namespace service::security::detail
