#pragma once

/// @file
/// Masking of secret values for logs, reports and other output. Pure functions, callable from any
/// thread.

#include <string>
#include <string_view>

#include <service/export.hpp>

namespace service::security {

/// The masked form of `value`. A value of up to 6 bytes becomes "***REDACTED***"; a longer one
/// keeps at most 3 bytes at each end around "***", with each cut moved inward to a UTF-8
/// character boundary so no character is split and valid UTF-8 stays valid.
[[nodiscard]] SERVICE_EXPORT std::string redact_secret(std::string_view value);

/// "<name>=<redacted value>", as redact_secret masks the value.
[[nodiscard]] SERVICE_EXPORT std::string redact_assignment(std::string_view name,
                                                           std::string_view value);

}  // namespace service::security
