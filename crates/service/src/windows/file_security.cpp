#include "windows/file_security.hpp"

// clang-format off
#include <windows.h>
#include <sddl.h>
#include <wincrypt.h>
// clang-format on

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "windows/text.hpp"

namespace service::security::detail {
namespace {

std::string account_error(std::string_view account, std::string_view what, DWORD code) {
  std::string message = "account ";
  message.append(account).append(": ").append(what).append(": ");
  return message.append(windows_error_text(code));
}

// `text` upper-cased as Windows compares account names (the invariant locale's mapping).
std::optional<std::wstring> upper(std::wstring_view text) {
  std::wstring result(text.size(), L'\0');
  const int length = static_cast<int>(text.size());
  if (length == 0) {
    return result;
  }
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), length, result.data(),
                    length, nullptr, nullptr, 0) != length) {
    return std::nullopt;
  }
  return result;
}

bool same_name(std::wstring_view left, std::wstring_view right) {
  return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// The SHA-1 of `bytes`, through the base provider that every Windows has.
std::expected<std::array<unsigned char, 20>, DWORD> sha1(std::span<const unsigned char> bytes) {
  HCRYPTPROV provider = 0;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ==
      FALSE) {
    return std::unexpected(GetLastError());
  }
  HCRYPTHASH hash = 0;
  std::array<unsigned char, 20> digest{};
  DWORD size = static_cast<DWORD>(digest.size());
  const bool done =
      CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) != FALSE &&
      CryptHashData(hash, bytes.data(), static_cast<DWORD>(bytes.size()), 0) != FALSE &&
      CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &size, 0) != FALSE && size == 20;
  const DWORD code = GetLastError();
  if (hash != 0) {
    CryptDestroyHash(hash);
  }
  CryptReleaseContext(provider, 0);
  if (!done) {
    return std::unexpected(code != ERROR_SUCCESS ? code : static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  return digest;
}

}  // namespace

std::string Sid::text() const {
  LPWSTR wide = nullptr;
  if (ConvertSidToStringSidW(get(), &wide) == FALSE) {
    return "(unprintable sid)";
  }
  // A SID string is ASCII.
  std::string result;
  for (const wchar_t* at = wide; *at != L'\0'; ++at) {
    result += static_cast<char>(*at);
  }
  LocalFree(wide);
  return result;
}

std::string Sid::described() const {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, get(), name, &name_size, domain, &domain_size, &use) == FALSE) {
    return text();
  }
  std::wstring account = domain_size != 0 ? std::wstring(domain) + L"\\" : std::wstring();
  account += name;
  const std::optional<std::string> narrow = narrow_name(account);
  return narrow ? *narrow + " (" + text() + ")" : text();
}

Sid Sid::copy_of(PSID sid) {
  Sid result;
  const auto* first = static_cast<const unsigned char*>(sid);
  result.bytes_.assign(first, first + GetLengthSid(sid));
  return result;
}

bool Sid::is(WELL_KNOWN_SID_TYPE type) const noexcept {
  return !bytes_.empty() && IsWellKnownSid(get(), type) != FALSE;
}

std::expected<Sid, std::string> Sid::of_account(std::string_view account) {
  const std::optional<std::wstring> name = wide_name(account);
  if (!name || name->empty()) {
    return std::unexpected("account name is empty or not valid text");
  }
  Sid result;
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // The first call only measures, and fails with ERROR_INSUFFICIENT_BUFFER when the name exists.
  LookupAccountNameW(nullptr, name->c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  DWORD code = GetLastError();
  if (code == ERROR_INSUFFICIENT_BUFFER && sid_size != 0) {
    result.bytes_.resize(sid_size);
    std::wstring domain(domain_size, L'\0');
    if (LookupAccountNameW(nullptr, name->c_str(), result.get(), &sid_size, domain.data(),
                           &domain_size, &use) != FALSE) {
      return result;
    }
    code = GetLastError();
  }
  if (code == ERROR_NONE_MAPPED) {
    return std::unexpected(account_error(account, "no such account", code));
  }
  return std::unexpected(account_error(account, "cannot be looked up", code));
}

std::expected<Sid, std::string> Sid::of_text(std::string_view text) {
  const std::string refused = "account " + std::string(text) + ": not a SID string (S-1-5-...)";
  // ConvertStringSidToSidW also takes SDDL's aliases ("BA", "SY"), which are not SID strings.
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") {
    return std::unexpected(refused);
  }
  // It is lenient with the numbers too (Wine's reads "S-1-5--18" as the sub-authority 2^32 - 18),
  // so each part after "S-1-" is checked here: decimal digits that fit, the authority in 48 bits
  // and each sub-authority in 32, and no more sub-authorities than a SID holds.
  std::size_t parts = 0;
  for (std::string_view rest = text.substr(4);;) {
    const std::string_view part = rest.substr(0, rest.find('-'));
    const std::uint64_t limit = parts == 0 ? 0xFFFF'FFFF'FFFFULL : 0xFFFF'FFFFULL;
    std::uint64_t value = 0;
    if (part.empty() || part.size() > 15 || parts > SID_MAX_SUB_AUTHORITIES) {
      return std::unexpected(refused);
    }
    for (const char digit : part) {
      if (digit < '0' || digit > '9') {
        return std::unexpected(refused);
      }
      value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (value > limit) {
      return std::unexpected(refused);
    }
    ++parts;
    if (part.size() == rest.size()) {
      break;
    }
    rest.remove_prefix(part.size() + 1);
  }
  const std::optional<std::wstring> wide = wide_name(text);
  PSID sid = nullptr;
  if (!wide || ConvertStringSidToSidW(wide->c_str(), &sid) == FALSE) {
    return std::unexpected(refused);
  }
  Sid result = copy_of(sid);
  LocalFree(sid);
  return result;
}

std::expected<Sid, std::string> Sid::of_service(std::string_view name) {
  const std::string what = "NT SERVICE\\" + std::string(name);
  const std::optional<std::wstring> wide = wide_name(name);
  if (!wide || wide->empty() || wide->find_first_of(L"\\/") != std::wstring::npos) {
    return std::unexpected("account " + what + ": the service name is empty or not valid");
  }
  const std::optional<std::wstring> upper_name = upper(*wide);
  if (!upper_name) {
    return std::unexpected(account_error(what, "its name cannot be upper-cased", GetLastError()));
  }
  const auto digest = sha1({reinterpret_cast<const unsigned char*>(upper_name->data()),
                            upper_name->size() * sizeof(wchar_t)});
  if (!digest) {
    return std::unexpected(account_error(what, "its SID cannot be derived", digest.error()));
  }
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  std::array<DWORD, 5> parts{};
  for (std::size_t part = 0; part < parts.size(); ++part) {
    for (std::size_t byte = 4; byte != 0; --byte) {
      parts[part] = (parts[part] << 8U) | (*digest)[part * 4 + byte - 1];
    }
  }
  PSID sid = nullptr;
  if (AllocateAndInitializeSid(&nt, 6, SECURITY_SERVICE_ID_BASE_RID, parts[0], parts[1], parts[2],
                               parts[3], parts[4], 0, 0, &sid) == FALSE) {
    return std::unexpected(account_error(what, "its SID cannot be made", GetLastError()));
  }
  Sid result = copy_of(sid);
  FreeSid(sid);
  return result;
}

std::expected<Sid, std::string> Sid::of_reader(std::string_view name) {
  const std::optional<std::wstring> wide = wide_name(name);
  if (!wide || wide->empty()) {
    return std::unexpected("account name is empty or not valid text");
  }
  // The service manager's names for the built-in service accounts, in any language of Windows.
  struct Alias {
    std::wstring_view name;
    WELL_KNOWN_SID_TYPE sid;
  };
  constexpr Alias kAliases[] = {
      {L"LocalSystem", WinLocalSystemSid},
      {L".\\LocalSystem", WinLocalSystemSid},
      {L"NT AUTHORITY\\SYSTEM", WinLocalSystemSid},
      {L"NT AUTHORITY\\LocalService", WinLocalServiceSid},
      {L"NT AUTHORITY\\LOCAL SERVICE", WinLocalServiceSid},
      {L"NT AUTHORITY\\NetworkService", WinNetworkServiceSid},
      {L"NT AUTHORITY\\NETWORK SERVICE", WinNetworkServiceSid},
  };
  for (const Alias& alias : kAliases) {
    if (same_name(*wide, alias.name)) {
      return well_known(alias.sid);
    }
  }
  if (name.starts_with("S-") || name.starts_with("s-")) {
    return of_text(name);
  }
  auto looked_up = of_account(name);
  constexpr std::wstring_view kService = L"NT SERVICE\\";
  if (!looked_up && wide->size() > kService.size() &&
      same_name(std::wstring_view(*wide).substr(0, kService.size()), kService)) {
    // Windows knows a service's account only once the service is installed; its SID is the
    // name's all the same.
    return of_service(name.substr(name.find('\\') + 1));
  }
  if (!looked_up) {
    return std::unexpected(std::move(looked_up.error()) +
                           "; name an account as DOMAIN\\name, a service's own account as "
                           "NT SERVICE\\name, or give its SID (S-1-5-...)");
  }
  return looked_up;
}

std::expected<Sid, std::string> Sid::of_process_user() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == FALSE) {
    return std::unexpected("the process token cannot be opened: " +
                           windows_error_text(GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  const bool read =
      size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != FALSE;
  const DWORD code = GetLastError();
  CloseHandle(token);
  if (!read) {
    return std::unexpected("the process token's user cannot be read: " + windows_error_text(code));
  }
  const TOKEN_USER* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  return copy_of(user->User.Sid);
}

std::expected<Sid, std::string> Sid::well_known(WELL_KNOWN_SID_TYPE type) {
  Sid result;
  DWORD size = SECURITY_MAX_SID_SIZE;
  result.bytes_.resize(size);
  if (CreateWellKnownSid(type, nullptr, result.get(), &size) == FALSE) {
    return std::unexpected("a well-known sid cannot be made: " +
                           windows_error_text(GetLastError()));
  }
  result.bytes_.resize(size);
  return result;
}

bool running_as_administrator() noexcept {
  auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
  BOOL member = FALSE;
  return administrators && CheckTokenMembership(nullptr, administrators->get(), &member) != FALSE &&
         member != FALSE;
}

std::expected<FileSecurity, std::string> FileSecurity::for_reader(const Sid& reader,
                                                                  DWORD reader_access) {
  auto system = Sid::well_known(WinLocalSystemSid);
  auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
  if (!system || !administrators) {
    return std::unexpected(system ? administrators.error() : system.error());
  }
  struct Grant {
    const Sid* sid;
    DWORD mask;
  };
  std::vector<Grant> grants = {{&*system, FILE_ALL_ACCESS}, {&*administrators, FILE_ALL_ACCESS}};
  // SYSTEM and Administrators have full control already; a third ACE for them would be one
  // reader_of cannot tell from a foreign DACL.
  if (!(reader == *system) && !(reader == *administrators)) {
    grants.push_back({&reader, reader_access});
  }
  DWORD acl_size = sizeof(ACL);
  for (const Grant& grant : grants) {
    acl_size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                GetLengthSid(grant.sid->get());
  }
  FileSecurity result;
  result.acl_.resize(acl_size);
  auto* acl = reinterpret_cast<PACL>(result.acl_.data());
  const auto failed = [](std::string_view step) {
    return std::unexpected("the file's security descriptor cannot be made: " + std::string(step) +
                           ": " + windows_error_text(GetLastError()));
  };
  if (InitializeAcl(acl, acl_size, ACL_REVISION) == FALSE) {
    return failed("InitializeAcl");
  }
  for (const Grant& grant : grants) {
    if (AddAccessAllowedAceEx(acl, ACL_REVISION, 0, grant.mask, grant.sid->get()) == FALSE) {
      return failed("AddAccessAllowedAceEx");
    }
  }
  if (InitializeSecurityDescriptor(&result.descriptor_, SECURITY_DESCRIPTOR_REVISION) == FALSE ||
      SetSecurityDescriptorDacl(&result.descriptor_, TRUE, acl, FALSE) == FALSE ||
      SetSecurityDescriptorControl(&result.descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ==
          FALSE) {
    return failed("the descriptor");
  }
  result.link();
  return result;
}

std::expected<FileSecurity, std::string> FileSecurity::for_writer(const Sid& writer,
                                                                  bool administrator) {
  if (administrator) {
    // Administrators already hold full control: the ACE for them stands for every one of them.
    auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
    if (!administrators) {
      return std::unexpected(std::move(administrators.error()));
    }
    return for_reader(*administrators, FILE_ALL_ACCESS);
  }
  return for_reader(writer, FILE_ALL_ACCESS);
}

std::expected<FileSecurity, std::string> FileSecurity::for_writers() {
  auto writer = Sid::of_process_user();
  if (!writer) {
    return std::unexpected(std::move(writer.error()));
  }
  const bool administrator = running_as_administrator();
  auto security = for_writer(*writer, administrator);
  if (security && administrator) {
    if (auto owned = security->owned_by_administrators(); !owned) {
      return std::unexpected(std::move(owned.error()));
    }
  }
  return security;
}

std::expected<void, std::string> FileSecurity::owned_by_administrators() {
  auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
  if (!administrators) {
    return std::unexpected(std::move(administrators.error()));
  }
  const auto* first = static_cast<const unsigned char*>(administrators->get());
  owner_.assign(first, first + GetLengthSid(administrators->get()));
  if (SetSecurityDescriptorOwner(&descriptor_, owner_.data(), FALSE) == FALSE) {
    return std::unexpected("the file's security descriptor cannot name its owner: " +
                           windows_error_text(GetLastError()));
  }
  return {};
}

FileSecurity::FileSecurity(FileSecurity&& other) noexcept
    : acl_(std::move(other.acl_)), owner_(std::move(other.owner_)), descriptor_(other.descriptor_) {
  // The moved buffers keep their addresses; the descriptor's pointers to them stay right.
  link();
}

void FileSecurity::link() noexcept {
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

std::expected<Sid, std::string> reader_of(PSECURITY_DESCRIPTOR descriptor, const Sid& running) {
  constexpr std::string_view kBesides = " besides SYSTEM and Administrators";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) == FALSE) {
    return std::unexpected("its DACL cannot be read: " + windows_error_text(GetLastError()));
  }
  if (present == FALSE || dacl == nullptr) {
    return std::unexpected(std::string("it has no DACL, which lets every account in"));
  }
  auto system = Sid::well_known(WinLocalSystemSid);
  auto administrators = Sid::well_known(WinBuiltinAdministratorsSid);
  if (!system || !administrators) {
    return std::unexpected(system ? administrators.error() : system.error());
  }
  if (dacl->AceCount == 0) {
    return std::unexpected(std::string("its DACL is empty, which lets no account in"));
  }
  std::optional<Sid> reader;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (GetAce(dacl, index, &entry) == FALSE) {
      return std::unexpected("its DACL cannot be read: " + windows_error_text(GetLastError()));
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return std::unexpected("its DACL holds an ACE other than access-allowed (type " +
                             std::to_string(header->AceType) + ")");
    }
    // Every ACE of a DACL made here is explicit: an inherited one came from elsewhere.
    if ((header->AceFlags & INHERITED_ACE) != 0) {
      return std::unexpected(std::string("its DACL holds an inherited ACE"));
    }
    if (header->AceFlags != 0) {
      return std::unexpected("its DACL holds an ACE with inheritance flags (" +
                             std::to_string(header->AceFlags) + ")");
    }
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    Sid sid = Sid::copy_of(const_cast<DWORD*>(&ace->SidStart));
    if (sid == *system || sid == *administrators) {
      continue;
    }
    if (reader) {
      std::string problem = "its DACL lets more than one account in";
      problem.append(kBesides).append(" (").append(reader->text()).append(", ");
      return std::unexpected(problem.append(sid.text()).append(")"));
    }
    // A reader that may change the file could have changed its entries. The account that writes
    // the file is trusted with it, as its owner is.
    ACCESS_MASK mask = ace->Mask;
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                            FILE_ALL_ACCESS};
    MapGenericMask(&mask, &mapping);
    if ((mask & ~static_cast<ACCESS_MASK>(FILE_GENERIC_READ)) != 0 && !(sid == running)) {
      return std::unexpected("its DACL lets " + sid.described() +
                             " change it, not only read it (access mask " + hex_text(mask) + ")");
    }
    reader = std::move(sid);
  }
  // SYSTEM and Administrators alone: the file of a LocalSystem service, as for_reader writes it.
  return reader ? std::move(*reader) : std::move(*system);
}

}  // namespace service::security::detail
