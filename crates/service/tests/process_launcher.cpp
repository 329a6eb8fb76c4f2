// Starts a program with a command line that no shell or runner would pass on as it is: empty
// arguments, unbalanced quotes, UTF-16 that is not valid. Windows only; for the tests of whole
// runs.
//
//   process_launcher [--console-mode] APPLICATION COMMAND_LINE
//
// COMMAND_LINE is the child's command line as given, except that \uXXXX (four hex digits) stands
// for that UTF-16 unit. The child inherits the standard handles and the console; the launcher
// exits with its status. With --console-mode it also reports on standard error whether the
// console's input mode is the same after the child as before it, and outlives a Ctrl+C that the
// console sends to both (the child keeps the console's default handling: handlers are not
// inherited).

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

// COMMAND_LINE with its \uXXXX escapes replaced; false when an escape is malformed.
bool unescape(std::wstring_view text, std::wstring& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\\' || i + 1 == text.size() || text[i + 1] != L'u') {
      out += text[i];
      continue;
    }
    if (i + 6 > text.size()) {
      return false;
    }
    const std::wstring digits(text.substr(i + 2, 4));
    wchar_t* end = nullptr;
    const unsigned long unit = std::wcstoul(digits.c_str(), &end, 16);
    if (end != digits.c_str() + 4) {
      return false;
    }
    out += static_cast<wchar_t>(unit);
    i += 5;
  }
  return true;
}

BOOL WINAPI outlive(DWORD /*event*/) { return TRUE; }

DWORD input_mode() {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == FALSE) {
    return 0;
  }
  return mode;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool console_mode = count > 1 && std::wstring_view(argv[1]) == L"--console-mode";
  const int first = console_mode ? 2 : 1;
  std::wstring command_line;
  if (count != first + 2 || !unescape(argv[first + 1], command_line)) {
    std::fputs("usage: process_launcher [--console-mode] APPLICATION COMMAND_LINE\n", stderr);
    return 125;
  }
  if (console_mode) {
    SetConsoleCtrlHandler(outlive, TRUE);
  }
  const DWORD before = input_mode();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(argv[first], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process) == FALSE) {
    std::fprintf(stderr, "process_launcher: CreateProcessW failed: %lu\n", GetLastError());
    return 126;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (console_mode) {
    const DWORD after = input_mode();
    if (after == before) {
      std::fprintf(stderr, "process_launcher: console mode kept (0x%lx)\n", before);
    } else {
      std::fprintf(stderr, "process_launcher: console mode changed from 0x%lx to 0x%lx\n", before,
                   after);
    }
  }
  LocalFree(argv);
  return static_cast<int>(status);
}
