// Any bytes as reference and client id: the check never crashes, gives one of its three errors,
// and judges a text with blanks appended as it judges the text alone.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bootstrap/credential_config.hpp"
#include "fuzz_check.hpp"

using service::bootstrap::CredentialConfig;
using service::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool optional = input.ConsumeBool();
  const bool has_client_id = input.ConsumeBool();
  std::string client_id = input.ConsumeRandomLengthString();
  CredentialConfig config{.secret_ref = input.ConsumeRemainingBytesAsString(),
                          .client_id_optional = optional};
  if (has_client_id) {
    config.client_id = std::move(client_id);
  }

  const auto outcome = config.validate_format_only();
  if (!outcome) {
    const auto& error = outcome.error();
    require(
        (error.field == "secret_ref" &&
         (error.message == "secret_ref is required" ||
          error.message == "secret_ref must start with wincred: or encfile:")) ||
            (error.field == "client_id" && error.message == "github oauth client_id is required"),
        "an unknown validation error");
  }

  CredentialConfig padded = config;
  padded.secret_ref += " \xe3\x80\x80";
  require(padded.validate_format_only() == outcome,
          "blanks after the reference changed the outcome");
  if (config.client_id) {
    padded = config;
    *padded.client_id += "\t\xc2\xa0";
    require(padded.validate_format_only() == outcome,
            "blanks after the client id changed the outcome");
  }
  return 0;
}
