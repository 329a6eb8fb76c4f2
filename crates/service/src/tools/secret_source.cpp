#include "tools/secret_source.hpp"

#include <algorithm>
#include <istream>
#include <string>
#include <string_view>

namespace service::tools {
namespace {

// What Notepad and PowerShell 5 put at the start of a file they save as UTF-8.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<void, std::string> StreamSecretSource::read_secret(SecretBuffer& secret) {
  // One byte at a time into the fixed buffer: no string grows and leaves copies behind. The
  // limit leaves room for the CR of a CRLF.
  const std::size_t limit = std::min(secret.capacity(), kMaxSecretBytes + 1);
  bool line_end = false;
  bool any_input = false;
  bool at_start = true;  // the first bytes may still be a byte order mark
  for (int c = in_.get(); c != std::istream::traits_type::eof(); c = in_.get()) {
    any_input = true;
    if (c == '\n') {
      line_end = true;
      break;
    }
    if (secret.size() == limit || !secret.push_back(static_cast<char>(c))) {
      secret.clear();
      return std::unexpected("the secret is longer than " + std::to_string(kMaxSecretBytes) +
                             " bytes");
    }
    if (at_start && secret.size() == kByteOrderMark.size()) {
      at_start = false;
      if (secret.view() == kByteOrderMark) {
        // Not text: input that holds only the mark is as empty as input that holds nothing.
        secret.clear();
        any_input = false;
      }
    }
  }
  if (in_.bad()) {
    secret.clear();
    return std::unexpected(std::string("standard input could not be read"));
  }
  if (!any_input) {
    return std::unexpected(std::string(kNoInput));
  }
  if (line_end && secret.size() > 0 && secret.view().back() == '\r') {
    secret.pop_back();
  }
  if (secret.size() > kMaxSecretBytes) {
    secret.clear();
    return std::unexpected("the secret is longer than " + std::to_string(kMaxSecretBytes) +
                           " bytes");
  }
  if (line_end && in_.peek() != std::istream::traits_type::eof()) {
    secret.clear();
    return std::unexpected(
        std::string("standard input holds more than one line; give the secret alone, on one line"));
  }
  return {};
}

}  // namespace service::tools
