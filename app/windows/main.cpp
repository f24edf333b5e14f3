// SPDX-License-Identifier: GPL-2.0-or-later
// The Windows entry point. The executable is a GUI-subsystem program, so
// that a caller that starts it from a GUI program sees no console window
// flash; it has no window either. What it prints goes to the standard
// handles the caller passed; a caller that passed none but runs in a
// console (a command prompt) gets the parent's console; any other caller
// gets nothing, and never a message box that could wait for a click.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/program.h"
#include "windows/trace.h"
#include "windows/wtf8.h"

namespace {

bool HasHandle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Points C runtime descriptor `descriptor` (and its stream) at the console.
void ToConsole(int descriptor, std::FILE* stream) {
  const HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int opened = ::_open_osfhandle(reinterpret_cast<intptr_t>(console), _O_WRONLY | _O_BINARY);
  if (opened < 0) {
    ::CloseHandle(console);
    return;
  }
  ::_dup2(opened, descriptor);
  ::_close(opened);
  std::setvbuf(stream, nullptr, _IONBF, 0);
}

// A GUI-subsystem process has no console of its own: it joins its parent's,
// when there is one, for Ctrl+C and, where the caller passed no handles,
// for its messages.
void JoinParentConsole() {
  const bool hadOutput = HasHandle(STD_OUTPUT_HANDLE);
  const bool hadError = HasHandle(STD_ERROR_HANDLE);
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!hadOutput) ToConsole(1, stdout);
  if (!hadError) ToConsole(2, stderr);
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
  // No system dialog (a crash, a drive without a disk) may stop an
  // unattended caller's player.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  JoinParentConsole();
  // The output is the same bytes as elsewhere: lines end in "\n".
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.push_back(windows::Wtf8OfWide(argv[index]));
  const int status = app::RunProgram(arguments);
  windows::Trace("main-returns");
  // Nothing is left to do but the libraries' clean-up, which under wine
  // takes 5-10 ms (its audio driver's disconnection among them) after the
  // last frame was heard: the process ends at once, as it does on a signal.
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  return status;
}
