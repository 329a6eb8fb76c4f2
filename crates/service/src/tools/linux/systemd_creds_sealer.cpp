#include "tools/linux/systemd_creds_sealer.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "fallback_file/fallback_file.hpp"
#include "text/utf8.hpp"
#include "tools/file_replace.hpp"
#include "tools/linux/child_process.hpp"
#include "tools/linux/file_checks.hpp"

namespace service::tools {
namespace {

using security::utf8::shown;

// The most a seal may write before it is cut off, and the most of a file read: a megabyte of plain
// text (systemd-creds's own limit) seals to about 1.42 MB with the host key, a little more with a
// TPM2's header, and earlier versions of this command wrote such files.
constexpr std::size_t kMaxSealedBytes = std::size_t{2} << 20U;

// The credential's name: the last part of the path.
std::string_view name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::expected<std::string_view, SealError> credential_name(std::string_view path) {
  const std::string_view name = name_of(path);
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(SealError{.message = shown(path) + " names no file"});
  }
  return name;
}

// What systemd-creds said last: the error it ended on, after any warnings (such as the host
// key's "not located on encrypted media"). Raw, for what is looked for in it; it may repeat a
// name it refused, control characters and all, so a message shows it through shown().
std::string last_line(std::string_view errors) {
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) {
    errors.remove_suffix(1);
  }
  const auto line_end = errors.rfind('\n');
  return std::string(line_end == std::string_view::npos ? errors : errors.substr(line_end + 1));
}

std::string message_of(const ChildFailure& failure) {
  if (failure.missing) {
    return failure.message + " (systemd-creds is not installed there)";
  }
  return failure.message;
}

bool needs_root(std::string_view said) {
  return ::geteuid() != 0 && said.find("Permission denied") != std::string_view::npos;
}

// A seal refused because this account cannot read the host key, saying what to do.
SealError encrypt_needs_root(std::string_view path, std::string_view said) {
  return SealError{.message = "cannot encrypt " + shown(path) +
                              ": run as root; systemd-creds reads this host's credential key "
                              "only as root (systemd-creds: " +
                              shown(said) + ")"};
}

// Why a run of systemd-creds that did not succeed failed, in its own words; empty when it
// succeeded.
std::string ending_of(const ChildRun& run, std::string_view program) {
  if (run.signal != 0) {
    return std::string(program) + " was ended by signal " + std::to_string(run.signal);
  }
  if (run.exit_status == 0) {
    return {};
  }
  std::string why = std::string(program) + " exited with status " + std::to_string(run.exit_status);
  if (auto said = last_line(run.error_output); !said.empty()) {
    why.append(": ").append(shown(said));
  }
  return why;
}

// The size systemd-creds named in "Data too long for encrypted credential (allowed size: N)".
std::optional<std::string> allowed_size_in(std::string_view said) {
  constexpr std::string_view kAllowed = "allowed size: ";
  const auto at = said.find(kAllowed);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  const auto digits = said.substr(at + kAllowed.size());
  const auto end = digits.find_first_not_of("0123456789");
  return std::string(digits.substr(0, end));
}

std::string too_large_to_write(std::size_t size, std::string_view limit) {
  return "the file would be " + std::to_string(size) + " bytes sealed, more than the " +
         std::string(limit) +
         " bytes systemd-creds decrypts, so systemd could not load it; nothing was written. Remove "
         "entries, or keep some secrets in a second file";
}

std::string_view limit_text() {
  static const std::string text = std::to_string(kSealedLimit);
  return text;
}

std::string with_key_argument(SealKey key) { return "--with-key=" + std::string(name_of(key)); }

// The file's sealed bytes as systemd-creds takes them: a file over the limit loses its line ends,
// which may bring it under (false when even that does not).
bool shrink_to_limit(std::string& sealed) {
  if (sealed.size() <= kSealedLimit) {
    return true;
  }
  std::erase(sealed, '\n');
  return sealed.size() <= kSealedLimit;
}

}  // namespace

std::expected<void, SealError> SystemdCredsSealer::decrypt(std::string_view sealed,
                                                           std::string_view path,
                                                           std::string_view name,
                                                           SecretBuffer& plain) {
  const std::string file = shown(path);
  const std::vector<std::string> arguments{
      "decrypt", "--name=" + std::string(name), "--newline=no", "--", "-", "-"};
  auto run = run_child(program_, arguments, sealed, plain);
  if (!run) {
    return std::unexpected(
        SealError{.message = "cannot decrypt " + file + ": " + message_of(run.error())});
  }
  const std::size_t most = plain.capacity() - 1;
  if (run->output_too_long || (run->exit_status == 0 && run->signal == 0 && plain.size() > most)) {
    plain.clear();
    return std::unexpected(SealError{.message = "cannot decrypt " + file + ": it holds more than " +
                                                std::to_string(most) +
                                                " bytes, more than a fallback file may"});
  }
  const std::string ending = ending_of(*run, program_);
  if (ending.empty()) {
    return {};
  }
  plain.clear();
  const std::string said = last_line(run->error_output);
  if (run->signal != 0 || said.empty()) {
    return std::unexpected(SealError{.message = "cannot decrypt " + file + ": " + ending});
  }
  constexpr std::string_view kEmbedded = "Embedded credential name '";
  if (const auto at = said.find(kEmbedded);
      at != std::string::npos && said.find("does not match") != std::string::npos) {
    const auto start = at + kEmbedded.size();
    const std::string sealed_as = said.substr(start, said.find('\'', start) - start);
    const std::string folder = folder_of(path);
    return std::unexpected(
        SealError{.message = file + ": the file was sealed as " + shown(sealed_as) +
                             "; keep that file name (rename it back to " +
                             (folder == "/" ? "" : shown(folder)) + "/" + shown(sealed_as) +
                             "): systemd-creds checks the name on every decryption, and a unit's "
                             "LoadCredentialEncrypted= does too"});
  }
  if (needs_root(said)) {
    return std::unexpected(
        SealError{.message = "cannot decrypt " + file +
                             ": run as root; systemd-creds reads this host's credential key only "
                             "as root (systemd-creds: " +
                             shown(said) + ")"});
  }
  if (auto allowed = allowed_size_in(said); allowed && said.find("too long") != std::string::npos) {
    return std::unexpected(SealError{
        .too_large = true,
        .message = file + " is " + std::to_string(sealed.size()) + " bytes sealed, more than the " +
                   *allowed + " bytes this systemd-creds decrypts (systemd-creds: " + shown(said) +
                   ")"});
  }
  std::string message = file +
                        " is tampered or not sealed for this machine: systemd-creds cannot "
                        "decrypt it (" +
                        shown(said) + ")";
  if (said.find("TPM") != std::string::npos) {
    message.append(
        ". A file sealed with a TPM2 chip is bound to PCR 7, the Secure Boot state: after a "
        "firmware or Secure Boot change it cannot be decrypted here any more");
  }
  message.append("; set its secrets again into a new file, or restore it from a backup");
  return std::unexpected(SealError{.message = std::move(message)});
}

std::expected<const CheckedFolder*, std::string> SystemdCredsSealer::folder_for(
    std::string_view path) {
  const std::string folder = folder_of(path);
  if (!folder_ || folder_path_ != folder) {
    // The temp file is held by the descriptor about to close: it goes first.
    if (folder_ && !held_temp_.empty()) {
      folder_->discard(std::exchange(held_temp_, {}));
    }
    auto opened = CheckedFolder::open(path);
    if (!opened) {
      return std::unexpected(std::move(opened.error()));
    }
    folder_.emplace(std::move(*opened));
    folder_path_ = folder;
    written_.reset();
  }
  return &*folder_;
}

std::expected<void, SealError> SystemdCredsSealer::unseal(std::string_view path,
                                                          SecretBuffer& plain) {
  const auto name = credential_name(path);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto folder = folder_for(path);
  if (!folder) {
    return std::unexpected(SealError{.message = std::move(folder.error())});
  }
  auto opened = (*folder)->open_file(*name);
  if (!opened) {
    return std::unexpected(SealError{.message = std::move(opened.error())});
  }
  const std::optional<OpenedFile>& file = *opened;
  if (!file) {
    return std::unexpected(
        SealError{.not_found = true, .message = "no fallback file at " + shown(path)});
  }
  auto sealed = read_whole(*file, shown(path), kMaxSealedBytes);
  if (!sealed) {
    return std::unexpected(SealError{.message = std::move(sealed.error())});
  }
  const std::size_t size = sealed->size();
  if (!shrink_to_limit(*sealed)) {
    return std::unexpected(SealError{
        .message = shown(path) + " is " + std::to_string(size) + " bytes sealed, more than the " +
                   std::string(limit_text()) +
                   " bytes systemd-creds decrypts: neither systemd nor this command can read "
                   "it. Restore it from a backup made before it grew, or move it away and set "
                   "each secret again into a new file"});
  }
  if (size > kSealedLimit) {
    shrinking_path_ = std::string(path);
    shrinking_from_ = size;
  }
  return decrypt(*sealed, path, *name, plain);
}

std::expected<void, SealError> SystemdCredsSealer::check_loadable(std::string_view path) {
  const auto name = credential_name(path);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto folder = folder_for(path);
  if (!folder) {
    return std::unexpected(SealError{.message = std::move(folder.error())});
  }
  auto opened = (*folder)->open_file(*name);
  if (!opened) {
    return std::unexpected(SealError{.message = std::move(opened.error())});
  }
  const std::optional<OpenedFile>& file = *opened;
  if (file && file->size() > kSealedLimit) {
    return std::unexpected(SealError{
        .message = shown(path) + " is " + std::to_string(file->size()) +
                   " bytes sealed, more than the " + std::string(limit_text()) +
                   " bytes systemd-creds decrypts, so systemd cannot load it. Remove entries "
                   "(service-secret remove REFERENCE --file " +
                   shown(path) +
                   "; list shows them) until it fits: a smaller file is written whole"});
  }
  return {};
}

std::expected<void, SealError> SystemdCredsSealer::check_ready(std::string_view path) {
  const auto name = credential_name(path);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto folder = folder_for(path);
  if (!folder) {
    return std::unexpected(SealError{.message = std::move(folder.error())});
  }
  // The temp path is kept whole while the names cut from it are in use.
  const std::string temp = temp_path_for(path);
  if (auto writable = (*folder)->check_writable(name_in_folder(temp)); !writable) {
    return std::unexpected(SealError{.message = std::move(writable.error())});
  }
  for (const auto spot : {*name, name_in_folder(temp)}) {
    if (auto unmounted = (*folder)->check_not_mounted(spot); !unmounted) {
      return std::unexpected(SealError{.message = std::move(unmounted.error())});
    }
  }
  if (auto loadable = check_loadable(path); !loadable) {
    return loadable;
  }
  {
    SecretBuffer plain(security::kMaxFallbackFileBytes + 1);
    if (auto unsealed = unseal(path, plain); !unsealed && !unsealed.error().not_found) {
      return unsealed;
    }
  }
  // The key as a write will use it: sealing nothing shows whether it can be read (root) and
  // whether --with-key names one this machine has.
  std::vector<std::string> arguments{"encrypt", "--name=" + std::string(*name)};
  if (key_) {
    arguments.push_back(with_key_argument(*key_));
  }
  arguments.insert(arguments.end(), {"-", "-"});
  SecretBuffer sealed(std::size_t{64} << 10U);
  auto run = run_child(program_, arguments, {}, sealed);
  if (!run) {
    return std::unexpected(
        SealError{.message = "cannot encrypt " + shown(path) + ": " + message_of(run.error())});
  }
  if (const std::string ending = ending_of(*run, program_); !ending.empty()) {
    const std::string said = last_line(run->error_output);
    if (needs_root(said)) {
      return std::unexpected(encrypt_needs_root(path, said));
    }
    return std::unexpected(
        SealError{.message = "cannot encrypt " + shown(path) + " with " +
                             (key_ ? with_key_argument(*key_) : std::string("the default key")) +
                             ": " + ending});
  }
  return {};
}

std::expected<void, SealError> SystemdCredsSealer::seal(std::string_view plain,
                                                        std::string_view path,
                                                        std::string_view temp_path) {
  const auto name = credential_name(path);
  if (!name) {
    return std::unexpected(name.error());
  }
  std::vector<std::string> arguments{"encrypt", "--name=" + std::string(*name)};
  if (key_) {
    arguments.push_back(with_key_argument(*key_));
  }
  arguments.insert(arguments.end(), {"-", "-"});
  // Sealed in memory first: its size decides whether it is written at all.
  SecretBuffer sealed(kMaxSealedBytes);
  auto run = run_child(program_, arguments, plain, sealed);
  if (!run) {
    return std::unexpected(
        SealError{.message = "cannot encrypt " + shown(path) + ": " + message_of(run.error())});
  }
  if (run->output_too_long) {
    return std::unexpected(SealError{
        .too_large = true,
        .message = too_large_to_write(kMaxSealedBytes + 1, limit_text()) + " (" + program_ +
                   " wrote more than " + std::to_string(kMaxSealedBytes) + " bytes)"});
  }
  if (const std::string ending = ending_of(*run, program_); !ending.empty()) {
    const std::string said = last_line(run->error_output);
    if (needs_root(said)) {
      return std::unexpected(encrypt_needs_root(path, said));
    }
    return std::unexpected(SealError{.message = "cannot encrypt " + shown(path) + ": " + ending});
  }
  // A file already over the limit may shrink towards it, one removed entry at a time.
  const bool shrinks = path == shrinking_path_ && sealed.size() < shrinking_from_;
  if (sealed.size() > kSealedLimit && !shrinks) {
    return std::unexpected(
        SealError{.too_large = true, .message = too_large_to_write(sealed.size(), limit_text())});
  }
  if (folder_of(temp_path) != folder_of(path)) {
    return std::unexpected(SealError{.message = "cannot write " + shown(temp_path) +
                                                ": the temp file must be beside " + shown(path)});
  }
  auto folder = folder_for(path);
  if (!folder) {
    return std::unexpected(SealError{.message = std::move(folder.error())});
  }
  auto written = (*folder)->write_temp(name_in_folder(temp_path), sealed.view());
  if (!written) {
    return std::unexpected(SealError{.message = std::move(written.error())});
  }
  written_ = *written;
  held_temp_ = std::string(name_in_folder(temp_path));
  return {};
}

std::expected<void, std::string> SystemdCredsSealer::verify(std::string_view temp_path,
                                                            std::string_view path,
                                                            std::string_view plain) {
  const std::string temp = shown(temp_path);
  const auto name = credential_name(path);
  if (!name) {
    return std::unexpected(name.error().message);
  }
  auto folder = folder_for(path);
  if (!folder || folder_of(temp_path) != folder_of(path)) {
    return std::unexpected(
        "the new file " + temp + " cannot be read back: " +
        (folder ? std::string("it is not beside ") + shown(path) : std::move(folder.error())));
  }
  auto opened = (*folder)->open_file(name_in_folder(temp_path));
  if (!opened) {
    return std::unexpected("the new file " + temp +
                           " cannot be read back: " + std::move(opened.error()));
  }
  const std::optional<OpenedFile>& file = *opened;
  if (!file) {
    return std::unexpected("the new file " + temp + " cannot be read back: it is gone");
  }
  if (written_ &&
      (file->status().st_dev != written_->st_dev || file->status().st_ino != written_->st_ino)) {
    return std::unexpected("the new file " + temp +
                           " is not the file this command wrote; nothing was replaced");
  }
  auto sealed = read_whole(*file, temp, kMaxSealedBytes);
  if (!sealed) {
    return std::unexpected("the new file " + temp +
                           " cannot be read back: " + std::move(sealed.error()));
  }
  if (!shrink_to_limit(*sealed)) {
    return std::unexpected("the new file " + temp + " is larger than systemd-creds decrypts; " +
                           "nothing was replaced");
  }
  // One byte of room past the text meant, so that a longer text shows as longer.
  SecretBuffer read_back(plain.size() + 2);
  if (auto decrypted = decrypt(*sealed, temp_path, *name, read_back); !decrypted) {
    return std::unexpected("the new file " + temp + " does not decrypt as " + shown(path) +
                           " would: " + std::move(decrypted.error().message) +
                           "; nothing was replaced");
  }
  if (!equal_in_constant_time(read_back.view(), plain)) {
    return std::unexpected("the new file " + temp + " decrypts to another text than the one " +
                           "meant for " + shown(path) + "; nothing was replaced");
  }
  return {};
}

std::expected<FileLock, std::string> SystemdCredsSealer::lock(std::string_view path,
                                                              const LockWait& wait) {
  auto folder = folder_for(path);
  if (!folder) {
    return std::unexpected(std::move(folder.error()));
  }
  if (auto changeable = (*folder)->check_changeable(); !changeable) {
    return std::unexpected(std::move(changeable.error()));
  }
  auto held = FileLock::acquire_folder((*folder)->fd(), (*folder)->shown(), wait);
  if (held) {
    (*folder)->remove_old_lock_file(name_in_folder(path));
  }
  return held;
}

std::expected<void, std::string> SystemdCredsSealer::replace(std::string_view temp_path,
                                                             std::string_view path) {
  auto folder = folder_for(path);
  if (!folder || folder_of(temp_path) != folder_of(path)) {
    discard(temp_path);
    return std::unexpected(
        "cannot replace " + shown(path) + ": " +
        (folder ? std::string("the temp file is not beside it") : std::move(folder.error())));
  }
  held_temp_.clear();
  return (*folder)->replace(name_in_folder(temp_path), name_in_folder(path));
}

void SystemdCredsSealer::discard(std::string_view temp_path) {
  // Only the folder already open: nothing is looked up again to remove a temp file.
  if (folder_ && folder_path_ == folder_of(temp_path)) {
    folder_->discard(name_in_folder(temp_path));
    if (held_temp_ == name_in_folder(temp_path)) {
      held_temp_.clear();
    }
  }
}

SystemdCredsSealer::~SystemdCredsSealer() {
  if (folder_ && !held_temp_.empty()) {
    folder_->discard(held_temp_);
  }
}

}  // namespace service::tools
