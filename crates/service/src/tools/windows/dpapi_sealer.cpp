#include "tools/windows/dpapi_sealer.hpp"

#include <cstring>
#include <memory>
#include <utility>

#include "tools/file_replace.hpp"
#include "tools/secret_buffer.hpp"
#include "windows/dpapi_file.hpp"
#include "windows/file_trust.hpp"

namespace service::tools {
namespace {

using security::detail::FileSecurity;
using security::detail::Sid;

// Decrypts the temp file just written and compares it with `plain`.
std::expected<void, std::string> verify(std::string_view temp_path, std::string_view path,
                                        std::string_view plain) {
  const std::string refusal = "temp file " + std::string(temp_path) + ": ";
  const std::string nothing_replaced = "; " + std::string(path) + " was not replaced";
  auto sealed = security::detail::read_protected_file(temp_path);
  if (!sealed) {
    return std::unexpected(refusal + "read back after it was written: " + sealed.error().message +
                           nothing_replaced);
  }
  if (!equal_in_constant_time(sealed->view(), plain)) {
    return std::unexpected(refusal + "decrypts to another text than the one written" +
                           nothing_replaced);
  }
  return {};
}

}  // namespace

std::expected<DpapiSealer, std::string> DpapiSealer::for_reader(
    std::optional<std::string_view> reader, ExistingReader existing) {
  if (!reader) {
    return DpapiSealer(std::nullopt, std::move(existing));
  }
  auto sid = Sid::of_reader(*reader);
  if (!sid) {
    return std::unexpected(std::move(sid.error()));
  }
  return DpapiSealer(std::move(*sid), std::move(existing));
}

std::expected<Sid, std::string> DpapiSealer::reader_for(std::string_view path) const {
  // The file there is vouched for even when --reader names the next reader: its entries are kept.
  auto existing = existing_(path);
  if (!existing) {
    return std::unexpected(std::move(existing.error()));
  }
  if (named_) {
    return *named_;
  }
  if (*existing) {
    return std::move(**existing);
  }
  return Sid::of_process_user();
}

std::expected<void, SealError> DpapiSealer::unseal(std::string_view path, SecretBuffer& plain) {
  auto text = security::detail::read_protected_file(path);
  if (!text) {
    const DWORD code = text.error().code;
    return std::unexpected(SealError{.not_found = code == ERROR_FILE_NOT_FOUND,
                                     .message = std::move(text.error().message)});
  }
  const std::string_view view = text->view();
  if (view.size() > plain.capacity() - plain.size()) {
    return std::unexpected(SealError{.message = "protected fallback file " + std::string(path) +
                                                ": too large to read"});
  }
  std::memcpy(plain.data() + plain.size(), view.data(), view.size());
  plain.resize(plain.size() + view.size());
  return {};
}

std::expected<void, SealError> DpapiSealer::check_ready(std::string_view path) {
  const auto refused = [](std::string message) {
    return std::unexpected(SealError{.message = std::move(message)});
  };
  if (auto folders = security::detail::check_folders_of(path); !folders) {
    return refused(std::move(folders.error()));
  }
  if (auto writable = security::detail::check_folder_writable(path); !writable) {
    return refused(std::move(writable.error()));
  }
  auto existing = existing_(path);
  if (!existing) {
    return refused(std::move(existing.error()));
  }
  if (*existing) {
    if (auto text = security::detail::read_protected_file(path); !text) {
      return refused(std::move(text.error().message));
    }
  }
  const std::string lock_path = security::detail::known_name_of(path) + ".lock";
  if (auto lock = security::detail::check_writers_file_at("lock file", lock_path); !lock) {
    return refused(std::move(lock.error()));
  }
  if (auto temp = security::detail::check_writers_file_at("temp file", temp_path_for(path));
      !temp) {
    return refused(std::move(temp.error()));
  }
  return {};
}

std::expected<void, SealError> DpapiSealer::seal(std::string_view plain, std::string_view path,
                                                 std::string_view temp_path) {
  const auto refused = [](std::string message) {
    return std::unexpected(SealError{.message = std::move(message)});
  };
  auto reader = reader_for(path);
  if (!reader) {
    return refused(std::move(reader.error()));
  }
  auto security = FileSecurity::for_reader(*reader);
  if (!security) {
    return refused(std::move(security.error()));
  }
  // Owned by Administrators, not by the one who ran the command, so that the next administrator
  // finds a file it trusts whatever its token's default owner.
  if (security::detail::running_as_administrator()) {
    if (auto owned = security->owned_by_administrators(); !owned) {
      return refused(std::move(owned.error()));
    }
  }
  // A temp file there is one an interrupted writer left (the caller holds the lock), unless
  // another account made it, which is refused and left where it is.
  if (auto temp = security::detail::check_writers_file_at("temp file", temp_path); !temp) {
    return refused(std::move(temp.error()));
  }
  discard_temp_file(temp_path);
  auto written = security::detail::write_protected_file(temp_path, plain, *security);
  if (!written) {
    return refused(std::move(written.error().message));
  }
  if (auto verified = verify(temp_path, path, plain); !verified) {
    discard_temp_file(temp_path);
    return refused(std::move(verified.error()));
  }
  return {};
}

std::expected<void, std::string> DpapiSealer::verify(std::string_view temp_path,
                                                     std::string_view path,
                                                     std::string_view plain) {
  // The function of this file's, which the member's own name hides here.
  return tools::verify(temp_path, path, plain);
}

SealerFactory dpapi_sealers() {
  return [](const FileOptions& options) -> std::expected<std::unique_ptr<FileSealer>, std::string> {
    auto sealer = DpapiSealer::for_reader(options.reader);
    if (!sealer) {
      return std::unexpected(std::move(sealer.error()));
    }
    return std::make_unique<DpapiSealer>(std::move(*sealer));
  };
}

}  // namespace service::tools
