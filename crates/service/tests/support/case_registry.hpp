#pragma once

// Registration rows of a test executable and their hand-over to GoogleTest. A table is a sorted,
// read-only array of rows; the source position of each case is found at compile time in the text
// of the file that defines it, so a row cannot disagree with the code it points to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace service::tests {

enum class CaseKind : std::uint8_t { Unit, Integration };

struct CaseRow {
  std::string_view name;
  bool ignored;
  std::optional<std::string_view> ignore_message;
  std::string_view source_file;  // relative to the project root
  std::uint32_t start_line;
  std::uint32_t start_column;  // where the name starts, counted from 1
  std::uint32_t end_line;
  std::uint32_t end_column;                        // one past the name's last character
  std::optional<std::string_view> expected_abort;  // failure text a body is expected to abort with
  bool compile_fail_only;
  bool build_without_running;
  CaseKind kind;
  void (*body)();
};

// A source file's path (relative to the project root) and its whole text.
struct SourceText {
  std::string_view path;
  std::string_view text;
};

struct SourceSpan {
  std::uint32_t line;
  std::uint32_t start_column;
  std::uint32_t end_column;

  friend constexpr bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

// Where `name` stands in the one line of `source` that begins with "void <name>(": nullopt when no
// line or more than one line does.
[[nodiscard]] constexpr std::optional<SourceSpan> locate_definition(std::string_view source,
                                                                    std::string_view name) {
  constexpr std::string_view kReturnType = "void ";
  if (name.empty()) {
    return std::nullopt;
  }
  std::optional<SourceSpan> found;
  std::uint32_t line = 1;
  for (std::size_t start = 0; start < source.size(); ++line) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) {
      end = source.size();
    }
    const std::string_view text = source.substr(start, end - start);
    if (text.starts_with(kReturnType) && text.substr(kReturnType.size()).starts_with(name) &&
        text.substr(kReturnType.size() + name.size()).starts_with('(')) {
      if (found) {
        return std::nullopt;
      }
      const auto column = static_cast<std::uint32_t>(kReturnType.size() + 1);
      found = SourceSpan{line, column, column + static_cast<std::uint32_t>(name.size())};
    }
    start = end + 1;
  }
  return found;
}

// Not constexpr on purpose: reaching it during constant evaluation stops the build.
[[noreturn]] void case_definition_not_found_in_source();

// A row for an integration case defined in `source` as `void <name>()`.
[[nodiscard]] consteval CaseRow integration_case(SourceText source, std::string_view name,
                                                 void (*body)()) {
  const std::optional<SourceSpan> span = locate_definition(source.text, name);
  if (!span) {
    case_definition_not_found_in_source();
  }
  return CaseRow{
      .name = name,
      .ignored = false,
      .ignore_message = std::nullopt,
      .source_file = source.path,
      .start_line = span->line,
      .start_column = span->start_column,
      .end_line = span->line,
      .end_column = span->end_column,
      .expected_abort = std::nullopt,
      .compile_fail_only = false,
      .build_without_running = false,
      .kind = CaseKind::Integration,
      .body = body,
  };
}

// Names strictly ascending in byte order (so also unique), every row with a body, and nothing this
// harness cannot honour: it has no way to expect an abort or a compile failure.
[[nodiscard]] constexpr bool is_valid_table(std::span<const CaseRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CaseRow& row = rows[i];
    if (row.name.empty() || row.body == nullptr || row.expected_abort || row.compile_fail_only) {
      return false;
    }
    if (i > 0 && !(rows[i - 1].name < row.name)) {
      return false;
    }
  }
  return true;
}

// Registers every row under `suite` with the row's file and start line. Ignored rows, and rows
// built but not to be run, are registered so that the harness reports them as skipped.
void register_cases(std::string_view suite, std::span<const CaseRow> rows);

// Hands the command line and the rows to GoogleTest and returns its exit status unchanged.
int run_cases(std::string_view suite, std::span<const CaseRow> rows, int argc, char** argv);

}  // namespace service::tests
