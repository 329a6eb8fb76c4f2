#include "administrators_folders.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "windows/file_api.hpp"

namespace service::tests {
namespace {

using security::detail::FileApi;

const FileApi* underneath = nullptr;

std::wstring running_sid() {
  HANDLE token = nullptr;
  std::wstring text;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
    return text;
  }
  unsigned char buffer[512];
  DWORD size = 0;
  LPWSTR sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) != FALSE &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid) != FALSE) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// `real`, a descriptor of a folder when `folder` says so, with the running account read as
// Administrators, and handed out as the table's functions hand theirs out.
DWORD translated(PSECURITY_DESCRIPTOR real, bool folder, SECURITY_INFORMATION what, PSID* owner,
                 PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  PSECURITY_DESCRIPTOR result = real;
  if (folder) {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(real, SDDL_REVISION_1, what, &text,
                                                             nullptr) != FALSE) {
      std::wstring sddl(text);
      LocalFree(text);
      const std::wstring sid = running_sid();
      for (std::size_t at = sddl.find(sid); !sid.empty() && at != std::wstring::npos;
           at = sddl.find(sid, at)) {
        sddl.replace(at, sid.size(), L"BA");
      }
      PSECURITY_DESCRIPTOR translated = nullptr;
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                               &translated, nullptr) != FALSE) {
        LocalFree(real);
        result = translated;
      }
    }
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (owner != nullptr) {
    GetSecurityDescriptorOwner(result, owner, &defaulted);
  }
  if (group != nullptr) {
    GetSecurityDescriptorGroup(result, group, &defaulted);
  }
  if (dacl != nullptr) {
    GetSecurityDescriptorDacl(result, &present, dacl, &defaulted);
  }
  if (sacl != nullptr) {
    GetSecurityDescriptorSacl(result, &present, sacl, &defaulted);
  }
  *descriptor = result;
  return ERROR_SUCCESS;
}

// A folder's descriptor, read by the handle the library opened it with.
DWORD WINAPI handle_security(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION what,
                             PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                             PSECURITY_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  PSECURITY_DESCRIPTOR real = nullptr;
  const DWORD code =
      underneath->security_of_handle(handle, type, what, nullptr, nullptr, nullptr, nullptr, &real);
  if (code != ERROR_SUCCESS) {
    return code;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool folder = GetFileInformationByHandle(handle, &information) != FALSE &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return translated(real, folder, what, owner, group, dacl, sacl, descriptor);
}

}  // namespace

void install_administrators_folders() {
  static FileApi api{};
  if (underneath == nullptr) {
    underneath = &security::detail::file_api();
    api = *underneath;
    api.security_of_handle = &handle_security;
  }
  security::detail::install_file_api(&api);
}

}  // namespace service::tests
