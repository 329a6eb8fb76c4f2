#pragma once

// The command line and standard input of a Windows console program, as `service-secret` needs
// them. Windows builds only.

#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/secret_source.hpp"

namespace service::tools {

// The arguments after the program name, from the UTF-16 command line, in UTF-8 (argv holds
// them in the ANSI code page, which cannot spell every target name). nullopt when the command
// line cannot be split or is not valid UTF-16.
[[nodiscard]] std::optional<std::vector<std::string>> utf8_arguments();

// Where the secret comes from. A console is read as UTF-16 text with echo off, restored
// afterwards (also on Ctrl+C). Anything else is read from `in`, standard input's stream, after
// switching it to binary mode (the line end is the command's to strip, and a Ctrl+Z byte is not
// an end of file) without a buffer (no copy of the secret is left in one). Call it before
// anything reads standard input.
[[nodiscard]] std::unique_ptr<SecretSource> standard_input_source(std::istream& in);

}  // namespace service::tools
