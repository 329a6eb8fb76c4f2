// Starts the program its first argument names with the arguments that follow, each argument
// LONE_SURROGATE given as a lone UTF-16 high surrogate, which no UTF-8 text can spell and so no
// test can pass through a Linux command line. The program shares the launcher's standard handles,
// and the launcher exits with its status (255 when it cannot be started). Windows builds only.

#include <windows.h>

#include <string>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2) {
    return 255;
  }
  std::wstring command_line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (i > 1) {
      command_line += L' ';
    }
    if (argument == "LONE_SURROGATE") {
      command_line += wchar_t{0xD800};
      continue;
    }
    // The arguments are ASCII paths and words: quoted whole, widened byte by byte.
    command_line += L'"';
    for (const char c : argument) {
      command_line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    command_line += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process) == 0) {
    return 255;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 255;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
