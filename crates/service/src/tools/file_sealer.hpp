#pragma once

// How service-secret keeps the fallback file encrypted on disk: systemd-creds on Linux, DPAPI on
// Windows. The plain text passes only through memory (a pipe to a child, or an API call), never a
// file, argv or the environment.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "fallback_file/fallback_file.hpp"
#include "tools/file_replace.hpp"
#include "tools/secret_buffer.hpp"

namespace service::tools {

struct SealError {         // NOLINT(bugprone-exception-escape): its moves are noexcept
  bool not_found = false;  // the file does not exist (set starts a new one)
  bool too_large = false;  // sealed, the file would be larger than the system loads: the change,
                           // not the file, is at fault
  std::string message;     // names the path, the cause and what to do; never holds plain text
};
static_assert(std::is_nothrow_move_constructible_v<SealError>);

// The key a sealed file is bound to, as systemd-creds's --with-key= names it: `auto` (systemd's
// default: the TPM2 chip and the host key where there is a chip, the host key alone otherwise),
// `host` (/var/lib/systemd/credential.secret), `tpm2`, or both. Linux only; DPAPI has no choice.
enum class SealKey : std::uint8_t { Auto, Host, Tpm2, HostAndTpm2 };

inline constexpr std::array<std::string_view, 4> kSealKeyNames = {"auto", "host", "tpm2",
                                                                  "host+tpm2"};

// The key that `name` names, exactly as --with-key= takes it; nullopt for any other text.
[[nodiscard]] constexpr std::optional<SealKey> parse_seal_key(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSealKeyNames.size(); ++i) {
    if (kSealKeyNames[i] == name) {
      return static_cast<SealKey>(i);
    }
  }
  return std::nullopt;
}

[[nodiscard]] constexpr std::string_view name_of(SealKey key) noexcept {
  return kSealKeyNames[static_cast<std::size_t>(key)];
}

// What the command line says of the fallback file.
struct FileOptions {                  // NOLINT(bugprone-exception-escape): its moves are noexcept
  std::string path;                   // --file PATH, UTF-8
  std::optional<std::string> reader;  // --reader ACCOUNT (Windows): who may read the file
  std::optional<SealKey> key;         // --with-key=KEY (Linux): what a write seals the file with
};
static_assert(std::is_nothrow_move_constructible_v<FileOptions> &&
              std::is_nothrow_move_assignable_v<FileOptions>);

class FileSealer {
 public:
  virtual ~FileSealer() = default;

  // Decrypts the file at `path` into `plain`, which is empty and of capacity
  // security::kMaxFallbackFileBytes + 1 or more. A file that exists but cannot be examined is an
  // error, never not_found.
  [[nodiscard]] virtual std::expected<void, SealError> unseal(std::string_view path,
                                                              SecretBuffer& plain) = 0;

  // Why the file at `path` could not be read and replaced, found before a secret is read for a
  // change: it is not a regular file, cannot be unsealed under its name, its folder cannot be
  // written, the key cannot be read. A file that is not there yet is ready. The default finds
  // nothing, for sealers that have nothing to check ahead.
  [[nodiscard]] virtual std::expected<void, SealError> check_ready(std::string_view /*path*/) {
    return {};
  }

  // Why the system would not load the file at `path` although unseal reads it (too large for
  // systemd, which unseal still reads so that entries can be removed). The default finds nothing.
  [[nodiscard]] virtual std::expected<void, SealError> check_loadable(std::string_view /*path*/) {
    return {};
  }

  // Writes `plain`, encrypted, to `temp_path`: a new file, made with the final file's
  // permissions from the start, flushed to disk. `path` is the file it will replace; on Linux its
  // name is the credential's name. A result the system would not load is refused with too_large
  // before anything is written.
  [[nodiscard]] virtual std::expected<void, SealError> seal(std::string_view plain,
                                                            std::string_view path,
                                                            std::string_view temp_path) = 0;

  // Reads the sealed `temp_path` back as the file at `path` will be read, and fails unless it
  // holds exactly `plain`. The default unseals `temp_path` and compares in constant time, wiping
  // what it unsealed; a sealer that binds the file to its name decrypts under `path`'s name.
  [[nodiscard]] virtual std::expected<void, std::string> verify(std::string_view temp_path,
                                                                std::string_view path,
                                                                std::string_view plain) {
    SecretBuffer read_back(security::kMaxFallbackFileBytes + 1);
    if (auto unsealed = unseal(temp_path, read_back); !unsealed) {
      return std::unexpected("the new file " + std::string(temp_path) +
                             " cannot be read back: " + std::move(unsealed.error().message));
    }
    if (!equal_in_constant_time(read_back.view(), plain)) {
      return std::unexpected("the new file " + std::string(temp_path) + " does not read back as " +
                             "the text meant for " + std::string(path) + "; nothing was replaced");
    }
    return {};
  }

  // The writers' lock of the file at `path`, moving the temp file over it, and removing the temp
  // file of an abandoned change (tools/file_replace.hpp). The defaults take the paths as given; a
  // sealer that keeps the file's folder open does all three through that folder.
  [[nodiscard]] virtual std::expected<FileLock, std::string> lock(std::string_view path,
                                                                  const LockWait& wait) {
    return FileLock::acquire(path, wait);
  }
  [[nodiscard]] virtual std::expected<void, std::string> replace(std::string_view temp_path,
                                                                 std::string_view path) {
    return replace_file(temp_path, path);
  }
  virtual void discard(std::string_view temp_path) { discard_temp_file(temp_path); }

 protected:
  FileSealer() = default;
  FileSealer(const FileSealer&) = default;
  FileSealer& operator=(const FileSealer&) = default;
};

// Makes the platform's sealer for a file; the error says why there is none (an unknown reader).
using SealerFactory =
    std::function<std::expected<std::unique_ptr<FileSealer>, std::string>(const FileOptions&)>;

}  // namespace service::tools
