// SPDX-License-Identifier: GPL-2.0-or-later
// A Windows caller for the tests under wine, which can only pass text that
// is valid UTF-8 on a Linux command line:
//
//   launch [--no-handles] PROGRAM [ARGUMENT...]  starts PROGRAM with the
//       arguments, quoted as the C runtime splits them, waits for it and
//       exits with its exit code; --no-handles passes no standard handles
//       and no console (a GUI caller's way)
//   launch --copy FROM TO                         copies file FROM to TO
//
// In every text "\uXXXX" stands for the UTF-16 code unit XXXX (hex), so that
// a lone surrogate can be passed; everything else is taken as UTF-8.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring Decoded(const char* text) {
  std::wstring out;
  const std::string bytes(text);
  std::size_t begin = 0;
  while (begin <= bytes.size()) {
    const std::size_t escape = bytes.find("\\u", begin);
    const std::string plain =
        bytes.substr(begin, escape == std::string::npos ? std::string::npos : escape - begin);
    if (!plain.empty()) {
      const int units = ::MultiByteToWideChar(CP_UTF8, 0, plain.data(),
                                              static_cast<int>(plain.size()), nullptr, 0);
      std::wstring wide(static_cast<std::size_t>(units), L'\0');
      ::MultiByteToWideChar(CP_UTF8, 0, plain.data(), static_cast<int>(plain.size()), wide.data(),
                            units);
      out += wide;
    }
    if (escape == std::string::npos) break;
    out += static_cast<wchar_t>(std::stoul(bytes.substr(escape + 2, 4), nullptr, 16));
    begin = escape + 6;
  }
  return out;
}

// The quoting CommandLineToArgvW and the C runtime undo.
std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t character : argument) {
    if (character == L'\\') {
      ++backslashes;
      continue;
    }
    if (character == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += character;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

int Launch(bool noHandles, int count, char* arguments[]) {
  std::wstring commandLine;
  for (int index = 0; index < count; ++index) {
    if (index > 0) commandLine += L' ';
    commandLine += Quoted(Decoded(arguments[index]));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  DWORD flags = 0;
  if (noHandles) {
    startup.dwFlags = STARTF_USESTDHANDLES;  // all three null
    flags = DETACHED_PROCESS;
  }
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, !noHandles, flags, nullptr,
                        nullptr, &startup, &process)) {
    std::fprintf(stderr, "launch: cannot start the program (%lu)\n", ::GetLastError());
    return 125;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && std::string(argv[1]) == "--copy") {
    if (::CopyFileW(Decoded(argv[2]).c_str(), Decoded(argv[3]).c_str(), FALSE)) return 0;
    std::fprintf(stderr, "launch: cannot copy (%lu)\n", ::GetLastError());
    return 1;
  }
  const bool noHandles = argc > 1 && std::string(argv[1]) == "--no-handles";
  const int first = noHandles ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: launch [--no-handles] PROGRAM [ARGUMENT...] | --copy FROM TO\n");
    return 2;
  }
  return Launch(noHandles, argc - first, argv + first);
}
