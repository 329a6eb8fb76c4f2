// The fallback file's Windows calls against a stand-in for the file API table that passes each
// call on to the real one (Wine's) and records it, and fails, changes or answers one where a test
// says: what Wine cannot show. The DPAPI scope and the file calls' flags; a write, flush or close
// that fails half-way; a sealed file that does not read back; a lock held by another writer, on a
// clock of the stand-in's; files and folders another account made, as their descriptors say.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "case_assertions.hpp"
#include "protected_file_fixture.hpp"
#include "security/secret_store.hpp"
#include "text/utf8.hpp"
#include "tools/fallback_file_store.hpp"
#include "tools/file_replace.hpp"
#include "tools/secret_buffer.hpp"
#include "tools/windows/dpapi_sealer.hpp"
#include "windows/dpapi_file.hpp"
#include "windows/file_api.hpp"
#include "windows/file_security.hpp"
#include "windows/file_trust.hpp"
#include "windows/folder_files.hpp"
#include "windows/text.hpp"

namespace {

using service::security::SecretStoreErrorKind;
using service::security::detail::FileApi;
using service::security::detail::Sid;
using service::security::detail::windows_error_text;
using service::tests::file_bytes;
using service::tests::TempFolder;
using service::tests::write_file_bytes;
using service::tools::DpapiSealer;
using service::tools::FallbackFileStore;

const std::wstring kOther = L"S-1-5-21-1004336348-1177238915-682003330-1001";
// A descriptor service-secret gives the files it writes, owned by Administrators.
const std::wstring kWritersFile = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// The error of a set or a remove, which answer of different types; nullopt when it succeeded.
template <typename T>
std::optional<service::security::SecretStoreError> error_of(
    const std::expected<T, service::security::SecretStoreError>& result) {
  return result ? std::nullopt : std::optional(result.error());
}

std::wstring wide(const std::string& text) {
  return service::security::detail::wide_name(text).value_or(L"");
}

std::wstring full(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 4];
  const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 4, buffer, nullptr);
  return length == 0 ? path : std::wstring(buffer, length);
}

bool same_path(const std::wstring& left, const std::wstring& right) {
  return CompareStringOrdinal(left.c_str(), -1, right.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// A handle the stand-in opened, and what for.
struct Opened {
  std::wstring path;
  DWORD access = 0;
  DWORD share = 0;
  DWORD disposition = 0;
  DWORD flags = 0;
  std::string dacl;   // dacl_problem of the descriptor given, for the process user; "none"
  std::string owner;  // the SID string of the owner the descriptor given names; "" for none
  // A folder the stand-in made up (folder_sddl, every_folder_sddl): its handle is one of C:\'s.
  bool made_up = false;
  // Opened by NtCreateFile relative to this folder handle (RootDirectory), with these options;
  // `disposition` is then CreateFileW's that stands for NtCreateFile's.
  HANDLE root = nullptr;
  ULONG options = 0;
};

// A rename by handle: the file's path before, the folder handle and name given, and whether it
// replaces what is there.
struct Rename {
  std::wstring from;
  HANDLE root = nullptr;
  std::wstring name;
  bool replace = false;
};

class FakeFiles {
 public:
  static FakeFiles& instance() {
    static FakeFiles fake;
    return fake;
  }

  void reset(const FileApi& underneath) { *this = FakeFiles(underneath); }

  const FileApi* real = nullptr;
  // What was called, in order: "create <name>", "close <name>", "write", "flush", "remove <name>",
  // "move", "lock", "unlock <name>", "protect", "unprotect"; <name> is the file name alone.
  std::vector<std::string> calls;
  std::map<HANDLE, Opened> handles;
  std::vector<Opened> created;
  std::vector<DWORD> protect_flags;
  std::vector<DWORD> unprotect_flags;
  bool dpapi_extras = false;  // entropy, a description or a prompt given
  std::vector<std::pair<std::wstring, std::wstring>> moves;
  std::vector<Rename> renames;
  std::vector<DWORD> move_flags;
  std::vector<DWORD> lock_flags;
  std::vector<ULONGLONG> lock_times;
  std::wstring last_read;  // the file last opened to be read

  // Faults, each on the temp file (a name ending ".tmp") opened to be written.
  bool write_half_then_fail = false;
  int temp_writes = 0;
  bool flush_fails = false;
  bool close_fails = false;
  bool corrupt_written = false;
  // The plain text of the temp file, when it is decrypted, changed in its last byte.
  bool change_unsealed_temp = false;
  std::size_t changed_text_size = 0;  // the size of the text so changed
  // A read of the file whose name ends so fails.
  std::wstring read_fails_for;
  // The lock is another's until the clock reaches this.
  ULONGLONG lock_busy_until = 0;
  ULONGLONG now = 0;
  // Descriptors and attributes for the files whose names end so, and for folders by full path.
  std::map<std::wstring, std::wstring> file_sddl;
  std::map<std::wstring, DWORD> file_attributes;
  std::map<std::wstring, std::wstring> folder_sddl;
  // The descriptor of every other folder, when set; and folders (by full path) whose descriptor
  // cannot be read, with the error.
  std::optional<std::wstring> every_folder_sddl;
  std::map<std::wstring, DWORD> folder_fails;
  // The folders whose descriptors were read, by the path given, in order.
  std::vector<std::wstring> folders_read;
  // Attributes and final paths of folders (by full path), made up or real.
  std::map<std::wstring, DWORD> folder_attributes;
  std::map<std::wstring, std::wstring> folder_final;
  // The link count of the files whose names end so.
  std::map<std::wstring, DWORD> file_links;
  // A create of a file whose name ends so fails with the error.
  std::map<std::wstring, DWORD> create_fails;
  // The lock file, there all along, is not found by the check before it is opened: as if
  // another account made it in between.
  bool lock_appears_after_check = false;
  // The size of a file opened to be read, as reported, is this many bytes more than it is.
  LONGLONG size_change = 0;
  // Every close that succeeds leaves this as the last error (a successful call may change it).
  DWORD close_leaves = ERROR_SUCCESS;
  // The blocks DPAPI handed out and not yet freed, with their sizes; and how many were freed
  // through the table, and how many of those still held a nonzero byte.
  std::map<void*, DWORD> dpapi_blocks;
  int dpapi_frees = 0;
  int unwiped_frees = 0;

  [[nodiscard]] static std::string name_of(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return service::security::detail::narrow_name(
               slash == std::wstring::npos ? path : path.substr(slash + 1))
        .value_or("?");
  }
  [[nodiscard]] bool is_written_temp(HANDLE handle) const {
    const auto found = handles.find(handle);
    return found != handles.end() && found->second.path.ends_with(L".tmp") &&
           (found->second.access & GENERIC_WRITE) != 0 && found->second.disposition == CREATE_NEW;
  }
  template <typename Map>
  [[nodiscard]] static const typename Map::mapped_type* ending(const Map& map,
                                                               const std::wstring& path) {
    for (const auto& [suffix, value] : map) {
      if (path.ends_with(suffix)) {
        return &value;
      }
    }
    return nullptr;
  }
  template <typename Map>
  [[nodiscard]] static const typename Map::mapped_type* of_folder(const Map& map,
                                                                  const std::wstring& path) {
    for (const auto& [folder, value] : map) {
      if (same_path(full(folder), path)) {
        return &value;
      }
    }
    return nullptr;
  }
  [[nodiscard]] bool is_folder(HANDLE handle) const {
    const auto found = handles.find(handle);
    if (found == handles.end() || (found->second.flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
      return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    return found->second.made_up ||
           (real->information(handle, &information) != FALSE &&
            (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  }
  [[nodiscard]] std::size_t index_of(std::string_view call, std::size_t from = 0) const {
    for (std::size_t at = from; at < calls.size(); ++at) {
      if (calls[at] == call) {
        return at;
      }
    }
    return calls.size();
  }

 private:
  FakeFiles() = default;
  explicit FakeFiles(const FileApi& underneath) : real(&underneath) {}
};

FakeFiles& fake() { return FakeFiles::instance(); }

HANDLE WINAPI fake_create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  FakeFiles& files = fake();
  Opened opened{path, access, share, disposition, flags, "none", "", false};
  if (security != nullptr) {
    const auto user = Sid::of_process_user();
    opened.dacl = service::tests::dacl_problem(security->lpSecurityDescriptor, *user);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(security->lpSecurityDescriptor, &owner, &defaulted) != FALSE &&
        owner != nullptr) {
      opened.owner = Sid::copy_of(owner).text();
    }
  }
  files.calls.push_back("create " + FakeFiles::name_of(path));
  if (const DWORD* code = FakeFiles::ending(files.create_fails, path)) {
    SetLastError(*code);
    return INVALID_HANDLE_VALUE;
  }
  if (files.lock_appears_after_check && std::wstring_view(path).ends_with(L".lock") &&
      disposition == OPEN_EXISTING) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if ((flags & FILE_FLAG_BACKUP_SEMANTICS) != 0) {
    if (const DWORD* code = FakeFiles::of_folder(files.folder_fails, path)) {
      SetLastError(*code);
      return INVALID_HANDLE_VALUE;
    }
  }
  HANDLE handle = files.real->create(path, access, share, security, disposition, flags, model);
  DWORD code = GetLastError();
  // A folder that is not there but has a descriptor of the stand-in's is made up.
  if (handle == INVALID_HANDLE_VALUE && (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 &&
      (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) &&
      (files.every_folder_sddl || FakeFiles::of_folder(files.folder_sddl, path) != nullptr)) {
    handle = files.real->create(L"C:\\", READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    code = GetLastError();
    opened.made_up = true;
  }
  if (handle != INVALID_HANDLE_VALUE) {
    files.handles[handle] = opened;
    files.created.push_back(opened);
    if ((access & GENERIC_READ) != 0 && disposition == OPEN_EXISTING) {
      files.last_read = path;
    }
  }
  SetLastError(code);
  return handle;
}

BOOL WINAPI fake_read(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  FakeFiles& files = fake();
  if (!files.read_fails_for.empty() && files.handles[file].path.ends_with(files.read_fails_for)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return files.real->read(file, buffer, size, got, at);
}

BOOL WINAPI fake_write(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD put, LPOVERLAPPED at) {
  FakeFiles& files = fake();
  files.calls.emplace_back("write");
  if (files.is_written_temp(file)) {
    if (files.write_half_then_fail) {
      // Half of it reaches the disk, and the next call fails.
      if (files.temp_writes++ == 0 && size >= 2) {
        return files.real->write(file, buffer, size / 2, put, at);
      }
      *put = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    if (files.corrupt_written && size != 0) {
      std::string changed(static_cast<const char*>(buffer), size);
      changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x01);
      return files.real->write(file, changed.data(), size, put, at);
    }
  }
  return files.real->write(file, buffer, size, put, at);
}

BOOL WINAPI fake_flush(HANDLE file) {
  FakeFiles& files = fake();
  files.calls.emplace_back("flush");
  if (files.flush_fails && files.is_written_temp(file)) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return files.real->flush(file);
}

BOOL WINAPI fake_close(HANDLE file) {
  FakeFiles& files = fake();
  const bool written_temp = files.is_written_temp(file);
  files.calls.push_back("close " + FakeFiles::name_of(files.handles[file].path));
  files.handles.erase(file);
  const BOOL closed = files.real->close(file);
  if (files.close_fails && written_temp) {
    // The handle is gone, as after a close whose last write-back failed.
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (closed != FALSE && files.close_leaves != ERROR_SUCCESS) {
    SetLastError(files.close_leaves);
  }
  return closed;
}

BOOL WINAPI fake_remove(LPCWSTR path) {
  fake().calls.push_back("remove " + FakeFiles::name_of(path));
  return fake().real->remove(path);
}

BOOL WINAPI fake_size(HANDLE file, PLARGE_INTEGER size) {
  FakeFiles& files = fake();
  const BOOL got = files.real->size(file, size);
  if (got != FALSE && (files.handles[file].access & GENERIC_READ) != 0) {
    size->QuadPart += files.size_change;
  }
  return got;
}

BOOL WINAPI fake_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  FakeFiles& files = fake();
  const BOOL got = files.real->information(file, information);
  const Opened& opened = files.handles[file];
  if (opened.made_up) {
    information->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  }
  if (files.is_folder(file)) {
    if (const DWORD* attributes = FakeFiles::of_folder(files.folder_attributes, opened.path)) {
      information->dwFileAttributes = *attributes;
    }
    return got;
  }
  if (const DWORD* attributes = FakeFiles::ending(files.file_attributes, opened.path)) {
    information->dwFileAttributes = *attributes;
  }
  if (const DWORD* links = FakeFiles::ending(files.file_links, opened.path)) {
    information->nNumberOfLinks = *links;
  }
  return got;
}

DWORD WINAPI fake_final_path(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  FakeFiles& files = fake();
  const Opened& opened = files.handles[file];
  std::wstring given;
  if (const std::wstring* final_path = FakeFiles::of_folder(files.folder_final, opened.path)) {
    given = *final_path;
  } else if (opened.made_up) {
    given = full(opened.path);
  } else {
    return files.real->final_path(file, path, size, flags);
  }
  given = given.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + given.substr(2) : L"\\\\?\\" + given;
  if (given.size() >= size) {
    return static_cast<DWORD>(given.size() + 1);
  }
  given.copy(path, given.size());
  path[given.size()] = L'\0';
  return static_cast<DWORD>(given.size());
}

BOOL WINAPI fake_move(LPCWSTR from, LPCWSTR to, DWORD flags) {
  FakeFiles& files = fake();
  files.calls.emplace_back("move");
  files.moves.emplace_back(from, to);
  files.move_flags.push_back(flags);
  return files.real->move(from, to, flags);
}

NTSTATUS NTAPI fake_create_in(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                              PIO_STATUS_BLOCK io, PLARGE_INTEGER size, ULONG file_attributes,
                              ULONG share, ULONG disposition, ULONG options, PVOID ea,
                              ULONG ea_size) {
  FakeFiles& files = fake();
  const std::wstring name(attributes->ObjectName->Buffer,
                          attributes->ObjectName->Length / sizeof(wchar_t));
  const std::wstring path = files.handles[attributes->RootDirectory].path + L"\\" + name;
  constexpr DWORD kWin32[] = {0, OPEN_EXISTING, CREATE_NEW, OPEN_ALWAYS, 0, CREATE_ALWAYS};
  Opened opened{path,
                access & ~static_cast<DWORD>(SYNCHRONIZE),
                share,
                disposition < 6 ? kWin32[disposition] : 0,
                0,
                "none",
                "",
                false,
                attributes->RootDirectory,
                options};
  if ((options & FILE_OPEN_REPARSE_POINT) != 0) {
    opened.flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  if (attributes->SecurityDescriptor != nullptr) {
    const auto user = Sid::of_process_user();
    opened.dacl = service::tests::dacl_problem(attributes->SecurityDescriptor, *user);
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (GetSecurityDescriptorOwner(attributes->SecurityDescriptor, &owner, &defaulted) != FALSE &&
        owner != nullptr) {
      opened.owner = Sid::copy_of(owner).text();
    }
  }
  files.calls.push_back("create " + FakeFiles::name_of(path));
  if (FakeFiles::ending(files.create_fails, path) != nullptr ||
      (files.lock_appears_after_check && path.ends_with(L".lock") && disposition == FILE_OPEN)) {
    // The NTSTATUS that stands for the Win32 error asked for.
    const DWORD* code = FakeFiles::ending(files.create_fails, path);
    return code == nullptr || *code == ERROR_FILE_NOT_FOUND ? static_cast<NTSTATUS>(0xC0000034L)
           : *code == ERROR_ACCESS_DENIED                   ? static_cast<NTSTATUS>(0xC0000022L)
           : *code == ERROR_SHARING_VIOLATION               ? static_cast<NTSTATUS>(0xC0000043L)
                                                            : static_cast<NTSTATUS>(0xC0000001L);
  }
  const NTSTATUS status = files.real->create_in(file, access, attributes, io, size, file_attributes,
                                                share, disposition, options, ea, ea_size);
  if (status >= 0) {
    files.handles[*file] = opened;
    files.created.push_back(opened);
    if ((access & GENERIC_READ) != 0 && disposition == FILE_OPEN) {
      files.last_read = path;
    }
  }
  return status;
}

NTSTATUS NTAPI fake_set_information(HANDLE file, PIO_STATUS_BLOCK io, PVOID information, ULONG size,
                                    FILE_INFORMATION_CLASS what) {
  FakeFiles& files = fake();
  const std::wstring from = files.handles[file].path;
  if (what == static_cast<FILE_INFORMATION_CLASS>(10)) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(information);
    const std::wstring name(rename->FileName, rename->FileNameLength / sizeof(wchar_t));
    files.calls.emplace_back("move");
    files.renames.push_back({from, rename->RootDirectory, name, rename->ReplaceIfExists != FALSE});
    files.moves.emplace_back(from, files.handles[rename->RootDirectory].path + L"\\" + name);
  } else if (what == static_cast<FILE_INFORMATION_CLASS>(13)) {
    files.calls.push_back("remove " + FakeFiles::name_of(from));
  }
  return files.real->set_information(file, io, information, size, what);
}

BOOL WINAPI fake_lock(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                      LPOVERLAPPED at) {
  FakeFiles& files = fake();
  files.calls.emplace_back("lock");
  files.lock_flags.push_back(flags);
  files.lock_times.push_back(files.now);
  if (files.now < files.lock_busy_until) {
    SetLastError(ERROR_LOCK_VIOLATION);
    return FALSE;
  }
  return files.real->lock(file, flags, reserved, low, high, at);
}

BOOL WINAPI fake_unlock(HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED at) {
  FakeFiles& files = fake();
  files.calls.push_back("unlock " + FakeFiles::name_of(files.handles[file].path));
  return files.real->unlock(file, reserved, low, high, at);
}

// A descriptor from SDDL, handed out as GetSecurityInfo hands out its own: LocalAlloc'd.
DWORD hand_out(const std::wstring& sddl, PSID* owner, PACL* dacl,
               PSECURITY_DESCRIPTOR* descriptor) {
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           descriptor, nullptr) == FALSE) {
    return GetLastError();
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (owner != nullptr) {
    GetSecurityDescriptorOwner(*descriptor, owner, &defaulted);
  }
  if (dacl != nullptr) {
    GetSecurityDescriptorDacl(*descriptor, &present, dacl, &defaulted);
  }
  return ERROR_SUCCESS;
}

DWORD WINAPI fake_security_of_handle(HANDLE file, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                                     PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                     PSECURITY_DESCRIPTOR* descriptor) {
  FakeFiles& files = fake();
  const std::wstring& path = files.handles[file].path;
  if (files.is_folder(file)) {
    files.folders_read.push_back(path);
    if (const std::wstring* sddl = FakeFiles::of_folder(files.folder_sddl, path)) {
      return hand_out(*sddl, owner, dacl, descriptor);
    }
    if (files.every_folder_sddl) {
      return hand_out(*files.every_folder_sddl, owner, dacl, descriptor);
    }
  } else if (const std::wstring* sddl = FakeFiles::ending(files.file_sddl, path)) {
    return hand_out(*sddl, owner, dacl, descriptor);
  }
  return files.real->security_of_handle(file, type, what, owner, group, dacl, sacl, descriptor);
}

BOOL WINAPI fake_protect(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                         CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  FakeFiles& files = fake();
  files.calls.emplace_back("protect");
  files.protect_flags.push_back(flags);
  files.dpapi_extras =
      files.dpapi_extras || description != nullptr || entropy != nullptr || prompt != nullptr;
  const BOOL done = files.real->protect(in, description, entropy, reserved, prompt, flags, out);
  if (done != FALSE) {
    files.dpapi_blocks[out->pbData] = out->cbData;
  }
  return done;
}

BOOL WINAPI fake_unprotect(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                           CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
  FakeFiles& files = fake();
  files.calls.emplace_back("unprotect");
  files.unprotect_flags.push_back(flags);
  files.dpapi_extras = files.dpapi_extras || entropy != nullptr || prompt != nullptr;
  const BOOL done = files.real->unprotect(in, description, entropy, reserved, prompt, flags, out);
  if (done != FALSE && files.change_unsealed_temp && files.last_read.ends_with(L".tmp") &&
      out->cbData != 0) {
    // The first byte, so that a comparison that stops at the first difference reads little.
    out->pbData[0] ^= 0x01;
    files.changed_text_size = out->cbData;
  }
  if (done != FALSE) {
    files.dpapi_blocks[out->pbData] = out->cbData;
  }
  return done;
}

// A block DPAPI handed out must hold only zeros when it is freed: it held a plain text, or what
// DPAPI made of one. Only whether it did is kept, never its bytes.
HLOCAL WINAPI fake_release(HLOCAL memory) {
  FakeFiles& files = fake();
  if (const auto found = files.dpapi_blocks.find(memory); found != files.dpapi_blocks.end()) {
    ++files.dpapi_frees;
    const auto* bytes = static_cast<const unsigned char*>(memory);
    for (DWORD at = 0; at < found->second; ++at) {
      if (bytes[at] != 0) {
        ++files.unwiped_frees;
        break;
      }
    }
    files.dpapi_blocks.erase(found);
  }
  return files.real->release(memory);
}

ULONGLONG WINAPI fake_milliseconds() { return fake().now; }

VOID WINAPI fake_sleep(DWORD milliseconds) { fake().now += milliseconds; }

constexpr FileApi kFakeApi{&fake_create,       &fake_read,        &fake_write,
                           &fake_flush,        &fake_close,       &fake_remove,
                           &fake_size,         &fake_information, &fake_final_path,
                           &fake_move,         &fake_create_in,   &fake_set_information,
                           &fake_lock,         &fake_unlock,      &fake_security_of_handle,
                           &fake_protect,      &fake_unprotect,   &fake_release,
                           &fake_milliseconds, &fake_sleep};

// Standard error, kept for a test to read.
class CapturedErrors {
 public:
  CapturedErrors() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;
  ~CapturedErrors() { std::cerr.rdbuf(old_); }
  [[nodiscard]] std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* old_;
};

class FakeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    underneath_ = &service::security::detail::file_api();
    fake().reset(*underneath_);
    service::security::detail::install_file_api(&kFakeApi);
  }
  void TearDown() override { service::security::detail::install_file_api(underneath_); }

  // A file with one entry, written without faults; the stand-in's records start after it.
  void provision() {
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    CASE_ASSERT_OK(store.set("wincred:app/token", "old-secret-1"), "first set");
    before_ = file_bytes(path_);
    const FakeFiles kept = fake();
    fake().reset(*underneath_);
    fake().handles = kept.handles;
  }

  static DpapiSealer own_sealer() {
    auto sealer = DpapiSealer::for_reader(std::nullopt);
    EXPECT_TRUE(sealer.has_value()) << sealer.error();
    return std::move(*sealer);
  }

  // The file is as provision() left it, with no temp file beside it.
  void expect_unchanged() {
    EXPECT_TRUE(file_bytes(path_) == before_) << "the file changed";
    EXPECT_FALSE(std::filesystem::exists(folder_.folder() / "fallback.bin.tmp"));
    EXPECT_TRUE(fake().moves.empty()) << "the file was replaced";
  }

  [[nodiscard]] std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.folder())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  const FileApi* underneath_ = nullptr;
  TempFolder folder_;
  std::string path_ = folder_.path("fallback.bin");
  std::string temp_ = service::tools::temp_path_for(path_);
  std::string before_;
};

// Machine scope, no prompt, and nothing else given to DPAPI; the temp file made new, unshared,
// with the reader's DACL from the start, read back before it replaces the file with a move that
// is on disk when it returns; the lock taken without blocking, and unlocked before it is closed.
TEST_F(FakeFilesTest, SealingUsesMachineScopeAndEachFileCallItsFlags) {
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path_, sealer);
  CASE_ASSERT_OK(store.set("wincred:app/token", "secret-1"), "set");
  const FakeFiles& files = fake();
  EXPECT_EQ(files.protect_flags,
            std::vector<DWORD>{CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN});
  ASSERT_FALSE(files.unprotect_flags.empty());
  for (const DWORD flags : files.unprotect_flags) {
    EXPECT_EQ(flags, static_cast<DWORD>(CRYPTPROTECT_UI_FORBIDDEN));
  }
  EXPECT_FALSE(files.dpapi_extras);

  std::vector<const Opened*> temps;
  for (const Opened& opened : files.created) {
    if (opened.path.ends_with(L".tmp") && opened.disposition == CREATE_NEW) {
      temps.push_back(&opened);
    }
  }
  ASSERT_EQ(temps.size(), 1U);
  EXPECT_EQ(temps[0]->access, static_cast<DWORD>(GENERIC_WRITE));
  EXPECT_EQ(temps[0]->share, 0U);
  EXPECT_EQ(temps[0]->dacl, "");

  // Every file beside the file is opened relative to the folder checked, the one handle of it the
  // lock holds, and the temp file renamed over the file by its handle, in that folder, replacing
  // it; nothing is moved by name.
  HANDLE folder = nullptr;
  std::size_t beside = 0;
  const std::vector<std::wstring> folders =
      service::security::detail::folders_of(full(wide(path_)));
  for (const Opened& opened : files.created) {
    if (std::ranges::any_of(folders, [&](const std::wstring& folder_path) {
          return same_path(folder_path, opened.path);
        })) {
      continue;
    }
    SCOPED_TRACE(FakeFiles::name_of(opened.path));
    ++beside;
    ASSERT_NE(opened.root, nullptr) << "opened by its path";
    EXPECT_TRUE(folder == nullptr || folder == opened.root) << "through another folder handle";
    folder = opened.root;
    EXPECT_NE(opened.options & FILE_SYNCHRONOUS_IO_NONALERT, 0U);
  }
  EXPECT_GE(beside, 3U);  // the lock, the temp file made and read back, the one renamed
  EXPECT_TRUE(files.move_flags.empty()) << "moved by name";
  ASSERT_EQ(files.renames.size(), 1U);
  EXPECT_TRUE(same_path(files.renames[0].from, wide(temp_)));
  EXPECT_EQ(files.renames[0].root, folder);
  EXPECT_EQ(files.renames[0].name, L"fallback.bin");
  EXPECT_TRUE(files.renames[0].replace);
  const std::size_t renamed = files.index_of("move");
  EXPECT_LT(files.index_of("flush", renamed), files.index_of("close fallback.bin.tmp", renamed))
      << "not flushed after the rename";
  // The temp file is decrypted after it was closed, and before the move.
  const std::size_t closed = files.index_of("close fallback.bin.tmp", files.index_of("flush"));
  const std::size_t read_back = files.index_of("unprotect", closed);
  EXPECT_LT(read_back, files.index_of("move"));

  EXPECT_EQ(files.lock_flags,
            std::vector<DWORD>{LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY});
  const std::size_t unlocked = files.index_of("unlock fallback.bin.lock");
  ASSERT_LT(unlocked, files.calls.size()) << "the lock was never unlocked";
  EXPECT_EQ(files.index_of("close fallback.bin.lock", unlocked), unlocked + 1);
  EXPECT_GT(unlocked, files.index_of("move"));
}

// A write, flush or close of the temp file that fails leaves nothing of it: the half-written
// file is deleted, the error names it and Windows' reason, and the file is as it was.
TEST_F(FakeFilesTest, AWriteFlushOrCloseThatFailsLeavesNoHalfWrittenFile) {
  ASSERT_NO_FATAL_FAILURE(provision());
  struct Row {
    const char* name;
    bool FakeFiles::*fault;
    std::string_view problem;
  };
  const Row rows[] = {
      {"a write that fails half-way", &FakeFiles::write_half_then_fail, "cannot be written"},
      {"a flush that fails", &FakeFiles::flush_fails, "cannot be flushed"},
      {"a close that fails", &FakeFiles::close_fails, "cannot be closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().*row.fault = true;
    // The error is the failed call's, whatever the close after it leaves.
    fake().close_leaves = ERROR_INVALID_HANDLE;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const std::size_t read_before = service::tools::constant_time_bytes_read();
    const auto set = store.set("wincred:app/token", "new-secret-2");
    ASSERT_FALSE(set.has_value());
    if (row.fault == &FakeFiles::change_unsealed_temp) {
      // The text read back is compared whole, both sides, however early it differs.
      EXPECT_EQ(service::tools::constant_time_bytes_read() - read_before,
                2 * fake().changed_text_size);
    }
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
    EXPECT_EQ(set.error().message, "protected fallback file " + temp_ + ": " +
                                       std::string(row.problem) + ": " +
                                       windows_error_text(ERROR_DISK_FULL));
    EXPECT_LT(fake().index_of("remove fallback.bin.tmp"), fake().calls.size())
        << "the half-written file was not deleted";
    // Deleted as itself, in the folder checked: a link there would be deleted, not followed.
    bool deleted_as_itself = false;
    for (const Opened& opened : fake().created) {
      if (opened.path.ends_with(L".tmp") && opened.access == DELETE) {
        deleted_as_itself =
            opened.root != nullptr && (opened.options & FILE_OPEN_REPARSE_POINT) != 0;
      }
    }
    EXPECT_TRUE(deleted_as_itself) << "the temp file was deleted by a name that follows links";
    EXPECT_TRUE(fake().protect_flags.size() == 1U);
    ASSERT_NO_FATAL_FAILURE(expect_unchanged());
  }
}

// The same of the file writer alone, with nobody above it to clean up: what it half wrote is
// gone when it returns.
TEST_F(FakeFilesTest, TheFileWriterDeletesWhatItHalfWrote) {
  const auto user = Sid::of_process_user();
  ASSERT_TRUE(user.has_value()) << user.error();
  for (bool FakeFiles::*fault :
       {&FakeFiles::write_half_then_fail, &FakeFiles::flush_fails, &FakeFiles::close_fails}) {
    fake().reset(*underneath_);
    fake().*fault = true;
    fake().close_leaves = ERROR_INVALID_HANDLE;
    auto security = service::security::detail::FileSecurity::for_reader(*user);
    ASSERT_TRUE(security.has_value()) << security.error();
    const auto written = service::security::detail::write_protected_file(
        temp_, "service-fallback-file 1\n", *security);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_FALSE(std::filesystem::exists(folder_.folder() / "fallback.bin.tmp"))
        << written.error().message;
  }
}

// What is sealed is read back before it replaces the file: a blob that does not decrypt, or one
// that decrypts to another text, replaces nothing and leaves no temp file.
TEST_F(FakeFilesTest, ASealedFileThatDoesNotReadBackReplacesNothing) {
  ASSERT_NO_FATAL_FAILURE(provision());
  struct Row {
    const char* name;
    bool FakeFiles::*fault;
    std::string expected;  // the error, from its start
  };
  const Row rows[] = {
      {"the blob changed on its way to the disk", &FakeFiles::corrupt_written,
       "temp file " + temp_ + ": read back after it was written: protected fallback file " + temp_ +
           ": cannot be decrypted (CryptUnprotectData)"},
      {"the blob decrypts to another text", &FakeFiles::change_unsealed_temp,
       "temp file " + temp_ + ": decrypts to another text than the one written; " + path_ +
           " was not replaced"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().*row.fault = true;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const std::size_t read_before = service::tools::constant_time_bytes_read();
    const auto set = store.set("wincred:app/token", "new-secret-2");
    ASSERT_FALSE(set.has_value());
    if (row.fault == &FakeFiles::change_unsealed_temp) {
      // The text read back is compared whole, both sides, however early it differs.
      EXPECT_EQ(service::tools::constant_time_bytes_read() - read_before,
                2 * fake().changed_text_size);
    }
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
    EXPECT_EQ(set.error().message.rfind(row.expected, 0), 0U) << set.error().message;
    EXPECT_TRUE(set.error().message.ends_with(path_ + " was not replaced")) << set.error().message;
    EXPECT_FALSE(set.error().message.contains("new-secret")) << "the message holds the secret";
    ASSERT_NO_FATAL_FAILURE(expect_unchanged());
  }
}

// Another writer's lock is waited for, polling on the stand-in's clock: past a second the
// writer says what it waits for, once; at 10 s it gives up, naming the lock file, and writes
// nothing.
TEST_F(FakeFilesTest, ALockHeldByAnotherWriterIsWaitedForThenGivenUp) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const std::string lock = path_ + ".lock";
  const std::string notice = "service-secret: waiting for the lock file " + lock +
                             ", which another service-secret holds while it changes the file "
                             "(giving up after 10 s)\n";
  struct Row {
    const char* name;
    ULONGLONG busy_until;
    bool told;
    bool had;
  };
  const Row rows[] = {
      {"free", 0, false, true},
      {"held for half a second", 500, false, true},
      {"held for 999 ms", 999, false, true},
      {"held for a second", 1000, false, true},
      {"held for 2.5 s", 2500, true, true},
      {"held for 9.95 s", 9950, true, true},
      {"held for 10.05 s", 10050, true, false},
      {"held for ever", ~0ULL, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().now = 1'000'000;
    fake().lock_busy_until = row.busy_until == ~0ULL ? ~0ULL : 1'000'000 + row.busy_until;
    const CapturedErrors errors;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const auto set = store.set("wincred:app/other", "secret-" + std::string(row.name));
    EXPECT_EQ(errors.text(), row.told ? notice : "");
    EXPECT_EQ(set.has_value(), row.had);
    const ULONGLONG waited = fake().lock_times.back() - 1'000'000;
    if (row.had) {
      EXPECT_EQ(fake().protect_flags.size(), 1U);
      EXPECT_LT(waited, 10000U);
      before_ = file_bytes(path_);
      continue;
    }
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
    EXPECT_EQ(set.error().message.rfind(
                  "lock file " + lock + ": another service-secret has held it for 10 s", 0),
              0U)
        << set.error().message;
    // It tried until the limit and then stopped.
    EXPECT_GE(waited, 10000U);
    EXPECT_LT(waited, 10100U);
    EXPECT_TRUE(fake().protect_flags.empty()) << "it sealed without the lock";
    ASSERT_NO_FATAL_FAILURE(expect_unchanged());
  }
}

// A lock file or temp file another account made (its descriptor says so) is refused, not used,
// and left where it is; the file is as it was.
TEST_F(FakeFilesTest, APlantedLockOrTempFileIsRefusedAndLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const std::wstring planted = L"O:" + kOther + L"D:P(A;;FA;;;SY)(A;;FA;;;" + kOther + L")";
  write_file_bytes(temp_, "planted");
  struct Row {
    const char* name;
    std::wstring suffix;
    std::string expected;
  };
  const Row rows[] = {
      {"a planted lock file", L".lock", "lock file " + path_ + ".lock: its owner is "},
      {"a planted temp file", L".tmp", "temp file " + temp_ + ": its owner is "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().file_sddl[row.suffix] = planted;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    for (const bool removing : {false, true}) {
      const auto changed = removing ? error_of(store.remove("wincred:app/token"))
                                    : error_of(store.set("wincred:app/token", "new-secret-2"));
      ASSERT_TRUE(changed.has_value());
      EXPECT_EQ(changed->kind, SecretStoreErrorKind::WriteFailed);
      EXPECT_EQ(changed->message.rfind(row.expected, 0), 0U) << changed->message;
      EXPECT_TRUE(changed->message.ends_with(
          "; service-secret did not make it, so it is not used: remove it once you know who "
          "made it"))
          << changed->message;
    }
    EXPECT_TRUE(fake().protect_flags.empty());
    EXPECT_EQ(fake().index_of("remove fallback.bin.tmp"), fake().calls.size());
    EXPECT_EQ(file_bytes(temp_), "planted");
    EXPECT_TRUE(file_bytes(path_) == before_) << "the file changed";
  }
}

// A fallback file another account made, or whose DACL service-secret did not write, keeps
// nothing: neither its reader nor, with --reader, its entries.
TEST_F(FakeFilesTest, AFileAnotherAccountMadeIsRefusedWithOrWithoutReader) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const std::wstring tool_dacl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + kOther + L")";
  struct Row {
    const char* name;
    std::wstring sddl;
    std::string_view problem;
  };
  const Row rows[] = {
      {"owned by the user it names as reader", L"O:" + kOther + tool_dacl, "its owner is "},
      {"a DACL that lets Users change it", L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)",
       "its DACL lets BUILTIN\\Users"},
      {"an inherited DACL", L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)",
       "its DACL holds an inherited ACE"},
  };
  for (const Row& row : rows) {
    for (const std::optional<std::string_view> reader :
         {std::optional<std::string_view>(), std::optional<std::string_view>("Users")}) {
      SCOPED_TRACE(std::string(row.name) + (reader ? ", --reader Users" : ""));
      const auto handles = fake().handles;
      fake().reset(*underneath_);
      fake().handles = handles;
      fake().file_sddl[L"fallback.bin"] = row.sddl;
      auto sealer = DpapiSealer::for_reader(reader);
      ASSERT_TRUE(sealer.has_value()) << sealer.error();
      FallbackFileStore store(path_, *sealer);
      const auto set = store.set("wincred:app/other", "secret-2");
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
      EXPECT_EQ(set.error().message.rfind(
                    "protected fallback file " + path_ + ": " + std::string(row.problem), 0),
                0U)
          << set.error().message;
      EXPECT_NE(set.error().message.find("; service-secret keeps nothing of a file it did not "
                                         "write (its reader, its entries)"),
                std::string::npos);
      EXPECT_TRUE(fake().protect_flags.empty());
      ASSERT_NO_FATAL_FAILURE(expect_unchanged());
    }
  }
}

// A folder another account may change is refused before the lock file is made or anything read;
// so is a folder above it that lets another account move it.
TEST_F(FakeFilesTest, AFolderAnotherAccountMayChangeIsRefusedBeforeAnythingIsMade) {
  const std::wstring folder = folder_.folder().wstring();
  const std::wstring parent = folder_.folder().parent_path().wstring();
  struct Row {
    const char* name;
    std::wstring folder;
    std::wstring sddl;
    std::string_view problem;
  };
  const Row rows[] = {
      {"owned by Users", folder, L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       ": its owner is BUILTIN\\Users"},
      {"Users may add files", folder,
       L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100116;;;BU)",
       ": its DACL lets BUILTIN\\Users (S-1-5-32-545) add files, add folders"},
      {"a folder above lets another user move it", parent,
       L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + kOther + L")",
       ", above the fallback file's folder: its DACL lets "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset(*underneath_);
    fake().folder_sddl[row.folder] = row.sddl;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const std::string start = "folder " +
                              service::security::detail::narrow_name(full(row.folder)).value() +
                              std::string(row.problem);
    for (const auto& error : {error_of(store.set("wincred:app/token", "secret-1")),
                              error_of(store.remove("wincred:app/token"))}) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind, SecretStoreErrorKind::WriteFailed);
      EXPECT_EQ(error->message.rfind(start, 0), 0U) << error->message;
    }
    // The folders were opened to be checked, and nothing else.
    for (const Opened& opened : fake().created) {
      EXPECT_EQ(opened.flags,
                static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT))
          << "a file was opened in the folder";
      EXPECT_EQ(opened.disposition, static_cast<DWORD>(OPEN_EXISTING));
    }
    EXPECT_TRUE(folder_names().empty());
  }
}

// The sealer's checks before a secret is read for a set: each problem found, each in its words;
// and with none, nothing is made in the folder.
TEST_F(FakeFilesTest, CheckReadyFindsEachProblemBeforeASecretIsRead) {
  if (!service::security::detail::running_as_administrator()) {
    GTEST_SKIP() << "the test's folders stand for administrators' ones, which an account that is "
                    "not an administrator may not add files to";
  }
  const std::wstring folder = folder_.folder().wstring();
  const std::wstring tool_file = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  const std::wstring planted = L"O:" + kOther + L"D:P(A;;FA;;;SY)(A;;FA;;;" + kOther + L")";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string expected;   // empty: ready
    std::string checked{};  // the path's spelling checked; empty: the path itself
  };
  const std::vector<Row> rows = {
      {"a new file", [] {}, ""},
      {"an existing file service-secret wrote",
       [&] {
         DpapiSealer sealer = own_sealer();
         FallbackFileStore store(path_, sealer);
         ASSERT_TRUE(store.set("wincred:app/token", "secret-1").has_value());
       },
       ""},
      {"a folder another account may change",
       [&] { fake().folder_sddl[folder] = L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"; },
       "folder " + service::security::detail::narrow_name(full(folder)).value() +
           ": its owner is BUILTIN\\Users"},
      {"a folder the running account may not add files to",
       [&] { fake().folder_sddl[folder] = L"O:BAG:BAD:P(A;OICI;FA;;;SY)"; },
       "folder " + service::security::detail::narrow_name(full(folder)).value() +
           ": the account that runs service-secret may not add files to it"},
      {"a file another account made",
       [&] {
         write_file_bytes(path_, "planted");
         fake().file_sddl[L"fallback.bin"] = planted;
       },
       "protected fallback file " + path_ + ": its owner is "},
      {"a file that does not decrypt",
       [&] {
         write_file_bytes(path_, "not a DPAPI blob");
         fake().file_sddl[L"fallback.bin"] = tool_file;
       },
       "protected fallback file " + path_ +
           ": cannot be decrypted (CryptUnprotectData): it was "
           "changed, or it was not encrypted on this machine: "},
      {"a folder at the file's path",
       [&] { std::filesystem::create_directory(folder_.folder() / "fallback.bin"); },
       "protected fallback file " + path_ + ": it is a folder, not a regular file"},
      {"a symlink at the file's path",
       [&] {
         write_file_bytes(path_, "a link");
         fake().file_attributes[L"fallback.bin"] = FILE_ATTRIBUTE_REPARSE_POINT;
       },
       "protected fallback file " + path_ +
           ": it is a symlink or another reparse point, not a regular file"},
      {"a planted lock file",
       [&] {
         write_file_bytes(path_ + ".lock", "");
         fake().file_sddl[L".lock"] = planted;
       },
       "lock file " + path_ + ".lock: its owner is "},
      {"a planted lock file, the path spelled with a trailing period",
       [&] {
         write_file_bytes(path_ + ".lock", "");
         fake().file_sddl[L".lock"] = planted;
       },
       "lock file " + path_ + ".lock: its owner is ", path_ + "."},
      {"a planted temp file",
       [&] {
         write_file_bytes(temp_, "planted");
         fake().file_sddl[L".tmp"] = planted;
       },
       "temp file " + temp_ + ": its owner is "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.folder())) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
    fake().reset(*underneath_);
    ASSERT_NO_FATAL_FAILURE(row.arrange());
    fake().protect_flags.clear();
    const std::vector<std::string> names = folder_names();
    DpapiSealer sealer = own_sealer();
    const auto ready = sealer.check_ready(row.checked.empty() ? path_ : row.checked);
    if (row.expected.empty()) {
      EXPECT_TRUE(ready.has_value()) << ready.error().message;
    } else {
      ASSERT_FALSE(ready.has_value());
      EXPECT_FALSE(ready.error().not_found);
      EXPECT_EQ(ready.error().message.rfind(row.expected, 0), 0U) << ready.error().message;
    }
    EXPECT_EQ(folder_names(), names) << "the check made or removed a file";
    EXPECT_TRUE(fake().protect_flags.empty());
  }
}

// A file that is there but cannot be read is never taken for no file: set does not start a new
// one over it.
TEST_F(FakeFilesTest, AFileThatCannotBeReadIsNotAMissingFile) {
  ASSERT_NO_FATAL_FAILURE(provision());
  fake().read_fails_for = L"fallback.bin";
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path_, sealer);
  const auto set = store.set("wincred:app/other", "secret-2");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, SecretStoreErrorKind::BackendUnavailable);
  EXPECT_EQ(set.error().message, "protected fallback file " + path_ + ": cannot be read: " +
                                     windows_error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(fake().protect_flags.empty());
  ASSERT_NO_FATAL_FAILURE(expect_unchanged());
}

// The trust check opens what is at a path itself, to read its descriptor alone: a link is not
// followed (FILE_FLAG_OPEN_REPARSE_POINT), a folder opens too (FILE_FLAG_BACKUP_SEMANTICS) to be
// refused by name, and nothing is kept from another's use of the file. The lock file is opened
// the same way, as itself. A reparse point or a folder at any of the three paths is refused.
TEST_F(FakeFilesTest, TheTrustCheckOpensWhatIsAtThePathItself) {
  ASSERT_NO_FATAL_FAILURE(provision());
  // What a writer that stopped left, with the DACL it writes (Wine keeps none of its own).
  write_file_bytes(temp_, "left by a writer that stopped");
  fake().file_sddl[L".tmp"] = kWritersFile;
  const std::string lock = path_ + ".lock";
  ASSERT_TRUE(service::security::detail::trusted_reader_of_file(path_).has_value());
  ASSERT_TRUE(service::security::detail::check_writers_file_at("lock file", lock).has_value());
  ASSERT_TRUE(service::security::detail::check_writers_file_at("temp file", temp_).has_value());
  ASSERT_EQ(fake().created.size(), 3U);
  for (const Opened& opened : fake().created) {
    SCOPED_TRACE(FakeFiles::name_of(opened.path));
    EXPECT_EQ(opened.access, static_cast<DWORD>(READ_CONTROL));
    EXPECT_EQ(opened.share,
              static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    EXPECT_EQ(opened.disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(opened.flags,
              static_cast<DWORD>(FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  }
  {
    fake().created.clear();
    const auto held = service::tools::FileLock::acquire(path_);
    ASSERT_TRUE(held.has_value()) << held.error();
    const Opened* opened_lock = nullptr;
    for (const Opened& opened : fake().created) {
      if (opened.path.ends_with(L".lock") && opened.disposition == OPEN_ALWAYS) {
        opened_lock = &opened;
      }
    }
    ASSERT_NE(opened_lock, nullptr) << "the lock file was not opened";
    EXPECT_NE(opened_lock->flags & FILE_FLAG_OPEN_REPARSE_POINT, 0U) << "a link would be followed";
    EXPECT_NE(opened_lock->access & READ_CONTROL, 0U) << "its descriptor could not be read";
  }

  struct Row {
    const char* name;
    DWORD attributes;
    std::string_view problem;
  };
  const Row rows[] = {
      {"a symlink", FILE_ATTRIBUTE_REPARSE_POINT, "it is a symlink or another reparse point"},
      {"a junction", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY,
       "it is a symlink or another reparse point"},
      {"a folder", FILE_ATTRIBUTE_DIRECTORY, "it is a folder, not a regular file"},
  };
  for (const Row& row : rows) {
    for (const std::string_view what : {"protected fallback file", "lock file", "temp file"}) {
      SCOPED_TRACE(std::string(row.name) + " as the " + std::string(what));
      const auto handles = fake().handles;
      fake().reset(*underneath_);
      fake().handles = handles;
      const std::string at = what == "lock file" ? lock : what == "temp file" ? temp_ : path_;
      const std::wstring name = wide(at).substr(wide(at).find_last_of(L'\\'));
      fake().file_sddl[L".tmp"] = kWritersFile;
      fake().file_attributes[name] = row.attributes;
      const std::string error =
          what == "protected fallback file"
              ? service::security::detail::trusted_reader_of_file(at).error()
              : service::security::detail::check_writers_file_at(what, at).error();
      EXPECT_EQ(error.rfind(std::string(what) + " " + at + ": " + std::string(row.problem), 0), 0U)
          << error;
    }
  }
}

// Only "file not found" means there is no file. Any other failure to open what is at the path
// (access denied, a sharing violation, a name the file system refuses, a folder of the path not
// found...) is refused with Windows' reason, never taken for a missing file that would then be made
// anew, nor a lock or temp file that is not there.
TEST_F(FakeFilesTest, OnlyANotFoundFileIsNoFile) {
  ASSERT_NO_FATAL_FAILURE(provision());
  write_file_bytes(temp_, "left by a writer that stopped");
  const std::string lock = path_ + ".lock";
  struct Row {
    DWORD code;
    bool missing;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, true},     {ERROR_PATH_NOT_FOUND, false},
      {ERROR_ACCESS_DENIED, false},     {ERROR_SHARING_VIOLATION, false},
      {ERROR_LOCK_VIOLATION, false},    {ERROR_INVALID_NAME, false},
      {ERROR_BAD_NETPATH, false},       {ERROR_NETWORK_ACCESS_DENIED, false},
      {ERROR_NOT_READY, false},         {ERROR_CANT_ACCESS_FILE, false},
      {ERROR_INVALID_PARAMETER, false}, {ERROR_TOO_MANY_OPEN_FILES, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(windows_error_text(row.code));
    const std::string reason =
        ": its owner and DACL cannot be read: " + windows_error_text(row.code);
    struct Where {
      std::string_view what;
      const std::string& path;
      std::wstring suffix;
    };
    const Where wheres[] = {
        {"protected fallback file", path_, L"fallback.bin"},
        {"lock file", lock, L".lock"},
        {"temp file", temp_, L".tmp"},
    };
    for (const Where& where : wheres) {
      SCOPED_TRACE(std::string(where.what));
      const auto handles = fake().handles;
      fake().reset(*underneath_);
      fake().handles = handles;
      fake().create_fails[where.suffix] = row.code;
      std::optional<std::string> error;
      if (where.what == "protected fallback file") {
        const auto reader = service::security::detail::trusted_reader_of_file(where.path);
        if (reader) {
          EXPECT_FALSE(reader->has_value()) << "a file that was not opened has a reader";
        } else {
          error = reader.error();
        }
      } else {
        const auto checked =
            service::security::detail::check_writers_file_at(where.what, where.path);
        if (!checked) {
          error = checked.error();
        }
      }
      if (row.missing) {
        EXPECT_FALSE(error.has_value()) << *error;
      } else {
        ASSERT_TRUE(error.has_value()) << "taken for no file";
        EXPECT_EQ(*error, std::string(where.what) + " " + where.path + reason);
      }
    }
    if (row.missing) {
      continue;
    }
    // Through the store: the lock file that cannot be opened to be checked is refused, and
    // nothing is written.
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().create_fails[L".lock"] = row.code;
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const auto set = store.set("wincred:app/token", "new-secret-2");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, "lock file " + lock + reason);
    EXPECT_TRUE(fake().protect_flags.empty());
    EXPECT_TRUE(file_bytes(path_) == before_) << "the file changed";
  }
}

// A lock file that another account makes between the check by its name and the open that holds
// it (the open reports ERROR_ALREADY_EXISTS) is checked again on that handle, and refused.
TEST_F(FakeFilesTest, ALockFileFoundOpenIsCheckedOnItsHandle) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const std::string lock = path_ + ".lock";
  ASSERT_TRUE(std::filesystem::exists(folder_.folder() / "fallback.bin.lock"));
  struct Row {
    const char* name;
    std::optional<std::wstring> sddl;  // the lock file's descriptor; none: the one it was made with
    std::string_view error;            // empty: the set goes through
  };
  const Row rows[] = {
      {"another account's", L"O:" + kOther + L"D:P(A;;FA;;;SY)(A;;FA;;;" + kOther + L")",
       "its owner is "},
      {"owned by an administrator, writable by Users",
       L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;BU)", "its DACL lets BUILTIN\\Users"},
      {"the one service-secret made", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    fake().lock_appears_after_check = true;
    if (row.sddl) {
      fake().file_sddl[L".lock"] = *row.sddl;
    }
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path_, sealer);
    const auto set = store.set("wincred:app/other", "secret-3");
    if (row.error.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error().message;
      before_ = file_bytes(path_);
      continue;
    }
    ASSERT_FALSE(set.has_value()) << "a lock file another account made was used";
    EXPECT_EQ(set.error().kind, SecretStoreErrorKind::WriteFailed);
    EXPECT_EQ(set.error().message.rfind("lock file " + lock + ": " + std::string(row.error), 0), 0U)
        << set.error().message;
    EXPECT_TRUE(fake().lock_flags.empty()) << "it was locked";
    EXPECT_TRUE(fake().protect_flags.empty());
    EXPECT_LT(fake().index_of("close fallback.bin.lock"), fake().calls.size())
        << "the lock file's handle was left open";
    ASSERT_NO_FATAL_FAILURE(expect_unchanged());
  }
}

// Every folder of the path is read and checked, from the file's own up to the root of its drive
// or share, and no other: the root too, and the folder just under it.
TEST_F(FakeFilesTest, EveryFolderUpToTheRootIsChecked) {
  const std::wstring kTrusted = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Row {
    std::string path;
    std::vector<std::wstring> folders;
  };
  const Row rows[] = {
      {"C:\\a\\b\\f", {L"C:\\a\\b", L"C:\\a", L"C:\\"}},
      {"c:\\a\\f", {L"c:\\a", L"c:\\"}},
      {"C:\\f", {L"C:\\"}},
      {"C:\\a\\..\\b\\.\\f", {L"C:\\b", L"C:\\"}},
      {"\\\\server\\share\\app\\f", {L"\\\\server\\share\\app", L"\\\\server\\share\\"}},
      {"\\\\server\\share\\f", {L"\\\\server\\share\\"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    fake().reset(*underneath_);
    fake().every_folder_sddl = kTrusted;
    const auto checked = service::security::detail::check_folders_of(row.path);
    EXPECT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(fake().folders_read, row.folders);

    // Each of them in turn, owned by another account, is refused, named, as the file's folder or
    // a folder above it; one that lets others add files (as C:\\ProgramData does) is refused as
    // the file's folder alone.
    for (std::size_t index = 0; index < row.folders.size(); ++index) {
      const std::string name =
          service::security::detail::narrow_name(row.folders[index]).value_or("?");
      SCOPED_TRACE(name);
      const std::string start =
          "folder " + name + (index == 0 ? ": " : ", above the fallback file's folder: ");
      fake().reset(*underneath_);
      fake().every_folder_sddl = kTrusted;
      fake().folder_sddl[row.folders[index]] = L"O:" + kOther + L"D:P(A;OICI;FA;;;SY)";
      const auto owned = service::security::detail::check_folders_of(row.path);
      ASSERT_FALSE(owned.has_value()) << "a folder another account owns passed";
      EXPECT_EQ(owned.error().rfind(start + "its owner is ", 0), 0U) << owned.error();

      fake().reset(*underneath_);
      fake().every_folder_sddl = kTrusted;
      fake().folder_sddl[row.folders[index]] = kTrusted + L"(A;CI;0x100116;;;BU)";
      const auto adding = service::security::detail::check_folders_of(row.path);
      EXPECT_EQ(adding.has_value(), index != 0) << (adding ? "" : adding.error());
      if (!adding) {
        EXPECT_EQ(adding.error().rfind(start + "its DACL lets BUILTIN\\Users", 0), 0U)
            << adding.error();
      }
    }
  }
}

// A folder of the file that is not there, reported either way Windows reports it, gets the
// commands that make it; a folder that is there but cannot be read gets Windows' reason.
TEST_F(FakeFilesTest, AMissingFolderIsToldHowToMakeIt) {
  const std::wstring kTrusted = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::wstring folder = L"C:\\ProgramData\\my-app";
  const std::string name = "C:\\ProgramData\\my-app";
  const std::string path = name + "\\fallback.bin";
  struct Row {
    DWORD code;
    bool missing;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, true}, {ERROR_PATH_NOT_FOUND, true}, {ERROR_ACCESS_DENIED, false},
      {ERROR_BAD_NETPATH, false},   {ERROR_NOT_READY, false},     {ERROR_INVALID_NAME, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(windows_error_text(row.code));
    fake().reset(*underneath_);
    fake().every_folder_sddl = kTrusted;
    fake().folder_fails[folder] = row.code;
    const auto checked = service::security::detail::check_folders_of(path);
    ASSERT_FALSE(checked.has_value());
    if (row.missing) {
      EXPECT_EQ(checked.error(),
                "folder " + name +
                    " does not exist: make it as docs/operating-windows.md shows: "
                    "mkdir \"" +
                    name + "\", then icacls \"" + name +
                    "\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F, then "
                    "icacls \"" +
                    name + "\" /setowner *S-1-5-32-544");
    } else {
      EXPECT_EQ(checked.error(), "folder " + name + ": its owner and DACL cannot be read: " +
                                     windows_error_text(row.code));
    }
  }
}

// A file whose size changed between the size read and the end of the read, grown or shrunk, is
// refused, not decrypted.
TEST_F(FakeFilesTest, AFileThatChangedWhileReadIsRefused) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const auto size = static_cast<LONGLONG>(before_.size());
  struct Row {
    const char* name;
    LONGLONG change;
  };
  const Row rows[] = {
      {"as it was", 0},
      {"grown by a byte", -1},
      {"grown by many bytes", -(size / 2)},
      {"grown from nothing", -size},
      {"shrunk by a byte", 1},
      {"shrunk by many bytes", 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset(*underneath_);
    fake().size_change = row.change;
    const auto read = service::security::detail::read_protected_file(path_);
    if (row.change == 0) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << "a file whose size changed was decrypted";
    EXPECT_EQ(read.error().message,
              "protected fallback file " + path_ + ": changed while it was read");
    EXPECT_TRUE(fake().unprotect_flags.empty()) << "it was decrypted";
  }
}

// What DPAPI hands back, the plain text read and the blob written, is wiped before it is freed,
// and each block is freed: by a read, by a write, by a whole set (which reads the file, writes the
// temp file and reads it back), and after a move of the plain text.
TEST_F(FakeFilesTest, WhatDpapiHandsBackIsWipedBeforeItIsFreed) {
  ASSERT_NO_FATAL_FAILURE(provision());
  const auto user = Sid::of_process_user();
  ASSERT_TRUE(user.has_value()) << user.error();
  struct Row {
    const char* name;
    std::function<void()> run;
    int blocks;  // at least this many handed out
  };
  const std::vector<Row> rows = {
      {"a read",
       [&] {
         auto read = service::security::detail::read_protected_file(path_);
         ASSERT_TRUE(read.has_value()) << read.error().message;
         // Moved, as a caller keeps it; both the moved-from and the moved-to object go.
         const service::security::detail::UnprotectedText kept(std::move(*read));
         EXPECT_FALSE(kept.view().empty());
       },
       1},
      {"a write",
       [&] {
         auto security = service::security::detail::FileSecurity::for_reader(*user);
         ASSERT_TRUE(security.has_value()) << security.error();
         const std::string other = folder_.path("other.bin");
         ASSERT_TRUE(service::security::detail::write_protected_file(
                         other, "service-fallback-file 1\n", *security)
                         .has_value());
       },
       1},
      {"a set",
       [&] {
         DpapiSealer sealer = own_sealer();
         FallbackFileStore store(path_, sealer);
         ASSERT_TRUE(store.set("wincred:app/token", "new-secret-2").has_value());
       },
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto handles = fake().handles;
    fake().reset(*underneath_);
    fake().handles = handles;
    ASSERT_NO_FATAL_FAILURE(row.run());
    EXPECT_GE(fake().dpapi_frees, row.blocks);
    EXPECT_TRUE(fake().dpapi_blocks.empty()) << "a block DPAPI handed out was not freed";
    EXPECT_EQ(fake().unwiped_frees, 0) << "a block DPAPI handed out was freed unwiped";
  }
}

}  // namespace

namespace {

const std::wstring kTrustedFolder = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The folders are opened once each, from the root down, as themselves, shared for reading and
// writing but never for deletion; their owners and DACLs are read on those handles, and the
// handles stay open until the folders are let go.
TEST_F(FakeFilesTest, EachFolderIsOpenedOnceAsItselfAndCheckedOnItsHandle) {
  fake().every_folder_sddl = kTrustedFolder;
  {
    auto held = service::security::detail::HeldFolders::open("C:\\a\\b\\f");
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(held->folder(), L"C:\\a\\b");
    const std::vector<std::wstring> top_down = {L"C:\\", L"C:\\a", L"C:\\a\\b"};
    ASSERT_EQ(fake().created.size(), top_down.size());
    for (std::size_t at = 0; at < top_down.size(); ++at) {
      const Opened& opened = fake().created[at];
      SCOPED_TRACE(FakeFiles::name_of(opened.path));
      EXPECT_EQ(opened.path, top_down[at]);
      EXPECT_EQ(opened.access,
                static_cast<DWORD>(READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE));
      EXPECT_EQ(opened.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
      EXPECT_EQ(opened.disposition, static_cast<DWORD>(OPEN_EXISTING));
      EXPECT_EQ(opened.flags,
                static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    }
    // Read on the handles, from the file's folder up.
    EXPECT_EQ(fake().folders_read, (std::vector<std::wstring>{L"C:\\a\\b", L"C:\\a", L"C:\\"}));
    EXPECT_EQ(fake().handles.size(), 3U) << "a folder was let go while held";
  }
  EXPECT_TRUE(fake().handles.empty()) << "a folder stays open after it was let go";

  // The lock holds them for as long as it is held.
  fake().reset(*underneath_);
  {
    auto lock = service::tools::FileLock::acquire(path_);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    std::size_t folders = 0;
    for (const auto& [handle, opened] : fake().handles) {
      folders += (opened.flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? 1 : 0;
    }
    EXPECT_EQ(folders, service::security::detail::folders_of(full(wide(path_))).size());
    // The files of that folder go through its handle while the lock holds it.
    const auto in = service::security::detail::in_held_folder(full(wide(path_)));
    ASSERT_TRUE(in.has_value()) << "the folder is not held for the writers' files";
    EXPECT_EQ(in->name, L"fallback.bin");
    ASSERT_TRUE(fake().handles.contains(in->folder));
    EXPECT_TRUE(same_path(
        fake().handles[in->folder].path,
        full(wide(folder_.path("x"))).substr(0, full(wide(folder_.path("x"))).size() - 2)));
  }
  EXPECT_FALSE(service::security::detail::in_held_folder(full(wide(path_))).has_value())
      << "the folder stays held after the lock was let go";
  EXPECT_TRUE(fake().handles.empty());
}

// A junction, symlink or mount point among the folders (which Wine cannot make: its
// FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED and CreateSymbolicLinkW makes nothing)
// is refused unless administrators own it and no one else may change it; then it is followed, and
// the folders below must be below what it leads to. A redirection the attributes do not show is
// refused by the final path.
TEST_F(FakeFilesTest, ALinkAmongTheFoldersIsFollowedOnlyWhenAdministratorsOwnIt) {
  constexpr DWORD kLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  struct Row {
    const char* name;
    std::wstring link_sddl;
    std::wstring below_final;  // the final path of C:\a\b; empty: as named
    std::string error;         // empty: trusted
  };
  const std::wstring user_link = L"O:" + kOther + L"D:P(A;;FA;;;SY)(A;;FA;;;" + kOther + L")";
  const Row rows[] = {
      {"administrators' link, followed", kTrustedFolder, L"C:\\target\\b", ""},
      {"another account's link", user_link, L"C:\\target\\b",
       "folder C:\\a is a junction, symlink or mount point that only administrators must control, "
       "but its owner is S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"administrators' link that users may lead elsewhere", kTrustedFolder + L"(A;;0x100100;;;BU)",
       L"C:\\target\\b",
       "folder C:\\a is a junction, symlink or mount point that only administrators must control, "
       "but its DACL lets BUILTIN\\Users (S-1-5-32-545) write its attributes"},
      {"a folder below that is not below the link's target", kTrustedFolder, L"",
       "folder C:\\a\\b leads to C:\\a\\b, through a link its attributes do not show"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake().reset(*underneath_);
    fake().every_folder_sddl = kTrustedFolder;
    fake().folder_attributes[L"C:\\a"] = kLink;
    fake().folder_sddl[L"C:\\a"] = row.link_sddl;
    fake().folder_final[L"C:\\a"] = L"C:\\target";
    if (!row.below_final.empty()) {
      fake().folder_final[L"C:\\a\\b"] = row.below_final;
    }
    auto held = service::security::detail::HeldFolders::open("C:\\a\\b\\f");
    if (row.error.empty()) {
      ASSERT_TRUE(held.has_value()) << held.error();
      EXPECT_EQ(held->folder(), L"C:\\target\\b");
      // The link opened as itself, then followed.
      ASSERT_GE(fake().created.size(), 3U);
      EXPECT_EQ(fake().created[1].path, L"C:\\a");
      EXPECT_NE(fake().created[1].flags & FILE_FLAG_OPEN_REPARSE_POINT, 0U);
      EXPECT_EQ(fake().created[2].path, L"C:\\a");
      EXPECT_EQ(fake().created[2].flags, static_cast<DWORD>(FILE_FLAG_BACKUP_SEMANTICS));
      continue;
    }
    ASSERT_FALSE(held.has_value()) << "passed";
    EXPECT_EQ(held.error().rfind(row.error, 0), 0U) << held.error();
  }

  // A folder whose final path is elsewhere, as a Unix symlink shows under Wine.
  fake().reset(*underneath_);
  fake().every_folder_sddl = kTrustedFolder;
  fake().folder_final[L"C:\\a\\b"] = L"C:\\Users\\u\\evil";
  const auto redirected = service::security::detail::check_folders_of("C:\\a\\b\\f");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().rfind("folder C:\\a\\b leads to C:\\Users\\u\\evil, through a link "
                                     "its attributes do not show; give the path of the folder "
                                     "itself",
                                     0),
            0U)
      << redirected.error();
}

// A file with another name elsewhere is refused by every command: a remove would leave the
// secret readable there.
TEST_F(FakeFilesTest, AFileWithMoreThanOneLinkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(provision());
  fake().file_links[L"fallback.bin"] = 2;
  const std::string names =
      "it has 2 names (hard links), and what a change removes would stay readable under the "
      "others: find them with fsutil hardlink list and delete all but this one";
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path_, sealer);
  for (const auto& error : {error_of(store.set("wincred:app/token", "secret-2")),
                            error_of(store.remove("wincred:app/token")), error_of(store.list()),
                            error_of(store.get("wincred:app/token"))}) {
    ASSERT_TRUE(error.has_value()) << "a file with two links was used";
    EXPECT_NE(error->message.find(names), std::string::npos) << error->message;
  }
  const auto reader = service::security::detail::trusted_reader_of_file(path_);
  ASSERT_FALSE(reader.has_value());
  EXPECT_NE(reader.error().find(names), std::string::npos) << reader.error();
  expect_unchanged();
}

// Every spelling of one file takes one lock and one temp file, named from the file's own name,
// and the replace keeps that name: a trailing period or space, and the 8.3 alias.
TEST_F(FakeFilesTest, EverySpellingOfTheFileTakesTheSameLockAndKeepsItsName) {
  // A name that is no 8.3 name, so that it has an alias.
  const std::string path = folder_.path("service-fallback.bin");
  {
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(path, sealer);
    CASE_ASSERT_OK(store.set("wincred:app/token", "old-secret-1"), "first set");
  }
  wchar_t alias[MAX_PATH * 4];
  const DWORD length = GetShortPathNameW(wide(path).c_str(), alias, MAX_PATH * 4);
  ASSERT_GT(length, 0U) << windows_error_text(GetLastError());
  const std::string short_name =
      service::security::detail::narrow_name(std::wstring(alias, length)).value();
  ASSERT_NE(FakeFiles::name_of(alias), "service-fallback.bin") << "no alias to try";
  for (const std::string& spelling : {path + ".", path + " ", path + ". .", short_name}) {
    SCOPED_TRACE(spelling);
    fake().reset(*underneath_);
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store(spelling, sealer);
    CASE_ASSERT_OK(store.set("wincred:app/other", "secret-2"), "set");
    std::vector<std::string> made;
    for (const Opened& opened : fake().created) {
      if (opened.disposition == OPEN_ALWAYS || opened.disposition == CREATE_NEW) {
        made.push_back(FakeFiles::name_of(opened.path));
      }
    }
    EXPECT_EQ(made,
              (std::vector<std::string>{"service-fallback.bin.lock", "service-fallback.bin.tmp"}));
    ASSERT_EQ(fake().moves.size(), 1U);
    EXPECT_EQ(FakeFiles::name_of(fake().moves[0].second), "service-fallback.bin");
    auto names = folder_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"service-fallback.bin", "service-fallback.bin.lock"}));
  }
}

// What service-secret makes is owned by Administrators when an administrator runs it, whatever
// the token's default owner, so that the next administrator trusts it; others' own files name no
// owner of their own.
TEST_F(FakeFilesTest, AnAdministratorsFilesAreOwnedByAdministrators) {
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path_, sealer);
  CASE_ASSERT_OK(store.set("wincred:app/token", "secret-1"), "set");
  const std::string expected =
      service::security::detail::running_as_administrator() ? "S-1-5-32-544" : "";
  std::size_t made = 0;
  for (const Opened& opened : fake().created) {
    if (opened.disposition == OPEN_ALWAYS || opened.disposition == CREATE_NEW) {
      SCOPED_TRACE(FakeFiles::name_of(opened.path));
      ++made;
      EXPECT_EQ(opened.owner, expected);
    }
  }
  EXPECT_EQ(made, 2U);
}

}  // namespace

namespace {

// A path with a control character or a byte that is not UTF-8 is shown escaped in the folder
// checks' messages, so that it cannot break the one line or move the terminal's cursor.
TEST_F(FakeFilesTest, APathInAMessageIsShownEscaped) {
  struct Row {
    std::string path;
    std::string start;
  };
  const Row rows[] = {
      {"C:\\a\tb\\f", "folder C:\\a\\tb: "},
      {"C:\\a\x1b[2Jb\\f", "folder C:\\a\\x1b[2Jb: "},
      {"C:\\a\xff\\f", "C:\\a\\xff\\f: the path is empty or not valid text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(service::security::utf8::quoted(row.path));
    fake().reset(*underneath_);
    fake().every_folder_sddl = kTrustedFolder;
    const auto checked = service::security::detail::check_folders_of(row.path);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().rfind(row.start, 0), 0U) << checked.error();
    for (const char byte : checked.error()) {
      const auto code = static_cast<unsigned char>(byte);
      EXPECT_FALSE(code < 0x20 || code == 0x7f || code == 0xff) << "a raw control byte";
    }
  }
}

}  // namespace

namespace {

// Relative to the held folder, a new file made where one is already there fails as CreateFileW's
// CREATE_NEW does (ERROR_FILE_EXISTS), and the file there is left as it was; a file that is not
// there is not found (ERROR_FILE_NOT_FOUND), as by its path.
TEST_F(FakeFilesTest, RelativeCallsFailAsThePathCallsDo) {
  write_file_bytes(temp_, "there before");
  auto lock = service::tools::FileLock::acquire(path_);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  auto security = service::security::detail::FileSecurity::for_writers();
  ASSERT_TRUE(security.has_value()) << security.error();
  fake().created.clear();
  const auto made = service::security::detail::write_new_file("temp file", temp_, "new", *security);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message,
            "temp file " + temp_ + ": cannot be created: " + windows_error_text(ERROR_FILE_EXISTS));
  EXPECT_LT(fake().index_of("create fallback.bin.tmp"), fake().calls.size());
  EXPECT_TRUE(file_bytes(temp_) == "there before");

  const auto read = service::security::detail::read_protected_file(folder_.path("absent.bin"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace

namespace {

// A path relative to the working folder reaches the held folder as its full path does: the file
// read under the lock goes through the folder's handle too.
TEST_F(FakeFilesTest, ARelativePathGoesThroughTheHeldFolderToo) {
  ASSERT_NO_FATAL_FAILURE(provision());
  wchar_t before[MAX_PATH * 4];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, before);
  ASSERT_GT(length, 0U);
  ASSERT_NE(SetCurrentDirectoryW(wide(folder_.path("")).c_str()), FALSE);
  {
    DpapiSealer sealer = own_sealer();
    FallbackFileStore store("fallback.bin", sealer);
    const auto set = store.set("wincred:app/other", "secret-2");
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
  }
  SetCurrentDirectoryW(before);
  bool read = false;
  for (const Opened& opened : fake().created) {
    if (FakeFiles::name_of(opened.path) == "fallback.bin" && (opened.access & GENERIC_READ) != 0) {
      read = true;
      EXPECT_NE(opened.root, nullptr) << "the file was read by its path";
    }
  }
  EXPECT_TRUE(read) << "the file was not read";
}

}  // namespace

namespace {

// A folder at the temp file's name, found through the held folder's handle before a secret is
// read, is refused for what it is.
TEST_F(FakeFilesTest, AFolderAtTheTempNameIsRefusedForWhatItIs) {
  ASSERT_NO_FATAL_FAILURE(provision());
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(temp_)));
  DpapiSealer sealer = own_sealer();
  FallbackFileStore store(path_, sealer);
  const auto ready = store.prepare_set("wincred:app/other");
  ASSERT_FALSE(ready.has_value()) << "a folder at the temp name passed";
  EXPECT_EQ(ready.error().message, "temp file " + temp_ + ": it is a folder, not a regular file")
      << ready.error().message;
  std::filesystem::remove(std::filesystem::u8path(temp_));
}

}  // namespace

namespace {

// A file directly in a drive's root: the root, named with its backslash, is the folder held.
TEST_F(FakeFilesTest, AFileInADrivesRootIsInTheHeldRoot) {
  fake().folder_sddl[L"C:\\"] = kTrustedFolder;
  const std::string path = "C:\\service-root-" + std::to_string(GetCurrentProcessId()) + ".bin";
  // The lock file stays in the prefix's root otherwise, whatever the test's outcome.
  struct Removed {
    std::wstring lock;
    ~Removed() { DeleteFileW(lock.c_str()); }
  } const removed{wide(path + ".lock")};
  {
    auto lock = service::tools::FileLock::acquire(path);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    const auto in = service::security::detail::in_held_folder(wide(path));
    ASSERT_TRUE(in.has_value()) << "a file in the root is not in the held folder";
    EXPECT_EQ(in->name, wide(path).substr(3));
    EXPECT_FALSE(service::security::detail::in_held_folder(L"C:\\other\\f").has_value());
  }
}

}  // namespace

namespace {

// The held-folders table of one thread at its bound: the most it holds are each found with their
// own handle, one more is refused and never found (its files go by their paths), and a folder
// forgotten is found no more, even where its entry still lies in the table beyond the count.
TEST(HeldFoldersTable, HoldsTheMostAThreadMayAndRefusesOneMore) {
  namespace detail = service::security::detail;
  // A thread of its own starts with an empty table, whatever this thread holds.
  std::thread([] {
    constexpr std::size_t kMost = detail::kMostHeldFolders;
    std::vector<std::wstring> folders;
    for (std::size_t at = 0; at <= kMost; ++at) {
      folders.push_back(L"C:\\p27w-held-" + std::to_wstring(at));
    }
    const auto handle_of = [](std::size_t at) {
      return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x1000 + (at * 0x10)));
    };
    const auto found = [&](std::size_t at) { return detail::in_held_folder(folders[at] + L"\\f"); };
    for (std::size_t at = 0; at < kMost; ++at) {
      EXPECT_TRUE(detail::hold_folder(folders[at], handle_of(at))) << "folder " << at;
    }
    EXPECT_FALSE(detail::hold_folder(folders[kMost], handle_of(kMost)))
        << "one more than the most a thread holds was held";
    EXPECT_FALSE(found(kMost).has_value()) << "the folder refused is found";
    for (std::size_t at = 0; at < kMost; ++at) {
      const auto in = found(at);
      ASSERT_TRUE(in.has_value()) << "folder " << at << " is not found";
      EXPECT_EQ(in->folder, handle_of(at)) << "folder " << at;
      EXPECT_EQ(in->name, L"f");
    }
    // Forgotten from the last: each one's entry stays in the table, past the count.
    for (std::size_t at = kMost; at-- > 0;) {
      detail::forget_held_folder(handle_of(at));
      EXPECT_FALSE(found(at).has_value()) << "folder " << at << " is found once forgotten";
      if (at > 0) {
        EXPECT_TRUE(found(at - 1).has_value())
            << "forgetting folder " << at << " forgot " << (at - 1) << " too";
      }
    }
    // The table is whole again: the refused folder is held now.
    EXPECT_TRUE(detail::hold_folder(folders[kMost], handle_of(kMost)));
    EXPECT_TRUE(found(kMost).has_value());
    detail::forget_held_folder(handle_of(kMost));
    EXPECT_FALSE(found(kMost).has_value());
  }).join();
}

}  // namespace

namespace {

// A folder is found on the thread that held it alone, and a lock let go on another thread (a
// FileLock moved there) leaves nothing in the holder's table: its name would be freed and its
// handle closed.
TEST(HeldFoldersTable, AFolderIsHeldForItsThreadAndForgottenFromAny) {
  namespace detail = service::security::detail;
  const std::wstring folder = L"C:\\p27w-held-across";
  auto* const handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x2000));
  std::thread([&] {
    ASSERT_TRUE(detail::hold_folder(folder, handle));
    ASSERT_TRUE(detail::in_held_folder(folder + L"\\f").has_value());
    std::thread([&] {
      EXPECT_FALSE(detail::in_held_folder(folder + L"\\f").has_value())
          << "another thread's folder is found";
      detail::forget_held_folder(handle);
    }).join();
    EXPECT_FALSE(detail::in_held_folder(folder + L"\\f").has_value())
        << "a folder forgotten on another thread is still found on the one that held it";
  }).join();
}

}  // namespace

namespace {

// The replace and the remove, called on their own: by handle only where one folder held holds
// both files, by path (MOVEFILE_WRITE_THROUGH) otherwise; a delete that fails says so.
TEST_F(FakeFilesTest, TheReplaceGoesByHandleOnlyInOneHeldFolderAndAFailedRemoveFails) {
  namespace detail = service::security::detail;
  const std::wstring one = wide(folder_.path("one"));
  const std::wstring two = wide(folder_.path("two"));
  ASSERT_NE(CreateDirectoryW(one.c_str(), nullptr), FALSE);
  ASSERT_NE(CreateDirectoryW(two.c_str(), nullptr), FALSE);
  const auto open_folder = [](const std::wstring& folder) {
    return detail::file_api().create(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  const auto make = [](const std::wstring& path, DWORD attributes) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
  };
  HANDLE one_handle = open_folder(one);
  HANDLE two_handle = open_folder(two);
  ASSERT_NE(one_handle, INVALID_HANDLE_VALUE);
  ASSERT_NE(two_handle, INVALID_HANDLE_VALUE);
  struct Case {
    const char* what;
    bool hold_one;
    bool hold_two;
    const std::wstring* target_folder;
    bool by_handle;
  };
  const Case cases[] = {
      {"nothing held", false, false, &one, false},
      {"the other folder held", false, true, &one, false},
      {"temp and file in two held folders", true, true, &two, false},
      {"both in the one folder held", true, false, &one, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake().moves.clear();
    fake().renames.clear();
    fake().move_flags.clear();
    const std::wstring temp = one + L"\\f.tmp";
    const std::wstring target = *c.target_folder + L"\\f";
    make(temp, FILE_ATTRIBUTE_NORMAL);
    if (c.hold_one) {
      ASSERT_TRUE(detail::hold_folder(one, one_handle));
    }
    if (c.hold_two) {
      ASSERT_TRUE(detail::hold_folder(two, two_handle));
    }
    EXPECT_TRUE(detail::replace_file_with(temp, target)) << GetLastError();
    detail::forget_held_folder(one_handle);
    detail::forget_held_folder(two_handle);
    EXPECT_EQ(GetFileAttributesW(temp.c_str()), INVALID_FILE_ATTRIBUTES) << "the temp file stays";
    EXPECT_NE(GetFileAttributesW(target.c_str()), INVALID_FILE_ATTRIBUTES) << "no file";
    if (c.by_handle) {
      ASSERT_EQ(fake().renames.size(), 1U);
      EXPECT_EQ(fake().renames.front().root, one_handle);
      EXPECT_TRUE(fake().move_flags.empty()) << "moved by path";
    } else {
      EXPECT_TRUE(fake().renames.empty()) << "renamed by handle";
      ASSERT_EQ(fake().move_flags.size(), 1U);
      EXPECT_EQ(fake().move_flags.front(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    DeleteFileW(target.c_str());
  }
  // A temp file that is a link is renamed over nothing: the file is not replaced.
  const std::wstring link = one + L"\\link.tmp";
  make(link, FILE_ATTRIBUTE_NORMAL);
  fake().file_attributes[L"link.tmp"] = FILE_ATTRIBUTE_REPARSE_POINT;
  ASSERT_TRUE(detail::hold_folder(one, one_handle));
  const bool link_replaced = detail::replace_file_with(link, one + L"\\link");
  detail::forget_held_folder(one_handle);
  EXPECT_FALSE(link_replaced) << "a link was renamed over the file";
  EXPECT_EQ(GetFileAttributesW((one + L"\\link").c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(link.c_str());
  // A read-only file is not deleted by its handle: the remove fails, the file stays.
  const std::wstring kept = one + L"\\kept";
  make(kept, FILE_ATTRIBUTE_READONLY);
  const std::wstring gone = one + L"\\gone";
  make(gone, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(detail::hold_folder(one, one_handle));
  const bool kept_removed = detail::remove_file(kept);
  const bool gone_removed = detail::remove_file(gone);
  detail::forget_held_folder(one_handle);
  EXPECT_FALSE(kept_removed) << "a delete that failed is reported as done";
  EXPECT_NE(GetFileAttributesW(kept.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(gone_removed) << GetLastError();
  EXPECT_EQ(GetFileAttributesW(gone.c_str()), INVALID_FILE_ATTRIBUTES);
  SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(kept.c_str());
  detail::file_api().close(one_handle);
  detail::file_api().close(two_handle);
  RemoveDirectoryW(one.c_str());
  RemoveDirectoryW(two.c_str());
}

}  // namespace
