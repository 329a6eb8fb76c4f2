#include "set_outcome_cases.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace service::tests {

std::vector<SetOutcomeCase> set_outcome_cases() {
  const std::string reference(kSetOutcomeReference);
  // Each differs from the reference by one thing: a byte less, a byte more, the scheme, a
  // letter's case, a part more.
  const std::vector<std::string> similar = {"wincred:app/toke", "wincred:app/token2",
                                            "encfile:app/token", "wincred:App/token",
                                            "wincred:app/token/x"};
  std::vector<std::string> similar_around = {similar[0], similar[1], reference,
                                             similar[2], similar[3], similar[4]};
  return {
      {"no entry", {}, false},
      {"one other entry", {"wincred:other/token"}, false},
      {"only names like it", similar, false},
      {"the only entry", {reference}, true},
      {"the first of several", {reference, similar[0], similar[1]}, true},
      {"the last of several", {similar[0], similar[1], reference}, true},
      {"between names like it", similar_around, true},
  };
}

std::string held_secret(std::size_t index) { return "held-secret-" + std::to_string(index); }

}  // namespace service::tests
