// SPDX-License-Identifier: GPL-2.0-or-later
// A Windows program that does nothing but write the moment it ends
// (windows/trace.h): what follows, until its parent sees it end, is the
// system's share of a process's end (wine's, under wine).
//
//   exit_stamp.exe           returns from main at once
//   exit_stamp.exe stream    opens a WASAPI stream on the default endpoint as
//                            the player does, starts it with a period of
//                            silence, waits for the engine's first event and
//                            ends by TerminateProcess with the stream open,
//                            as the player ends once its last frame is heard
//   exit_stamp.exe threads   the same, with four threads of its own waiting,
//                            as the player's are when it ends

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <windows.h>

#include <cstring>

#include "windows/trace.h"

namespace {

DWORD WINAPI Wait(void* event) {
  ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

// The player's stream: 44,100 Hz, 2 channels, 16 bits, 200 ms, event-driven.
int EndWithStreamOpen(int threads) {
  const HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (int thread = 0; thread < threads; ++thread)
    ::CloseHandle(::CreateThread(nullptr, 0, Wait, never, 0, nullptr));
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))) ||
      FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) ||
      FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(&client))))
    return 1;
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 44100 * 4;
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  const HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  constexpr UINT32 kPeriodFrames = 441;
  BYTE* buffer = nullptr;
  if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 2'000'000, 0, &format, nullptr)) ||
      FAILED(client->SetEventHandle(ready)) ||
      FAILED(client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render))) ||
      FAILED(render->GetBuffer(kPeriodFrames, &buffer)) ||
      FAILED(render->ReleaseBuffer(kPeriodFrames, AUDCLNT_BUFFERFLAGS_SILENT)) ||
      FAILED(client->Start()))
    return 1;
  ::WaitForSingleObject(ready, 100);
  windows::Trace("exit");
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::strcmp(argv[1], "stream") == 0) return EndWithStreamOpen(0);
  if (argc > 1 && std::strcmp(argv[1], "threads") == 0) return EndWithStreamOpen(4);
  windows::Trace("exit");
  return 0;
}
