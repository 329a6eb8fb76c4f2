#include "windows/dpapi_file.hpp"

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "windows/file_api.hpp"
#include "windows/folder_files.hpp"
#include "windows/text.hpp"

namespace service::security::detail {
namespace {

// A handle from the file API, closed through the same table; empty when CreateFileW failed.
class ApiHandle {
 public:
  ApiHandle(const FileApi& api, HANDLE handle) noexcept
      : api_(api), handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ApiHandle(const ApiHandle&) = delete;
  ApiHandle& operator=(const ApiHandle&) = delete;
  ~ApiHandle() { reset(); }
  [[nodiscard]] HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // Closes the handle; false with the last error set when CloseHandle failed.
  bool close() noexcept { return api_.close(std::exchange(handle_, nullptr)) != FALSE; }
  void reset() noexcept {
    if (handle_ != nullptr) {
      api_.close(std::exchange(handle_, nullptr));
    }
  }

 private:
  const FileApi& api_;
  HANDLE handle_;
};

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

// DPAPI's output, wiped and freed with this object through the table that made it.
struct LocalBlob {
  explicit LocalBlob(const FileApi& table) noexcept : api(table) {}
  DATA_BLOB blob{};
  const FileApi& api;
  LocalBlob(const LocalBlob&) = delete;
  LocalBlob& operator=(const LocalBlob&) = delete;
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      api.release(blob.pbData);
    }
  }
};

constexpr std::string_view kWhat = "protected fallback file";

std::unexpected<ProtectedFileError> failure(std::string_view path, std::string_view problem,
                                            DWORD code = GetLastError()) {
  return std::unexpected(file_error(kWhat, path, problem, code));
}

std::unexpected<ProtectedFileError> refusal(std::string_view path, std::string_view problem) {
  std::string message(kWhat);
  message.append(" ").append(utf8::shown(path)).append(": ").append(problem);
  return std::unexpected(ProtectedFileError{ERROR_SUCCESS, std::move(message)});
}

// ReadFile and WriteFile take at most a DWORD per call.
DWORD chunk(std::size_t left) noexcept {
  constexpr std::size_t kMaxChunk = std::numeric_limits<DWORD>::max();
  return static_cast<DWORD>(left < kMaxChunk ? left : kMaxChunk);
}

}  // namespace

ProtectedFileError file_error(std::string_view what, std::string_view path,
                              std::string_view problem, DWORD code) {
  std::string message(what);
  message.append(" ").append(utf8::shown(path)).append(": ").append(problem).append(": ");
  return {code, message.append(windows_error_text(code))};
}

std::expected<std::wstring, ProtectedFileError> wide_path(std::string_view what,
                                                          std::string_view path) {
  std::optional<std::wstring> wide = wide_name(path);
  if (!wide || wide->empty()) {
    std::string message(what);
    message.append(" ").append(utf8::shown(path)).append(": the path is empty or not valid text");
    return std::unexpected(ProtectedFileError{ERROR_SUCCESS, std::move(message)});
  }
  return std::move(*wide);
}

UnprotectedText::UnprotectedText(UnprotectedText&& other) noexcept
    : blob_(std::exchange(other.blob_, DATA_BLOB{})), api_(other.api_) {}

UnprotectedText::~UnprotectedText() {
  if (blob_.pbData != nullptr) {
    SecureZeroMemory(blob_.pbData, blob_.cbData);
    api_->release(blob_.pbData);
  }
}

std::string_view UnprotectedText::view() const noexcept {
  return {reinterpret_cast<const char*>(blob_.pbData), blob_.cbData};
}

std::expected<UnprotectedText, ProtectedFileError> read_protected_file(std::string_view path) {
  const auto wide = wide_path(kWhat, path);
  if (!wide) {
    return std::unexpected(wide.error());
  }
  const FileApi& api = file_api();
  const ApiHandle file(api, open_file(*wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL));
  if (!file) {
    return failure(path, "cannot be opened");
  }
  // Another name of the file would keep what a remove or a replace takes out of this one.
  BY_HANDLE_FILE_INFORMATION information{};
  if (api.information(file.get(), &information) == FALSE) {
    return failure(path, "what it is cannot be read");
  }
  if (information.nNumberOfLinks > 1) {
    return refusal(path, "it has " + std::to_string(information.nNumberOfLinks) +
                             " names (hard links), and what a change removes would stay readable "
                             "under the others: find them with fsutil hardlink list and delete "
                             "all but this one");
  }
  LARGE_INTEGER size{};
  if (api.size(file.get(), &size) == FALSE) {
    return failure(path, "its size cannot be read");
  }
  if (size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > kMaxProtectedFileBytes) {
    return refusal(path, "larger than " + std::to_string(kMaxProtectedFileBytes) +
                             " bytes, more than a fallback file encrypts to");
  }
  const auto expected_size = static_cast<std::size_t>(size.QuadPart);
  // One byte more than the size, to see a file that grew since.
  WipedBytes bytes(expected_size + 1);
  std::size_t read = 0;
  while (read <= expected_size) {
    DWORD got = 0;
    if (api.read(file.get(), bytes.data() + read, chunk(expected_size + 1 - read), &got, nullptr) ==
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
  if (api.unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out) ==
      FALSE) {
    return failure(path,
                   "cannot be decrypted (CryptUnprotectData): it was changed, or it was not "
                   "encrypted on this machine");
  }
  UnprotectedText plain(out, api);
  if (plain.view().size() > kMaxFallbackFileBytes) {
    return refusal(path,
                   "decrypts to more than " + std::to_string(kMaxFallbackFileBytes) + " bytes");
  }
  return plain;
}

std::expected<void, ProtectedFileError> write_protected_file(std::string_view path,
                                                             std::string_view plain,
                                                             FileSecurity& security) {
  if (plain.size() > kMaxFallbackFileBytes) {
    return refusal(path,
                   "more than " + std::to_string(kMaxFallbackFileBytes) + " bytes of plain text");
  }
  // DPAPI reads its input through a non-const pointer but does not write it.
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  const FileApi& api = file_api();
  LocalBlob out(api);
  // Machine scope: see dpapi_file.hpp. UI_FORBIDDEN: a service has no desktop to prompt on.
  if (api.protect(&in, nullptr, nullptr, nullptr, nullptr,
                  CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out.blob) == FALSE) {
    return failure(path, "cannot be encrypted (CryptProtectData)");
  }
  const std::string_view blob(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return write_new_file(kWhat, path, blob, security);
}

std::expected<void, ProtectedFileError> write_new_file(std::string_view what, std::string_view path,
                                                       std::string_view bytes,
                                                       FileSecurity& security) {
  const auto wide = wide_path(what, path);
  if (!wide) {
    return std::unexpected(wide.error());
  }
  const FileApi& api = file_api();
  ApiHandle file(api, open_file(*wide, GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL));
  if (!file) {
    return std::unexpected(file_error(what, path, "cannot be created", GetLastError()));
  }
  std::size_t written = 0;
  bool whole = true;
  while (whole && written < bytes.size()) {
    DWORD put = 0;
    whole = api.write(file.get(), bytes.data() + written, chunk(bytes.size() - written), &put,
                      nullptr) != FALSE;
    // A call that reports success and writes nothing would never end.
    if (whole && put == 0) {
      whole = false;
      SetLastError(ERROR_WRITE_FAULT);
    }
    written += put;
  }
  const char* problem = nullptr;
  if (!whole) {
    problem = "cannot be written";
  } else if (api.flush(file.get()) == FALSE) {
    problem = "cannot be flushed";
  } else if (!file.close()) {
    problem = "cannot be closed";
  }
  if (problem != nullptr) {
    const DWORD code = GetLastError();
    file.reset();
    // What was written of it is not a file anyone should read.
    static_cast<void>(remove_file(*wide));
    return std::unexpected(file_error(what, path, problem, code));
  }
  return {};
}

}  // namespace service::security::detail
