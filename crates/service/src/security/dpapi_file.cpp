#include "security/dpapi_file.hpp"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "security/windows_text.hpp"

namespace service::security::detail {
namespace {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// CreateFileW's result, owned; empty when it failed.
UniqueHandle owned(HANDLE handle) noexcept {
  return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Bytes that held DPAPI's input or output, wiped when they go.
class WipedBytes {
 public:
  explicit WipedBytes(std::size_t size) : bytes_(size) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { SecureZeroMemory(bytes_.data(), bytes_.size()); }
  [[nodiscard]] unsigned char* data() noexcept { return bytes_.data(); }

 private:
  std::vector<unsigned char> bytes_;
};

// DPAPI's output, wiped and freed with this object.
struct LocalBlob {
  DATA_BLOB blob{};
  LocalBlob() = default;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

std::unexpected<ProtectedFileError> failure(std::string_view path, std::string_view what,
                                            DWORD code = GetLastError()) {
  std::string message = "protected fallback file ";
  message.append(path).append(": ").append(what).append(": ").append(windows_error_text(code));
  return std::unexpected(ProtectedFileError{code, std::move(message)});
}

std::unexpected<ProtectedFileError> refusal(std::string_view path, std::string_view what) {
  std::string message = "protected fallback file ";
  message.append(path).append(": ").append(what);
  return std::unexpected(ProtectedFileError{ERROR_SUCCESS, std::move(message)});
}

std::expected<std::wstring, ProtectedFileError> wide_path(std::string_view path) {
  std::optional<std::wstring> wide = wide_name(path);
  if (!wide || wide->empty()) {
    return refusal(path, "the path is empty or not valid text");
  }
  return std::move(*wide);
}

// ReadFile and WriteFile take at most a DWORD per call.
DWORD chunk(std::size_t left) noexcept {
  constexpr std::size_t kMaxChunk = std::numeric_limits<DWORD>::max();
  return static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
}

}  // namespace

UnprotectedText::UnprotectedText(UnprotectedText&& other) noexcept
    : blob_(std::exchange(other.blob_, DATA_BLOB{})) {}

UnprotectedText::~UnprotectedText() {
  if (blob_.pbData != nullptr) {
    SecureZeroMemory(blob_.pbData, blob_.cbData);
    LocalFree(blob_.pbData);
  }
}

std::string_view UnprotectedText::view() const noexcept {
  return {reinterpret_cast<const char*>(blob_.pbData), blob_.cbData};
}

std::expected<UnprotectedText, ProtectedFileError> read_protected_file(std::string_view path) {
  const auto wide = wide_path(path);
  if (!wide) {
    return std::unexpected(wide.error());
  }
  const UniqueHandle file = owned(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
  if (!file) {
    return failure(path, "cannot be opened");
  }
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) == FALSE) {
    return failure(path, "its size cannot be read");
  }
  if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > kMaxProtectedFileBytes) {
    return refusal(path, "larger than " + std::to_string(kMaxProtectedFileBytes) +
                             " bytes, more than a fallback file encrypts to");
  }
  const auto expected_size = static_cast<std::size_t>(size.QuadPart);
  // One byte more than the size, to see a file that grew since.
  WipedBytes bytes(expected_size + 1);
  std::size_t read = 0;
  while (read <= expected_size) {
    DWORD got = 0;
    if (ReadFile(file.get(), bytes.data() + read, chunk(expected_size + 1 - read), &got, nullptr) ==
        FALSE) {
      return failure(path, "cannot be read");
    }
    if (got == 0) {
      break;
    }
    read += got;
  }
  if (read != expected_size) {
    return refusal(path, "changed while it was read");
  }
  DATA_BLOB in{static_cast<DWORD>(read), bytes.data()};
  DATA_BLOB out{};
  if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                         &out) == FALSE) {
    return failure(path, "cannot be decrypted (CryptUnprotectData)");
  }
  UnprotectedText plain(out);
  if (plain.view().size() > kMaxFallbackFileBytes) {
    return refusal(path, "decrypts to more than " + std::to_string(kMaxFallbackFileBytes) +
                             " bytes");
  }
  return plain;
}

std::expected<void, ProtectedFileError> write_protected_file(std::string_view path,
                                                             std::string_view plain,
                                                             FileSecurity& security) {
  if (plain.size() > kMaxFallbackFileBytes) {
    return refusal(path, "more than " + std::to_string(kMaxFallbackFileBytes) +
                             " bytes of plain text");
  }
  const auto wide = wide_path(path);
  if (!wide) {
    return std::unexpected(wide.error());
  }
  // DPAPI reads its input through a non-const pointer but does not write it.
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  if (CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                       CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.blob) == FALSE) {
    return failure(path, "cannot be encrypted (CryptProtectData)");
  }
  UniqueHandle file = owned(CreateFileW(wide->c_str(), GENERIC_WRITE, 0, security.attributes(),
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return failure(path, "cannot be created");
  }
  std::size_t written = 0;
  bool whole = true;
  while (whole && written < out.blob.cbData) {
    DWORD put = 0;
    whole = WriteFile(file.get(), out.blob.pbData + written, chunk(out.blob.cbData - written), &put,
                      nullptr) != FALSE;
    written += put;
  }
  if (!whole || FlushFileBuffers(file.get()) == FALSE) {
    const DWORD code = GetLastError();
    file.reset();
    DeleteFileW(wide->c_str());
    return failure(path, whole ? "cannot be flushed" : "cannot be written", code);
  }
  if (CloseHandle(file.release()) == FALSE) {
    const DWORD code = GetLastError();
    DeleteFileW(wide->c_str());
    return failure(path, "cannot be closed", code);
  }
  return {};
}

}  // namespace service::security::detail
