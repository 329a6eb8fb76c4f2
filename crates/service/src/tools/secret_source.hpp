#pragma once

// Where `service-secret set` takes the secret from: one line of standard input. The line end, LF
// or CRLF, is not part of the secret; a last line without one is taken as it is. A line longer
// than kMaxSecretBytes is refused: no secret a store here accepts comes close (Credential
// Manager holds 2,560 bytes of UTF-16, at most 3,840 bytes of UTF-8). One UTF-8 byte order mark
// (EF BB BF) at the very start of the input is not part of the secret either: Notepad and
// PowerShell 5 write one at the start of the files they save as UTF-8.

#include <cstddef>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "tools/secret_buffer.hpp"

namespace service::tools {

inline constexpr std::size_t kMaxSecretBytes = 4096;

// What a source says when it was given nothing at all, or a byte order mark alone. The words
// begin as the command's refusal of an empty line does: to the operator, both are an empty secret.
inline constexpr std::string_view kNoInput =
    "the secret is empty: standard input holds nothing; give the secret as one line";

class SecretSource {
 public:
  virtual ~SecretSource() = default;

  // True when a person types the secret, so the command prompts for it first.
  [[nodiscard]] virtual bool interactive() const = 0;

  // Reads the secret into `secret` (empty, of capacity kMaxSecretBytes + 1 or more,
  // room for the CR of a CRLF). The error
  // says what is wrong with the input and never holds any of it.
  [[nodiscard]] virtual std::expected<void, std::string> read_secret(SecretBuffer& secret) = 0;

 protected:
  SecretSource() = default;
  SecretSource(const SecretSource&) = default;
  SecretSource& operator=(const SecretSource&) = default;
};

// Input from a pipe or a file. It must hold exactly one line: nothing at all (or only a byte order
// mark) is refused (kNoInput), as is anything after the first line end, so a secret is never
// stored cut short. An empty line, with or without the mark before it, is the empty secret,
// which the source gives as any other and the command refuses.
class StreamSecretSource final : public SecretSource {
 public:
  explicit StreamSecretSource(std::istream& in) noexcept : in_(in) {}

  [[nodiscard]] bool interactive() const override { return false; }
  [[nodiscard]] std::expected<void, std::string> read_secret(SecretBuffer& secret) override;

 private:
  std::istream& in_;
};

}  // namespace service::tools
