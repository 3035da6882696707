// Stands for another program holding a file open the way Windows lets it keep others out.
//   hold-open FILE SHARE SECONDS    opens FILE for reading and writing, sharing only what SHARE
//                                   names ("none" or "read"), prints "open", waits
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int wmain(int Argc, wchar_t** Argv) {
  if (Argc != 4) {
    std::fputs("usage: hold-open FILE none|read SECONDS\n", stderr);
    return 2;
  }
  const DWORD Share = std::wcscmp(Argv[2], L"read") == 0 ? FILE_SHARE_READ : 0;
  const HANDLE File = ::CreateFileW(Argv[1], GENERIC_READ | GENERIC_WRITE, Share, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (File == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open: error %lu\n", ::GetLastError());
    return 1;
  }
  std::printf("open\n");
  std::fflush(stdout);
  ::Sleep(static_cast<DWORD>(std::stod(Argv[3]) * 1000));
  ::CloseHandle(File);
  return 0;
}
