// Which folders and files service-secret trusts with a fallback file, decided from descriptors
// built from SDDL (Wine keeps none of its own): the folder's owner and every ACE that applies to
// it, the folders above it, a file's owner, the folders of a path, and AccessCheck for adding a
// file.

#include "windows/file_trust.hpp"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protected_file_fixture.hpp"
#include "windows/file_security.hpp"
#include "windows/text.hpp"

namespace {

using service::security::detail::check_folder;
using service::security::detail::check_folder_above;
using service::security::detail::check_may_add_file;
using service::security::detail::folders_of;
using service::security::detail::Sid;
using service::security::detail::trusted_reader;
using service::tests::descriptor_of;
using service::tests::running_sid_text;

// A user other than the one that runs the tests.
const std::wstring kOther = L"S-1-5-21-1004336348-1177238915-682003330-1001";
const std::wstring kInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::wstring kAdministratorsOnly = L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct FolderRow {
  const char* name;
  std::wstring sddl;
  std::string_view error;  // empty: trusted; else what the message holds after "folder F: "
};

void expect_rows(const std::vector<FolderRow>& rows, bool above) {
  constexpr std::string_view kFolder = "C:\\ProgramData\\my-app";
  for (const FolderRow& row : rows) {
    SCOPED_TRACE(row.name);
    const auto descriptor = descriptor_of(row.sddl);
    ASSERT_NE(descriptor, nullptr);
    const auto checked = above ? check_folder_above(kFolder, descriptor.get())
                               : check_folder(kFolder, descriptor.get());
    if (row.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    const std::string start =
        "folder " + std::string(kFolder) + (above ? ", above the fallback file's folder: " : ": ");
    EXPECT_EQ(checked.error().rfind(start + std::string(row.error), 0), 0U) << checked.error();
  }
}

// The folder itself: only SYSTEM, Administrators and TrustedInstaller may own it or change what
// is in it; inherit-only ACEs and denies do not count, and what only reads or sets attributes is
// harmless.
TEST(FolderTrust, OnlyAdministratorsMayChangeTheFolder) {
  const std::wstring user = running_sid_text();
  const std::vector<FolderRow> rows = {
      {"owned by Administrators, SYSTEM and Administrators alone", L"O:BAD:P" + kAdministratorsOnly,
       ""},
      {"owned by SYSTEM", L"O:SYD:P" + kAdministratorsOnly, ""},
      {"owned by TrustedInstaller, users read",
       L"O:" + kInstaller + L"D:P" + kAdministratorsOnly + L"(A;OICI;0x1200a9;;;BU)", ""},
      {"TrustedInstaller may change it too",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;OICI;FA;;;" + kInstaller + L")", ""},
      {"users may set extended attributes",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;;0x00100010;;;BU)", ""},
      // Enough for FSCTL_SET_REPARSE_POINT: an empty folder becomes a junction.
      {"users may set attributes", L"O:BAD:P" + kAdministratorsOnly + L"(A;;0x00100110;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) write its attributes (enough to make it a "
       "junction)"},
      {"CREATOR OWNER, inherit-only", L"O:BAD:P" + kAdministratorsOnly + L"(A;OICIIO;GA;;;CO)", ""},
      {"users' write, inherit-only", L"O:BAD:P" + kAdministratorsOnly + L"(A;CIIO;0x116;;;BU)", ""},
      {"a deny for users", L"O:BAD:P(D;;FA;;;BU)" + kAdministratorsOnly, ""},
      {"owned by the running account (every folder under Wine)",
       L"O:" + user + L"D:P" + kAdministratorsOnly, "its owner is "},
      {"owned by Users", L"O:BUD:P" + kAdministratorsOnly, "its owner is BUILTIN\\Users"},
      {"owned by another user", L"O:" + kOther + L"D:P" + kAdministratorsOnly,
       "its owner is S-1-5-21-1004336348-1177238915-682003330-1001, not SYSTEM, Administrators "
       "or TrustedInstaller"},
      {"no DACL", L"O:BAD:NO_ACCESS_CONTROL", "it has no DACL, which lets every account change it"},
      // C:\ProgramData itself: users may add files and folders.
      {"C:\\ProgramData",
       L"O:SYD:P" + kAdministratorsOnly +
           L"(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x100116;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) add files, add folders, write its attributes "
       "(enough to make it a junction); keep the fallback file in a folder that only "
       "administrators can change, made as docs/operating-windows.md "
       "shows: icacls \"C:\\ProgramData\\my-app\" /inheritance:r /grant:r "
       "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F, then icacls \"C:\\ProgramData\\my-app\" "
       "/setowner *S-1-5-32-544"},
      // A folder an administrator made there, inheriting ProgramData's ACEs.
      {"made by an administrator under C:\\ProgramData",
       L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
       L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x100116;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) add files, add folders"},
      // A folder a user made there, taken over by an administrator: the inherited CREATOR OWNER
      // ACE names the user who made it.
      {"made by a user, owner changed",
       L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;ID;FA;;;" + kOther +
           L")(A;OICIIOID;GA;;;CO)",
       "its DACL lets S-1-5-21-1004336348-1177238915-682003330-1001 add files, add folders, "
       "delete or rename what is in it, delete or rename it, change its DACL, change its owner"},
      // One that applies to the folder itself, whatever it grants.
      {"an effective CREATOR OWNER ACE", L"O:BAD:P" + kAdministratorsOnly + L"(A;;FA;;;CO)",
       "its DACL holds an entry for CREATOR OWNER that applies to the folder itself"},
      {"an effective CREATOR OWNER ACE that only reads",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;;FR;;;CO)",
       "its DACL holds an entry for CREATOR OWNER that applies to the folder itself"},
      {"an inheritable CREATOR OWNER ACE that applies to the folder too",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;OICI;0x1200a9;;;CO)",
       "its DACL holds an entry for CREATOR OWNER that applies to the folder itself"},
      {"an effective CREATOR GROUP ACE that only reads",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;;FR;;;CG)",
       "its DACL holds an entry for CREATOR GROUP that applies to the folder itself"},
      {"CREATOR GROUP, inherit-only", L"O:BAD:P" + kAdministratorsOnly + L"(A;OICIIO;FR;;;CG)", ""},
      {"Everyone, full control (a folder of mode 0777 under Wine)",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;OICI;FA;;;WD)", "its DACL lets Everyone"},
      {"the running account, full control",
       L"O:BAD:P" + kAdministratorsOnly + L"(A;;FA;;;" + user + L")", "its DACL lets "},
      {"users, generic write", L"O:BAD:P" + kAdministratorsOnly + L"(A;;GW;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) add files, add folders"},
      {"users, generic all", L"O:BAD:P" + kAdministratorsOnly + L"(A;;GA;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) add files, add folders, delete or rename "
       "what is in it, delete or rename it, change its DACL, change its owner"},
  };
  expect_rows(rows, false);
}

// Each right that changes the folder, alone, for another account.
TEST(FolderTrust, EachRightThatChangesTheFolderIsRefused) {
  struct Right {
    const wchar_t* mask;
    std::string_view text;
  };
  const Right rights[] = {
      {L"0x2", "add files"},
      {L"0x4", "add folders"},
      {L"0x40", "delete or rename what is in it"},
      {L"0x10000", "delete or rename it"},
      {L"0x40000", "change its DACL"},
      {L"0x80000", "change its owner"},
      {L"0x100", "write its attributes (enough to make it a junction)"},
  };
  for (const Right& right : rights) {
    SCOPED_TRACE(std::string(right.text));
    const auto descriptor = descriptor_of(L"O:BAD:P" + kAdministratorsOnly + L"(A;;" + right.mask +
                                          L";;;" + kOther + L")");
    const auto checked = check_folder("F", descriptor.get());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().rfind("folder F: its DACL lets S-1-5-21-1004336348-1177238915-"
                                    "682003330-1001 " +
                                        std::string(right.text) + ";",
                                    0),
              0U)
        << checked.error();
  }
}

// A folder above: others may add files and folders there (C:\ and C:\ProgramData let users),
// but not delete or rename what it holds, nor take it over.
TEST(FolderTrust, FoldersAboveMayNotMoveTheFolder) {
  const std::vector<FolderRow> rows = {
      {"C:\\",
       L"O:" + kInstaller +
           L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)"
           L"(A;;LC;;;AU)",
       ""},
      {"C:\\ProgramData",
       L"O:SYD:P" + kAdministratorsOnly +
           L"(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x100116;;;BU)",
       ""},
      {"a user's own folder (C:\\Users\\name)",
       L"O:SYD:P" + kAdministratorsOnly + L"(A;OICI;FA;;;" + kOther + L")",
       "its DACL lets S-1-5-21-1004336348-1177238915-682003330-1001 delete or rename what is in "
       "it, delete or rename it, change its DACL, change its owner; another account could move "
       "the file's folder away"},
      {"users may delete what is in it", L"O:SYD:P" + kAdministratorsOnly + L"(A;;0x40;;;BU)",
       "its DACL lets BUILTIN\\Users (S-1-5-32-545) delete or rename what is in it;"},
      {"owned by a user", L"O:" + kOther + L"D:P" + kAdministratorsOnly, "its owner is "},
      {"no DACL", L"O:SYD:NO_ACCESS_CONTROL", "it has no DACL"},
  };
  expect_rows(rows, true);
}

// A file's owner: SYSTEM, Administrators or the running account, whatever its DACL says.
TEST(FileTrust, TheFileIsOwnedByAnAdministratorOrTheWriter) {
  const std::wstring user = running_sid_text();
  const auto running = Sid::of_process_user();
  ASSERT_TRUE(running.has_value()) << running.error();
  const std::wstring dacl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
  struct Row {
    const char* name;
    std::wstring owner;
    bool trusted;
  };
  const Row rows[] = {
      {"SYSTEM", L"SY", true},
      {"Administrators", L"BA", true},
      {"the running account", user, true},
      {"Users", L"BU", false},
      {"another user (a planted file)", kOther, false},
      {"Everyone", L"WD", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto descriptor = descriptor_of(L"O:" + row.owner + dacl);
    const auto reader = trusted_reader(descriptor.get(), *running);
    EXPECT_EQ(reader.has_value(), row.trusted) << (reader ? reader->text() : reader.error());
    if (reader) {
      EXPECT_EQ(reader->text(), "S-1-5-32-545");
    } else {
      EXPECT_EQ(reader.error().rfind("its owner is ", 0), 0U) << reader.error();
      EXPECT_NE(reader.error().find(", not SYSTEM, Administrators or the account that runs "
                                    "service-secret ("),
                std::string::npos)
          << reader.error();
    }
  }
  // A trusted owner does not make a foreign DACL one service-secret wrote.
  const auto planted = descriptor_of(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;" + kOther + L")");
  const auto reader = trusted_reader(planted.get(), *running);
  ASSERT_FALSE(reader.has_value()) << reader->text();
  EXPECT_EQ(reader.error().rfind("its DACL lets ", 0), 0U) << reader.error();
  const auto no_owner = descriptor_of(dacl);
  EXPECT_EQ(trusted_reader(no_owner.get(), *running).error(), "it has no owner");
}

// One ACE, laid out by hand: AddAce takes any type, where Wine 8's SDDL reads only some (no
// callback ACEs, and no object ACE's GUIDs: "Invalid string UUID").
struct RawAce {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  std::wstring sid;        // SID string
  DWORD object_flags = 0;  // object types: which GUIDs follow the flags
  // The ACE is cut short by this many bytes of its SID (the header's size says so too).
  WORD cut = 0;
  // A SID that claims more sub-authorities than its ACE holds.
  bool sid_overruns = false;
};

std::vector<BYTE> ace_bytes(const RawAce& row) {
  // S-1-5 (NT Authority) with no sub-authorities: its head alone. No SID string stands for it.
  const std::vector<BYTE> head_alone = {SID_REVISION, 0, 0, 0, 0, 0, 0, 5};
  PSID sid = row.sid.empty() ? const_cast<BYTE*>(head_alone.data()) : nullptr;
  if (sid == nullptr && ConvertStringSidToSidW(row.sid.c_str(), &sid) == FALSE) {
    ADD_FAILURE() << "not a SID string";
    return {};
  }
  const auto* sid_bytes = static_cast<const BYTE*>(sid);
  std::vector<BYTE> sid_copy(sid_bytes, sid_bytes + GetLengthSid(sid));
  if (!row.sid.empty()) {
    LocalFree(sid);
  }
  if (row.sid_overruns) {
    sid_copy[1] = static_cast<BYTE>(sid_copy[1] + 3);
  }
  const bool object = row.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                      row.type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                      row.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                      row.type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
  const bool callback = row.type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
                        row.type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                        row.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
                        row.type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
  std::vector<BYTE> bytes(sizeof(ACE_HEADER));
  const auto append = [&](const void* data, std::size_t size) {
    const auto* from = static_cast<const BYTE*>(data);
    bytes.insert(bytes.end(), from, from + size);
  };
  append(&row.mask, sizeof(row.mask));
  if (object) {
    append(&row.object_flags, sizeof(row.object_flags));
    // GUIDs whose bytes, read as a SID, would name no one trusted.
    const GUID guid{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10}};
    if ((row.object_flags & ACE_OBJECT_TYPE_PRESENT) != 0) {
      append(&guid, sizeof(guid));
    }
    if ((row.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) {
      append(&guid, sizeof(guid));
    }
  }
  append(sid_copy.data(), sid_copy.size() - row.cut);
  if (callback) {
    // A conditional expression's signature ("artx") and padding, as a callback ACE's data.
    append("artx\0\0\0\0", 8);
  }
  while (bytes.size() % sizeof(DWORD) != 0) {
    bytes.push_back(0);
  }
  auto* header = reinterpret_cast<ACE_HEADER*>(bytes.data());
  header->AceType = row.type;
  header->AceFlags = row.flags;
  header->AceSize = static_cast<WORD>(bytes.size());
  return bytes;
}

// A folder owned by Administrators whose DACL gives SYSTEM and Administrators full control, then
// holds `ace`.
service::tests::Descriptor descriptor_with(const RawAce& ace) {
  const std::vector<BYTE> raw = ace_bytes(ace);
  const auto base = descriptor_of(L"O:BAD:P" + kAdministratorsOnly);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL base_dacl = nullptr;
  PSID owner = nullptr;
  if (raw.empty() || base == nullptr ||
      GetSecurityDescriptorDacl(base.get(), &present, &base_dacl, &defaulted) == FALSE ||
      GetSecurityDescriptorOwner(base.get(), &owner, &defaulted) == FALSE) {
    ADD_FAILURE() << "the base descriptor cannot be read";
    return nullptr;
  }
  std::vector<BYTE> acl_bytes(base_dacl->AclSize + raw.size());
  auto* acl = reinterpret_cast<PACL>(acl_bytes.data());
  bool added = InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION_DS) != FALSE;
  for (DWORD index = 0; added && index < base_dacl->AceCount; ++index) {
    void* entry = nullptr;
    added = GetAce(base_dacl, index, &entry) != FALSE &&
            AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry,
                   static_cast<const ACE_HEADER*>(entry)->AceSize) != FALSE;
  }
  if (!added || AddAce(acl, ACL_REVISION_DS, MAXDWORD, const_cast<BYTE*>(raw.data()),
                       static_cast<DWORD>(raw.size())) == FALSE) {
    ADD_FAILURE() << "the ACE cannot be added: "
                  << service::security::detail::windows_error_text(GetLastError());
    return nullptr;
  }
  SECURITY_DESCRIPTOR absolute{};
  InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorOwner(&absolute, owner, FALSE);
  SetSecurityDescriptorDacl(&absolute, TRUE, acl, FALSE);
  DWORD size = 0;
  MakeSelfRelativeSD(&absolute, nullptr, &size);
  service::tests::Descriptor relative(LocalAlloc(LMEM_FIXED, size));
  if (relative == nullptr || MakeSelfRelativeSD(&absolute, relative.get(), &size) == FALSE) {
    ADD_FAILURE() << "the descriptor cannot be made";
    return nullptr;
  }
  return relative;
}

// Every type of ACE that grants counts, wherever its SID sits (after the GUIDs an object ACE
// holds): one for another account that lets it change the folder is refused, the same for
// Administrators is not. Denies take away only; a type the check does not read, or an ACE too
// short for its SID, is refused.
TEST(FolderTrust, EveryTypeOfAceThatGrantsCounts) {
  constexpr std::string_view kOtherLets =
      "its DACL lets S-1-5-21-1004336348-1177238915-682003330-1001 ";
  const DWORD both = ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT;
  struct Row {
    const char* name;
    BYTE type;
    DWORD object_flags;
  };
  const Row granting[] = {
      {"allowed", ACCESS_ALLOWED_ACE_TYPE, 0},
      {"allowed, callback (conditional)", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0},
      {"allowed, object, no GUIDs", ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0},
      {"allowed, object, its type", ACCESS_ALLOWED_OBJECT_ACE_TYPE, ACE_OBJECT_TYPE_PRESENT},
      {"allowed, object, the inherited type", ACCESS_ALLOWED_OBJECT_ACE_TYPE,
       ACE_INHERITED_OBJECT_TYPE_PRESENT},
      {"allowed, object, both types", ACCESS_ALLOWED_OBJECT_ACE_TYPE, both},
      {"allowed, callback object, no GUIDs", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0},
      {"allowed, callback object, both types", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, both},
  };
  for (const Row& row : granting) {
    for (const bool above : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (above ? ", a folder above" : ", the folder"));
      // A right each check forbids: adding files to the folder, deleting what a folder above
      // holds.
      const ACCESS_MASK mask = above ? FILE_DELETE_CHILD : FILE_ADD_FILE;
      const auto foreign = descriptor_with({row.type, 0, mask, kOther, row.object_flags});
      ASSERT_NE(foreign, nullptr);
      const auto refused =
          above ? check_folder_above("F", foreign.get()) : check_folder("F", foreign.get());
      ASSERT_FALSE(refused.has_value());
      const std::string start =
          std::string(above ? "folder F, above the fallback file's folder: " : "folder F: ") +
          std::string(kOtherLets) + (above ? "delete or rename what is in it;" : "add files;");
      EXPECT_EQ(refused.error().rfind(start, 0), 0U) << refused.error();

      const auto trusted = descriptor_with({row.type, 0, FILE_ALL_ACCESS, L"BA", row.object_flags});
      ASSERT_NE(trusted, nullptr);
      const auto kept =
          above ? check_folder_above("F", trusted.get()) : check_folder("F", trusted.get());
      EXPECT_TRUE(kept.has_value()) << kept.error();
      // Inherit-only, it grants nothing on the folder itself.
      const auto inherit_only =
          descriptor_with({row.type, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
                           FILE_ALL_ACCESS, kOther, row.object_flags});
      ASSERT_NE(inherit_only, nullptr);
      const auto passed = above ? check_folder_above("F", inherit_only.get())
                                : check_folder("F", inherit_only.get());
      EXPECT_TRUE(passed.has_value()) << passed.error();
    }
  }
  const Row denying[] = {
      {"denied", ACCESS_DENIED_ACE_TYPE, 0},
      {"denied, callback", ACCESS_DENIED_CALLBACK_ACE_TYPE, 0},
      {"denied, object", ACCESS_DENIED_OBJECT_ACE_TYPE, both},
      {"denied, callback object", ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE, both},
  };
  for (const Row& row : denying) {
    SCOPED_TRACE(row.name);
    const auto descriptor =
        descriptor_with({row.type, 0, FILE_ALL_ACCESS, kOther, row.object_flags});
    ASSERT_NE(descriptor, nullptr);
    const auto checked = check_folder("F", descriptor.get());
    EXPECT_TRUE(checked.has_value()) << checked.error();
  }
  // A SID of no sub-authorities is its head alone, and an ACE that ends with it holds it whole.
  {
    SCOPED_TRACE("a SID of no sub-authorities, ending its ACE");
    const auto descriptor = descriptor_with({ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ADD_FILE, L""});
    ASSERT_NE(descriptor, nullptr);
    const auto checked = check_folder("F", descriptor.get());
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().rfind("folder F: its DACL lets ", 0), 0U) << checked.error();
    EXPECT_NE(checked.error().find("S-1-5) add files;"), std::string::npos) << checked.error();
  }
  struct Unread {
    const char* name;
    RawAce ace;
    std::string_view type;
  };
  const Unread unread[] = {
      {"a compound ACE", {ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, FILE_ALL_ACCESS, L"BA"}, "4"},
      {"an audit ACE in the DACL", {SYSTEM_AUDIT_ACE_TYPE, 0, FILE_ALL_ACCESS, L"BA"}, "2"},
      {"a mandatory label in the DACL",
       {SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0, FILE_ALL_ACCESS, L"LW"},
       "17"},
      {"an allowed ACE cut short in its SID",
       {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, L"BA", 0, 8},
       "0"},
      {"an allowed ACE whose SID runs past it",
       {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, L"BA", 0, 0, true},
       "0"},
      {"an object ACE whose SID runs past it",
       {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_ALL_ACCESS, L"BA", both, 0, true},
       "5"},
  };
  for (const Unread& row : unread) {
    for (const bool above : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (above ? ", a folder above" : ", the folder"));
      const auto descriptor = descriptor_with(row.ace);
      ASSERT_NE(descriptor, nullptr);
      const auto checked =
          above ? check_folder_above("F", descriptor.get()) : check_folder("F", descriptor.get());
      ASSERT_FALSE(checked.has_value());
      EXPECT_NE(checked.error().find(": its DACL holds an ACE of a type this check does not read "
                                     "(type " +
                                     std::string(row.type) + "), or one too short for its SID"),
                std::string::npos)
          << checked.error();
    }
  }
}

TEST(FolderTrust, FoldersOfAPathRunUpToItsRoot) {
  struct Row {
    std::wstring path;
    std::vector<std::wstring> folders;
  };
  const Row rows[] = {
      {L"C:\\ProgramData\\my-app\\fallback.bin",
       {L"C:\\ProgramData\\my-app", L"C:\\ProgramData", L"C:\\"}},
      {L"C:\\fallback.bin", {L"C:\\"}},
      {L"z:\\a\\b", {L"z:\\a", L"z:\\"}},
      {L"\\\\server\\share\\app\\fallback.bin",
       {L"\\\\server\\share\\app", L"\\\\server\\share\\"}},
      {L"\\\\server\\share\\fallback.bin", {L"\\\\server\\share\\"}},
      {L"\\\\?\\C:\\app\\fallback.bin", {L"\\\\?\\C:\\app", L"\\\\?\\C:\\"}},
      {L"\\\\?\\UNC\\server\\share\\app\\f",
       {L"\\\\?\\UNC\\server\\share\\app", L"\\\\?\\UNC\\server\\share\\"}},
      {L"\\\\.\\pipe\\name", {}},
      {L"\\\\server", {}},
      {L"relative\\file", {}},
      {L"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(service::security::detail::narrow_name(row.path).value_or("?"));
    EXPECT_EQ(folders_of(row.path), row.folders);
  }
}

// Who may add a file, as AccessCheck says for the running account's token.
TEST(FolderTrust, AccessCheckTellsWhetherTheRunningAccountMayAddAFile) {
  const std::wstring user = running_sid_text();
  HANDLE process_token = nullptr;
  ASSERT_NE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process_token),
            FALSE);
  HANDLE token = nullptr;
  ASSERT_NE(DuplicateToken(process_token, SecurityIdentification, &token), FALSE);
  CloseHandle(process_token);
  struct Row {
    const char* name;
    std::wstring sddl;
    bool allowed;
  };
  const Row rows[] = {
      {"full control", L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;" + user + L")", true},
      {"add file alone", L"O:BAG:BAD:P(A;;0x2;;;" + user + L")", true},
      {"SYSTEM alone", L"O:BAG:BAD:P(A;;FA;;;SY)", false},
      {"read and list", L"O:BAG:BAD:P(A;;0x1200a9;;;" + user + L")", false},
      {"denied", L"O:BAG:BAD:P(D;;0x2;;;" + user + L")(A;;FA;;;" + user + L")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto descriptor = descriptor_of(row.sddl);
    const auto checked = check_may_add_file("F", descriptor.get(), token);
    EXPECT_EQ(checked.has_value(), row.allowed) << (checked ? "" : checked.error());
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "folder F: the account that runs service-secret may not add files to it: run "
                "service-secret as an administrator (from an elevated prompt)");
    }
  }
  CloseHandle(token);
}

}  // namespace
