// Any bytes as a secret value: redaction shows at most a short head and tail, keeps valid UTF-8
// valid, and the assignment form is the name, "=" and the redacted value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "security/redaction.hpp"
#include "text_checks.hpp"

using service::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string redacted = service::security::redact_secret(value);
  const auto fault = service::tests::redaction_fault(value, redacted);
  require(!fault.has_value(), fault ? fault->data() : "");

  // The name is taken from the value's own front, so it may hold any bytes too.
  const std::string_view name = value.substr(0, value.size() / 4);
  require(service::security::redact_assignment(name, value) == std::string(name) + "=" + redacted,
          "the assignment is not name=redacted value");
  return 0;
}
