#pragma once

// The security descriptor a protected fallback file is created with, and the accounts it names.
// Internal to the library; Windows builds only.
//
// The file is encrypted with DPAPI in machine scope, which any process on the machine can
// decrypt, so its DACL is what keeps other accounts out. The descriptor is made with the file
// (CreateFileW's SECURITY_ATTRIBUTES), never applied afterwards, so there is no moment at which
// the file is open to more accounts than these. Its DACL is protected (nothing is inherited from
// the folder) and holds full control for SYSTEM and for Administrators, and read
// (FILE_GENERIC_READ) for the one account that loads the file; a file for SYSTEM (a LocalSystem
// service) holds the first two alone, since they already let SYSTEM in.

// clang-format off
#include <windows.h>
// clang-format on

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::security::detail {

// SID strings of the accounts a fallback file's folder may be owned by besides SYSTEM and
// Administrators: NT SERVICE\TrustedInstaller, which owns Windows' own folders.
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// A SID, owned.
class Sid {
 public:
  [[nodiscard]] PSID get() const noexcept { return const_cast<unsigned char*>(bytes_.data()); }
  // "S-1-5-...".
  [[nodiscard]] std::string text() const;
  // "DOMAIN\name (S-1-5-...)" where Windows knows the account, else the SID string alone; for
  // messages.
  [[nodiscard]] std::string described() const;

  // The SID of `account` ("DOMAIN\name" or "name", UTF-8) through LookupAccountNameW. The error
  // names the account and Windows' reason.
  [[nodiscard]] static std::expected<Sid, std::string> of_account(std::string_view account);
  // The SID a string "S-1-..." spells (ConvertStringSidToSidW); SDDL's two-letter aliases are
  // not taken.
  [[nodiscard]] static std::expected<Sid, std::string> of_text(std::string_view text);
  // The service SID of the service `name`, as Windows derives it from the name whether or not
  // the service is installed: S-1-5-80- and the SHA-1 of the upper-cased UTF-16 name, as five
  // little-endian numbers.
  [[nodiscard]] static std::expected<Sid, std::string> of_service(std::string_view name);
  // The account a service or a file's reader is given as (--reader): the names the service
  // manager uses, which LookupAccountNameW does not all know (LocalSystem, .\LocalSystem,
  // NT AUTHORITY\SYSTEM, NT AUTHORITY\LocalService, NT AUTHORITY\NetworkService, any case), a
  // service's own account NT SERVICE\<name>, a SID string, or any name LookupAccountNameW takes.
  [[nodiscard]] static std::expected<Sid, std::string> of_reader(std::string_view name);
  // The user of the process token (TokenUser).
  [[nodiscard]] static std::expected<Sid, std::string> of_process_user();
  // A well-known SID (WinLocalSystemSid, WinBuiltinAdministratorsSid).
  [[nodiscard]] static std::expected<Sid, std::string> well_known(WELL_KNOWN_SID_TYPE type);
  // A copy of the SID at `sid`, which IsValidSid accepts.
  [[nodiscard]] static Sid copy_of(PSID sid);

  [[nodiscard]] bool is(WELL_KNOWN_SID_TYPE type) const noexcept;

  friend bool operator==(const Sid& left, const Sid& right) noexcept {
    return left.bytes_ == right.bytes_;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Whether the process token holds Administrators, enabled (an elevated administrator, SYSTEM).
[[nodiscard]] bool running_as_administrator() noexcept;

// An absolute security descriptor with the fallback file's DACL for `reader`: `reader_access` is
// FILE_GENERIC_READ for the file itself, FILE_ALL_ACCESS for the writers' own files beside it
// (the lock file). The DACL depends on the arguments alone, never on the account that runs the
// process, so that the DACL of every kind of reader and writer can be built and compared from any
// account.
class FileSecurity {
 public:
  [[nodiscard]] static std::expected<FileSecurity, std::string> for_reader(
      const Sid& reader, DWORD reader_access = FILE_GENERIC_READ);
  // The DACL of the writers' own files (the lock file, the temp file) when `writer` writes them:
  // SYSTEM and Administrators, and `writer` with full control unless it is an administrator
  // (`administrator`: its token holds Administrators, enabled), so that the next administrator
  // finds a file that names no one account.
  [[nodiscard]] static std::expected<FileSecurity, std::string> for_writer(const Sid& writer,
                                                                           bool administrator);
  // for_writer for the account that runs the process, owned by Administrators when it is an
  // administrator (owned_by_administrators).
  [[nodiscard]] static std::expected<FileSecurity, std::string> for_writers();

  // Names Administrators as the owner of what is made with this descriptor, rather than the
  // token's default owner: an elevated administrator's is Administrators, but the token's owner
  // can be set to the account itself, and a file owned by one administrator would be refused to
  // the next (file_trust.hpp trusts SYSTEM, Administrators and the account that runs the
  // process). Only an account whose token holds Administrators may name it.
  [[nodiscard]] std::expected<void, std::string> owned_by_administrators();

  FileSecurity(FileSecurity&& other) noexcept;
  FileSecurity(const FileSecurity&) = delete;
  FileSecurity& operator=(const FileSecurity&) = delete;
  FileSecurity& operator=(FileSecurity&&) = delete;
  ~FileSecurity() = default;

  // For CreateFileW; points into this object.
  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

 private:
  FileSecurity() = default;
  void link() noexcept;

  // The ACEs hold copies of the SIDs; the descriptor points to this buffer, which a move keeps.
  std::vector<unsigned char> acl_;
  std::vector<unsigned char> owner_;  // the owner's SID, when one is named
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The reader of a file whose DACL is one FileSecurity writes: its one access-allowed ACE for an
// account other than SYSTEM and Administrators, or SYSTEM where there is none. Every ACE is an
// explicit access-allowed ACE without inheritance flags, and the reader is granted no more than
// FILE_GENERIC_READ, unless it is `running`, the account that writes the file (the writers' own
// files grant it full control). The error says why `descriptor` is not such a DACL (no DACL, a
// deny, inherited or other ACE, more than one reader, a reader that may change the file); a caller
// does not guess a reader from it. The reader's mask is not kept: a new file grants it
// FILE_GENERIC_READ whatever the old one held.
[[nodiscard]] std::expected<Sid, std::string> reader_of(PSECURITY_DESCRIPTOR descriptor,
                                                        const Sid& running);

}  // namespace service::security::detail
