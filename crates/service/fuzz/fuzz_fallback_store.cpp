// A run of set and get calls on one store under a fuzzed key, checked against a plain map: every
// get gives back exactly the last secret set under that reference, or Missing if none was.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "security/encrypted_fallback_store.hpp"

using service::fuzz::require;
using service::security::EncryptedFallbackStore;
using service::security::SecretStoreErrorKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto key = input.ConsumeIntegral<std::uint8_t>();
  EncryptedFallbackStore store(key);
  std::map<std::string, std::string, std::less<>> model;

  while (input.remaining_bytes() > 0) {
    const bool is_set = input.ConsumeBool();
    const std::string reference = input.ConsumeRandomLengthString(16);
    if (is_set) {
      const std::string secret = input.ConsumeRandomLengthString();
      require(store.set(reference, secret).has_value(), "set failed");
      require(service::security::unscramble_text(service::security::scramble_text(secret, key),
                                                 key) == secret,
              "unscramble does not undo scramble");
      model.insert_or_assign(reference, secret);
    }
    const auto got = store.get(reference);
    const auto expected = model.find(reference);
    if (expected == model.end()) {
      require(!got.has_value() && got.error().kind == SecretStoreErrorKind::Missing &&
                  got.error().message == "fallback secret not found: " + reference,
              "an absent reference did not read as Missing");
    } else {
      require(got.has_value() && *got == expected->second, "a secret came back altered");
    }
  }
  return 0;
}
