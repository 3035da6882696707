// The writers' lock of a store file, and the version of a file a store last read or wrote.
#pragma once

#include "platform/Platform.h"

#include <chrono>
#include <string>

namespace quorel::detail {

// An exclusive lock that writers of one file take before they read it for a merge and hold
// until its replacement is on disk; readers take none. The system lets it go the moment its
// holder dies. Where the file system has no such locks, nothing is locked and saves behave as
// without the lock.
class TWriterLock {
public:
  // Waits at most Timeout for the lock of FileName (symbolic links followed). Throws TFileError
  // "<file>: the store is being saved by another process ..." when the time runs out. A path
  // that is neither a file, a link to one, nor missing is left unlocked (the save refuses it).
  void Acquire(const std::string& FileName, std::chrono::milliseconds Timeout);
  void Release() { FLock.Release(); }
  bool Held() const { return FLock.Held(); }
  // What the platform holds, to keep across a replacement of the file.
  platform::TLock& Lock() { return FLock; }

private:
  platform::TLock FLock;
};

// One version of a file: its identity, size and modification time as they were when it was read
// or written, with an open handle to it where the system could otherwise reuse the identity.
class TFileVersion {
public:
  // The file behind the open handle, which this takes over.
  void Take(platform::THandle File);
  // The file behind the open handle, which stays the caller's.
  void Copy(const platform::THandle& File) { Take(platform::Duplicate(File)); }
  // No file stood there.
  void SetMissing();
  // Nothing known: every comparison differs.
  void Forget();
  // Whether FileName names this version unchanged (or, for a missing version, still nothing).
  bool SameAs(const std::string& FileName) const;

private:
  platform::THandle FFile;
  bool FKnown = false; // FStamp is of a file
  bool FMissing = false;
  platform::TStamp FStamp;
};

} // namespace quorel::detail
