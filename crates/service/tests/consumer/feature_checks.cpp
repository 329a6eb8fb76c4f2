// Each SERVICE_HAS_ macro of <service/version.hpp> against the build it comes from: the macro is
// defined and 0 or 1, it is 1 exactly when the header it names is there for a consumer (only the
// headers of the platform built are generated and installed), and where it is 1 the functions it
// names are referred to, so that a library without them fails to link. Compiled into the consumer
// projects, against each installed package and source tree, and into the unit tests, against the
// build tree. A macro added to version.hpp needs its line here: service.feature_macros_checked
// fails on one that has none.

#include "feature_checks.hpp"

#include <service/version.hpp>

#if !defined(SERVICE_HAS_FALLBACK_FILE) || !defined(SERVICE_HAS_SYSTEMD_CREDENTIAL) || \
    !defined(SERVICE_HAS_WINDOWS_CREDENTIAL_STORE) ||                                  \
    !defined(SERVICE_HAS_PROTECTED_FALLBACK_FILE)
#error "<service/version.hpp> lacks a SERVICE_HAS_ macro"
#endif

// For each macro, whether its header is there, as the preprocessor alone can tell.
#if __has_include(<service/fallback_file/fallback_file.hpp>)
#include <service/fallback_file/fallback_file.hpp>
#define SERVICE_BUILT_FALLBACK_FILE 1
#else
#define SERVICE_BUILT_FALLBACK_FILE 0
#endif
#if __has_include(<service/linux/systemd_credential.hpp>)
#include <service/linux/systemd_credential.hpp>
#define SERVICE_BUILT_SYSTEMD_CREDENTIAL 1
#else
#define SERVICE_BUILT_SYSTEMD_CREDENTIAL 0
#endif
#if __has_include(<service/windows/credential_store.hpp>)
#include <service/windows/credential_store.hpp>
#define SERVICE_BUILT_WINDOWS_CREDENTIAL_STORE 1
#else
#define SERVICE_BUILT_WINDOWS_CREDENTIAL_STORE 0
#endif
#if __has_include(<service/windows/protected_fallback_file.hpp>)
#include <service/windows/protected_fallback_file.hpp>
#define SERVICE_BUILT_PROTECTED_FALLBACK_FILE 1
#else
#define SERVICE_BUILT_PROTECTED_FALLBACK_FILE 0
#endif

// Each macro is 0 or 1, and 1 exactly where its header is.
#define SERVICE_FEATURE_MATCHES(macro, built)                       \
  static_assert((macro) == 0 || (macro) == 1, #macro " is 0 or 1"); \
  static_assert((macro) == (built), #macro " is 1 exactly where its header is")
SERVICE_FEATURE_MATCHES(SERVICE_HAS_FALLBACK_FILE, SERVICE_BUILT_FALLBACK_FILE);
SERVICE_FEATURE_MATCHES(SERVICE_HAS_SYSTEMD_CREDENTIAL, SERVICE_BUILT_SYSTEMD_CREDENTIAL);
SERVICE_FEATURE_MATCHES(SERVICE_HAS_WINDOWS_CREDENTIAL_STORE,
                        SERVICE_BUILT_WINDOWS_CREDENTIAL_STORE);
SERVICE_FEATURE_MATCHES(SERVICE_HAS_PROTECTED_FALLBACK_FILE, SERVICE_BUILT_PROTECTED_FALLBACK_FILE);

namespace {

// A function's address, read through a volatile so that the reference to it stays.
template <typename Function>
bool linked(Function* function) {
  Function* volatile kept = function;
  return kept != nullptr;
}

}  // namespace

bool service_features_link() {
  bool all = true;
#if SERVICE_HAS_FALLBACK_FILE
  all = all && linked(&service::security::load_fallback_file) &&
        linked(&service::security::load_fallback_file_at) &&
        linked(&service::security::FallbackFile::parse);
#endif
#if SERVICE_HAS_SYSTEMD_CREDENTIAL
  all = all && linked(&service::security::load_systemd_credential);
#endif
#if SERVICE_HAS_WINDOWS_CREDENTIAL_STORE
  // Made, not only named: its constructor comes from the library.
  {
    const service::security::WindowsCredentialStore store;
    const service::security::SecretStore* volatile kept = &store;
    all = all && kept != nullptr;
  }
#endif
#if SERVICE_HAS_PROTECTED_FALLBACK_FILE
  all = all && linked(&service::security::load_protected_fallback_file);
#endif
  return all;
}
