// What the Windows half of the platform shares among its files.
#pragma once

#include "Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace quorel::platform::windows {

inline HANDLE Native(const THandle& Handle) {
  return reinterpret_cast<HANDLE>(Handle.Native());
}

// A HANDLE as a handle; INVALID_HANDLE_VALUE (and null) give an invalid one.
inline THandle Own(HANDLE Handle) {
  return Handle && Handle != INVALID_HANDLE_VALUE
             ? THandle(reinterpret_cast<THandle::TNative>(Handle))
             : THandle();
}

// UTF-8 as UTF-16 and back. Throws TFileError naming Context for text that is not valid UTF-8.
std::wstring Wide(const std::string& Text, const std::string& Context);
std::string Utf8(const std::wstring& Text);

// The full form of a path for the wide calls: absolute, with "\\?\" in front, so that neither
// the 260-character limit nor the reinterpretation of names like "a." applies. Device names
// ("NUL", "CON", "\\.\...") stay as the system gives them.
std::wstring LongPath(const std::string& Path);
// Where a full path's last name starts; its folder is everything before the separator.
std::size_t LastNameAt(const std::wstring& Path);

// The system's reason for Error as a sentence, for "<file>: <what><reason>".
std::string Reason(DWORD Error);
[[noreturn]] void Fail(const std::string& FileName, const std::string& What, DWORD Error);

// Whether Error says that another program holds the file open in a way that forbids this.
inline bool SharingViolation(DWORD Error) {
  return Error == ERROR_SHARING_VIOLATION || Error == ERROR_LOCK_VIOLATION;
}

// The path of the file Path names, links followed and in the system's spelling (the case of
// its names as they are on disk); Path itself when nothing is there or it cannot be known.
std::wstring FinalPath(const std::wstring& Path);
// The name the writers' lock of the store file Path (a final path) is kept under, beside it.
std::wstring LockFileOf(const std::wstring& Path);

// Opens what Path names, links followed, with Access and sharing with everybody.
HANDLE OpenShared(const std::wstring& Path, DWORD Access, DWORD Flags = 0);

} // namespace quorel::platform::windows
