#pragma once

// The fallback file as a systemd credential (Linux): `systemd-creds encrypt` seals it with the
// key --with-key= names (systemd's `auto` when none is: the TPM2 chip and the host key where there
// is a chip, the host key alone otherwise), and a unit's LoadCredentialEncrypted= hands the
// service the plain text. The credential's name is the file's name, which systemd-creds checks on
// every decryption. systemd-creds runs as a child, from the path given (fixed when the project is
// configured, never looked up in PATH); the plain text passes only through a pipe to or from it.
//
// This sealer opens the file's folder once, checks it and keeps it open
// (tools/linux/file_checks.hpp): the lock, every read, the temp file, its read back and the rename
// go through that descriptor. It reads the file itself (a regular file of this account's, with one
// name) and hands systemd-creds the sealed bytes on its standard input, so the child never opens a
// path at all.
//
// Limits, measured with systemd 252 and read in systemd's source: systemd-creds encrypts at most
// 1 MiB of plain text, and decrypts a sealed file of at most kSealedLimit bytes (base64, with a
// line end every 79 characters), the same limit LoadCredentialEncrypted= applies. A seal whose
// result would be larger is refused before anything is written, with both sizes. A file already
// larger (written by an earlier version) is still read, its line ends taken out, where that brings
// it under the limit, so that entries can be removed until it fits: a change to such a file may
// write a file still over the limit as long as it is smaller than the one it replaces.
// check_loadable reports such a file.

#include <cstddef>
#include <optional>
#include <string>

#include "tools/file_sealer.hpp"
#include "tools/linux/file_checks.hpp"

namespace service::tools {

// The largest sealed file systemd-creds decrypts: CREDENTIAL_ENCRYPTED_SIZE_MAX, 1 MiB and 128 KiB,
// unchanged in every systemd from 250, where encrypted credentials came, to this day. With 252 a
// file of exactly this size decrypts and one a byte longer is refused: "Data too long for
// encrypted credential (allowed size: 1179648)".
inline constexpr std::size_t kSealedLimit = 1179648;

// The most plain text that fits under kSealedLimit sealed with the host key alone (measured with
// systemd 252 and a one-character name): its header takes 87 bytes and the name's, then base64
// and its line ends. A TPM2 key's header is larger, so it fits less.
inline constexpr std::size_t kMaxHostSealedPlainBytes = 873587;

class SystemdCredsSealer final : public FileSealer {
 public:
  explicit SystemdCredsSealer(std::string program, std::optional<SealKey> key = std::nullopt)
      : program_(std::move(program)), key_(key) {}
  SystemdCredsSealer(const SystemdCredsSealer&) = delete;
  SystemdCredsSealer& operator=(const SystemdCredsSealer&) = delete;
  // Removes a temp file that a seal wrote and nothing replaced or discarded.
  ~SystemdCredsSealer() override;

  [[nodiscard]] std::expected<void, SealError> unseal(std::string_view path,
                                                      SecretBuffer& plain) override;
  // Regular, this account's, decryptable under its name and within the limit; the folder trusted
  // and writable; and the key usable, tried by sealing nothing.
  [[nodiscard]] std::expected<void, SealError> check_ready(std::string_view path) override;
  [[nodiscard]] std::expected<void, SealError> check_loadable(std::string_view path) override;
  [[nodiscard]] std::expected<void, SealError> seal(std::string_view plain, std::string_view path,
                                                    std::string_view temp_path) override;
  // Decrypts the temp file's bytes under the name of `path`, as a unit will.
  [[nodiscard]] std::expected<void, std::string> verify(std::string_view temp_path,
                                                        std::string_view path,
                                                        std::string_view plain) override;
  // Through the folder kept open.
  [[nodiscard]] std::expected<FileLock, std::string> lock(std::string_view path,
                                                          const LockWait& wait) override;
  [[nodiscard]] std::expected<void, std::string> replace(std::string_view temp_path,
                                                         std::string_view path) override;
  void discard(std::string_view temp_path) override;

 private:
  // The folder of `path`, opened and checked the first time, the same descriptor after that.
  [[nodiscard]] std::expected<const CheckedFolder*, std::string> folder_for(std::string_view path);

  // Decrypts `sealed`, the bytes of the file at `path`, under `name` into `plain`.
  [[nodiscard]] std::expected<void, SealError> decrypt(std::string_view sealed,
                                                       std::string_view path, std::string_view name,
                                                       SecretBuffer& plain);

  std::string program_;
  std::optional<SealKey> key_;
  std::optional<CheckedFolder> folder_;
  std::string folder_path_;  // the folder as the paths name it
  // The temp file the last seal wrote: the read back must find that file.
  std::optional<struct stat> written_;
  std::string held_temp_;  // its name while it is there, held for an ending signal to remove
  // The path and size of the last file unseal read although it was over the limit: a seal for
  // that path may write less than that.
  std::string shrinking_path_;
  std::size_t shrinking_from_ = 0;
};

}  // namespace service::tools
