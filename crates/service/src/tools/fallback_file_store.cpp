#include "tools/fallback_file_store.hpp"

#include <utility>

#include "fallback_file/fallback_file.hpp"
#include "text/utf8.hpp"
#include "tools/secret_buffer.hpp"

namespace service::tools {
namespace {

using security::FallbackFile;
using security::SecretStoreError;
using security::SecretStoreErrorKind;
using security::utf8::shown;

SecretStoreError error(SecretStoreErrorKind kind, std::string message) {
  return {.kind = kind, .message = std::move(message)};
}

// The file's entries, or why they cannot be had; a missing file is kind Missing.
std::expected<FallbackFile, SecretStoreError> read_file(FileSealer& sealer,
                                                        const std::string& path) {
  SecretBuffer plain(security::kMaxFallbackFileBytes + 1);
  auto unsealed = sealer.unseal(path, plain);
  if (!unsealed) {
    if (unsealed.error().not_found) {
      return std::unexpected(
          error(SecretStoreErrorKind::Missing, "no fallback file at " + shown(path)));
    }
    return std::unexpected(
        error(SecretStoreErrorKind::BackendUnavailable, std::move(unsealed.error().message)));
  }
  auto parsed = FallbackFile::parse(plain.view(), shown(path));
  if (!parsed) {
    // It decrypted, so it is no fault of the seal: another credential, or a file edited by hand.
    return std::unexpected(error(SecretStoreErrorKind::BackendUnavailable,
                                 shown(path) + " decrypts, but not to a fallback file (" +
                                     std::move(parsed.error()) +
                                     "); give the path of the fallback file"));
  }
  return std::move(*parsed);
}

// A change the file's size limit refuses. It is WriteFailed, not InvalidReference: the reference
// is one the file takes, and what fills the file is mostly the entries already there (a secret
// is at most 4096 bytes of some 870,000), so the remedy is in the file, not in what was typed.
std::string too_full(std::string message) {
  return message.append(
      "; nothing was changed: remove the entries the service no longer needs, or "
      "keep some secrets in another file");
}

}  // namespace

FallbackFileStore::FallbackFileStore(std::string path, FileSealer& sealer,
                                     BeforeReplace before_replace, LockWait lock_wait)
    : path_(std::move(path)),
      sealer_(&sealer),
      before_replace_(std::move(before_replace)),
      lock_wait_(std::move(lock_wait)) {}

FallbackFileStore::FallbackFileStore(std::string path, std::unique_ptr<FileSealer> sealer,
                                     LockWait lock_wait)
    : path_(std::move(path)),
      owned_sealer_(std::move(sealer)),
      sealer_(owned_sealer_.get()),
      lock_wait_(std::move(lock_wait)) {}

std::expected<void, SecretStoreError> FallbackFileStore::check_reference(
    std::string_view reference) const {
  // An empty file takes an entry exactly when the format can hold its reference.
  FallbackFile probe;
  if (auto held = probe.set(reference, {}); !held) {
    return std::unexpected(error(SecretStoreErrorKind::InvalidReference,
                                 "the fallback file cannot hold this reference: " + held.error()));
  }
  return {};
}

std::expected<void, SecretStoreError> FallbackFileStore::prepare_set(std::string_view reference) {
  if (auto accepted = check_reference(reference); !accepted) {
    return accepted;
  }
  // Under the writers' lock, so that the checks see the file and what is beside it as no
  // writer is changing them, and are refused as the change would be when the lock cannot be had.
  // It is let go again before the secret is read: nobody holds it while a person types.
  auto lock = sealer_->lock(path_, lock_wait_);
  if (!lock) {
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed, std::move(lock.error())));
  }
  if (auto ready = sealer_->check_ready(path_); !ready) {
    return std::unexpected(
        error(SecretStoreErrorKind::BackendUnavailable, std::move(ready.error().message)));
  }
  return {};
}

std::expected<FallbackFile, SecretStoreError> FallbackFileStore::loadable() const {
  auto file = read_file(*sealer_, path_);
  if (!file) {
    return file;
  }
  if (auto loads = sealer_->check_loadable(path_); !loads) {
    return std::unexpected(
        error(SecretStoreErrorKind::BackendUnavailable, std::move(loads.error().message)));
  }
  return file;
}

std::expected<std::string, SecretStoreError> FallbackFileStore::get(
    std::string_view reference) const {
  auto file = loadable();
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  const auto secret = file->find(reference);
  if (!secret) {
    return std::unexpected(error(SecretStoreErrorKind::Missing,
                                 "no secret for " + shown(reference) + " in " + shown(path_)));
  }
  return std::string(*secret);
}

std::expected<std::vector<std::string>, SecretStoreError> FallbackFileStore::list() const {
  auto file = read_file(*sealer_, path_);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  // The references are what an operator needs to shrink a file the system would not load.
  if (auto loads = sealer_->check_loadable(path_); !loads && lock_wait_.notice) {
    lock_wait_.notice("warning: " + loads.error().message);
  }
  std::vector<std::string> references;
  references.reserve(file->size());
  for (const auto reference : file->references()) {
    references.emplace_back(reference);
  }
  return references;
}

std::expected<std::size_t, SecretStoreError> FallbackFileStore::load_into(
    security::EncryptedFallbackStore& store) const {
  auto file = loadable();
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  if (auto loaded = file->load_into(store); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return file->size();
}

std::expected<SetOutcome, SecretStoreError> FallbackFileStore::set(std::string_view reference,
                                                                   std::string_view secret) {
  // The reference is judged first, so that all the edit below can refuse is the file's size.
  if (auto accepted = check_reference(reference); !accepted) {
    return std::unexpected(std::move(accepted.error()));
  }
  bool replaced = false;
  auto changed = change(true, [&](FallbackFile& file) -> std::expected<void, SecretStoreError> {
    replaced = file.find(reference).has_value();
    if (auto stored = file.set(reference, secret); !stored) {
      return std::unexpected(error(SecretStoreErrorKind::WriteFailed, too_full(stored.error())));
    }
    return {};
  });
  if (!changed) {
    return std::unexpected(std::move(changed.error()));
  }
  return replaced ? SetOutcome::kReplaced : SetOutcome::kAdded;
}

std::expected<void, SecretStoreError> FallbackFileStore::remove(std::string_view reference) {
  return change(false, [&](FallbackFile& file) -> std::expected<void, SecretStoreError> {
    if (!file.remove(reference)) {
      return std::unexpected(error(SecretStoreErrorKind::Missing,
                                   "no secret for " + shown(reference) + " in " + shown(path_)));
    }
    return {};
  });
}

std::expected<std::size_t, SecretStoreError> FallbackFileStore::reseal() {
  std::size_t entries = 0;
  auto resealed = change(false, [&](FallbackFile& file) -> std::expected<void, SecretStoreError> {
    entries = file.size();
    return {};
  });
  if (!resealed) {
    return std::unexpected(std::move(resealed.error()));
  }
  return entries;
}

std::expected<void, SecretStoreError> FallbackFileStore::change(bool starts_file,
                                                                const std::function<Change>& edit) {
  auto lock = sealer_->lock(path_, lock_wait_);
  if (!lock) {
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed, std::move(lock.error())));
  }
  auto file = read_file(*sealer_, path_);
  if (!file) {
    // Only `set` starts a new file.
    if (file.error().kind != SecretStoreErrorKind::Missing || !starts_file) {
      return std::unexpected(std::move(file.error()));
    }
    file = FallbackFile();
  }
  if (auto edited = edit(*file); !edited) {
    return edited;
  }
  std::string text = file->serialize();
  if (text.size() > security::kMaxFallbackFileBytes) {
    wipe(text);
    return std::unexpected(
        error(SecretStoreErrorKind::WriteFailed,
              too_full("the file would be larger than " +
                       std::to_string(security::kMaxFallbackFileBytes) + " bytes")));
  }
  const std::string temp = temp_path_for(path_);
  auto sealed = sealer_->seal(text, path_, temp);
  if (!sealed) {
    wipe(text);
    sealer_->discard(temp);
    return std::unexpected(
        error(SecretStoreErrorKind::WriteFailed, std::move(sealed.error().message)));
  }
  // What was written must read back, under the file's own name, as the text meant.
  auto verified = sealer_->verify(temp, path_, text);
  wipe(text);
  if (!verified) {
    sealer_->discard(temp);
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed, std::move(verified.error())));
  }
  if (before_replace_) {
    if (auto go_on = before_replace_(temp); !go_on) {
      sealer_->discard(temp);
      return std::unexpected(error(SecretStoreErrorKind::WriteFailed, std::move(go_on.error())));
    }
  }
  if (auto replaced = sealer_->replace(temp, path_); !replaced) {
    return std::unexpected(error(SecretStoreErrorKind::WriteFailed, std::move(replaced.error())));
  }
  return {};
}

FileStoreFactory fallback_file_stores(SealerFactory make_sealer, LockWait lock_wait) {
  return [make_sealer = std::move(make_sealer), lock_wait = std::move(lock_wait)](
             const FileOptions& options) -> std::expected<std::unique_ptr<FileStore>, std::string> {
    auto sealer = make_sealer(options);
    if (!sealer) {
      return std::unexpected(std::move(sealer.error()));
    }
    return std::make_unique<FallbackFileStore>(options.path, std::move(*sealer), lock_wait);
  };
}

}  // namespace service::tools
