#pragma once

// Cases for telling whether a set added an entry or replaced one, in a store that already holds
// other entries: before and after the reference in order, with names that differ from it by a
// byte, a case, a scheme or a part more. Every store that reports "added" or "replaced" runs them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace service::tests {

struct SetOutcomeCase {
  std::string_view label;
  std::vector<std::string> held;  // the references the store holds, in order, before the set
  bool replaces;                  // whether kSetOutcomeReference is among them
};

// The reference that each case sets.
inline constexpr std::string_view kSetOutcomeReference = "wincred:app/token";

[[nodiscard]] std::vector<SetOutcomeCase> set_outcome_cases();

// The secret a case's store holds under its `index`th reference, unlike the one the set writes.
[[nodiscard]] std::string held_secret(std::size_t index);

}  // namespace service::tests
