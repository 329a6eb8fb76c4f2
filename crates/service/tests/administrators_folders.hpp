#pragma once

// Folders that the tests make, read as folders an administrator made. Windows builds only.
//
// Under Wine every file and folder is owned by the running account, and its DACL is made up from
// the Unix mode: SYSTEM and the running account with full control, Everyone with what the mode
// lets others do. On Windows a test's temp folder is the running account's too. Neither is a
// folder service-secret keeps a fallback file in (windows/file_trust.hpp), so the tests read
// the running account as Administrators in the descriptor of every folder, through the file API
// table: what else a folder's DACL lets others do still shows (under Wine, a folder of mode 0777
// lets Everyone add and delete files, and is refused).

namespace service::tests {

// Puts in force, over the table in force, one whose security_of_handle reads the running account
// as Administrators in a folder's owner and ACEs. Files are read as they are.
void install_administrators_folders();

}  // namespace service::tests
