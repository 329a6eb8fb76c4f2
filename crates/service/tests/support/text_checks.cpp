#include "text_checks.hpp"

#include <cstddef>

#include "text/utf8.hpp"

namespace service::tests {

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = security::utf8::decode(text, pos);
    if (!decoded) {
      return false;
    }
    pos += decoded->length;
  }
  return true;
}

std::optional<std::string_view> redaction_fault(std::string_view value,
                                                std::string_view redacted) noexcept {
  if (value.size() <= 6) {
    return redacted == "***REDACTED***" ? std::nullopt
                                        : std::optional<std::string_view>("short value not hidden");
  }
  if (is_valid_utf8(value) && !is_valid_utf8(redacted)) {
    return "valid UTF-8 became invalid";
  }
  constexpr std::string_view kMask = "***";
  if (redacted.size() < kMask.size()) {
    return "no mask";
  }
  // A head may itself hold '*', so any split that fits the pattern is accepted.
  const std::size_t shown = redacted.size() - kMask.size();
  for (std::size_t head = 0; head <= 3 && head <= shown; ++head) {
    const std::size_t tail = shown - head;
    if (tail <= 3 && shown < value.size() && value.starts_with(redacted.substr(0, head)) &&
        redacted.substr(head, kMask.size()) == kMask &&
        value.ends_with(redacted.substr(head + kMask.size()))) {
      return std::nullopt;
    }
  }
  return "not a head of the value, the mask and a tail of it";
}

bool holds_piece_of(std::string_view text, std::string_view secret) noexcept {
  constexpr std::size_t kPiece = 4;
  for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
    if (text.contains(secret.substr(at, kPiece))) {
      return true;
    }
  }
  return false;
}

bool base64_text_holds_piece_of(std::string_view text, std::string_view secret,
                                std::size_t whole_run) noexcept {
  constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  constexpr std::size_t kPiece = 4;
  for (std::size_t at = 0; at + kPiece <= secret.size(); ++at) {
    const std::string_view piece(secret.data() + at, kPiece);
    if (piece.find_first_not_of(kBase64) != std::string_view::npos && text.contains(piece)) {
      return true;
    }
  }
  for (std::size_t start = 0; start < secret.size();) {
    std::size_t end = secret.find_first_not_of(kBase64, start);
    if (end == std::string_view::npos) {
      end = secret.size();
    }
    const std::string_view run(secret.data() + start, end - start);
    if (run.size() >= whole_run && text.contains(run)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace service::tests
