// What the POSIX half of the platform shares among its files.
#pragma once

#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

namespace quorel::platform::posix {

[[noreturn]] inline void Fail(const std::string& FileName, const std::string& What, int Error) {
  throw TFileError(FileName + ": " + What + std::strerror(Error));
}

inline int Fd(const THandle& Handle) {
  return static_cast<int>(Handle.Native());
}

// A descriptor as a handle; -1 gives an invalid one.
inline THandle Own(int Fd) {
  return Fd >= 0 ? THandle(Fd) : THandle();
}

std::string FolderOf(const std::string& Path);
std::string BaseNameOf(const std::string& Path);
// The file a chain of symbolic links starting at FileName ends at; relative links resolve
// against their own folder.
std::string FollowLinks(const std::string& FileName);

// Writes all of Content, going on after interruptions.
void WriteAll(int Fd, const std::string& FileName, const void* Data, std::size_t Count);

} // namespace quorel::platform::posix
