#include "windows/file_api.hpp"

#include <atomic>

namespace service::security::detail {
namespace {

constexpr FileApi kRealApi{&CreateFileW,
                           &ReadFile,
                           &WriteFile,
                           &FlushFileBuffers,
                           &CloseHandle,
                           &DeleteFileW,
                           &GetFileSizeEx,
                           &GetFileInformationByHandle,
                           &GetFinalPathNameByHandleW,
                           &MoveFileExW,
                           &NtCreateFile,
                           &NtSetInformationFile,
                           &LockFileEx,
                           &UnlockFileEx,
                           &GetSecurityInfo,
                           &CryptProtectData,
                           &CryptUnprotectData,
                           &LocalFree,
                           &GetTickCount64,
                           &Sleep};

std::atomic<const FileApi*> installed{&kRealApi};

}  // namespace

const FileApi& real_file_api() noexcept { return kRealApi; }

const FileApi& file_api() noexcept { return *installed.load(std::memory_order_acquire); }

void install_file_api(const FileApi* api) noexcept {
  installed.store(api != nullptr ? api : &kRealApi, std::memory_order_release);
}

}  // namespace service::security::detail
