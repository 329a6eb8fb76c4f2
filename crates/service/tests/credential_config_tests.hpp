#pragma once

// The credential configuration suite's table of cases, the very rows its executable hands to
// GoogleTest, for tests that run the same bodies in other ways (all at once on many threads).

#include <span>
#include <string_view>

#include "case_registry.hpp"

namespace service::tests {

inline constexpr std::string_view kCredentialConfigSuite = "credential_config_tests";

// Sorted by name in byte order; every body builds its own stores and shares nothing.
[[nodiscard]] std::span<const CaseRow> credential_config_cases() noexcept;

}  // namespace service::tests
