// Any bytes as an error message: the debug form names the kind and quotes the message so that it
// reads back to exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quoted_literal.hpp"
#include "security/secret_store.hpp"

using service::fuzz::require;
using service::security::SecretStoreError;
using service::security::SecretStoreErrorKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto kind = static_cast<SecretStoreErrorKind>(data[0] % 4);
  const SecretStoreError error{kind,
                               std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  const std::string debug = service::security::debug_string(error);

  const std::string head =
      "SecretStoreError { kind: " + service::security::debug_string(kind) + ", message: ";
  constexpr std::string_view kTail = " }";
  require(debug.starts_with(head) && debug.ends_with(kTail), "the debug form's frame is wrong");
  const std::string_view literal =
      std::string_view(debug).substr(head.size(), debug.size() - head.size() - kTail.size());
  const auto read = service::tests::read_quoted(literal);
  if (!read) {
    service::fuzz::broken("the quoted message does not parse");
  }
  require(*read == error.message, "the quoted message reads back to other bytes");
  return 0;
}
