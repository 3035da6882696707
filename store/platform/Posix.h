// What the POSIX half of the platform shares among its files.
#pragma once

#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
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

// A link that is not followed, as protected_symlinks would not follow it.
class TLinkRefused : public TFileError {
public:
  using TFileError::TFileError;
};

// A folder on the way to the last name that does not exist: the file is missing too.
class TFolderMissing : public TFileError {
public:
  using TFileError::TFileError;
};

// What a path names once its links are followed, resolved from descriptor to descriptor: the
// folder the last name stands in, open, and what stands there. A link is followed only as the
// kernel's protected_symlinks would allow, whether or not that is switched on: in a sticky folder
// anyone may write, only a link of the caller or of the folder's owner.
struct TResolved {
  THandle Folder; // to look names up in
  struct stat FolderInfo;
  std::string FolderName; // for messages: the path of the folder as the caller would see it
  std::string Name;       // the last name, never a link
  bool Exists = false;
  struct stat Info; // of what stands at Name, not followed (only when Exists)
};
// Throws TFileError "<FileName>: <reason>" (TLinkRefused for a link that is not followed,
// TFolderMissing for a folder on the way that does not exist).
TResolved Resolve(const std::string& FileName);
// The resolved folder open for listing, flushing and creating in it.
THandle OpenFolder(const TResolved& Resolved, const std::string& FileName);
// Whether Folder is sticky and anyone may write to it, as /tmp is.
bool SharedSticky(const struct stat& Folder);

// The flags of an open of a path that may not be a regular file: one that neither waits for a
// FIFO's other end nor takes a terminal, and never follows a link.
constexpr int ProbeFlags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Writes all of Content, going on after interruptions.
void WriteAll(int Fd, const std::string& FileName, const void* Data, std::size_t Count);

} // namespace quorel::platform::posix
