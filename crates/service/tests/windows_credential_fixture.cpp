// Writes or removes one generic credential through WindowsCredentialStore, for the CTest fixture
// around the Windows example:
//   windows_credential_fixture set REFERENCE SECRET
//   windows_credential_fixture remove REFERENCE
// Exits 0 on success (removing a credential that is not there included), 1 otherwise, and prints
// only the store's error text, which never holds the secret.

#include <cstdio>
#include <string_view>

#include "security/windows_credential_store.hpp"

int main(int argc, char** argv) {
  using service::security::SecretStoreErrorKind;
  service::security::WindowsCredentialStore store;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "set" && argc == 4) {
    auto done = store.set(argv[2], argv[3]);
    if (!done) {
      std::fprintf(stderr, "%s\n", to_string(done.error()).c_str());
      return 1;
    }
    return 0;
  }
  if (command == "remove" && argc == 3) {
    auto done = store.remove(argv[2]);
    if (!done && done.error().kind != SecretStoreErrorKind::Missing) {
      std::fprintf(stderr, "%s\n", to_string(done.error()).c_str());
      return 1;
    }
    return 0;
  }
  std::fputs("usage: windows_credential_fixture set REFERENCE SECRET | remove REFERENCE\n", stderr);
  return 2;
}
