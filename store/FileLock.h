// The writers' lock of a store file, and the version of a file a store last read or wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorel::detail {

// An exclusive kernel lock (flock) that writers of one file take before they read it for a merge
// and hold until its replacement is on disk; readers take none.
//
// A save replaces the file by renaming a new one over it, so the lock cannot be a lock on the
// name: it is taken on the file the path names, and once granted the path is examined again; if
// it names another file by then (a save finished while this one waited), the lock is let go and
// taken on that file. The new file of a save is locked by its writer from before it is linked
// (see ReplaceFileAtomically), so it is born locked and the lock passes from the old file to the
// new without a gap. While there is no file yet, the folder is locked instead, and after that
// the path must still name nothing. Nothing is created for the lock, and the kernel lets it go
// the moment its holder dies. Where the file system has no such locks (flock fails with anything
// but "would block"), nothing is locked and saves behave as without the lock.
class TWriterLock {
public:
  TWriterLock() = default;
  ~TWriterLock() { Release(); }
  TWriterLock(const TWriterLock&) = delete;
  TWriterLock& operator=(const TWriterLock&) = delete;

  // Waits at most Timeout for the lock of FileName (symbolic links followed). Throws TFileError
  // "<file>: the store is being saved by another process ..." when the time runs out. A path
  // that is neither a file, a link to one, nor missing is left unlocked (the save refuses it).
  void Acquire(const std::string& FileName, std::chrono::milliseconds Timeout);
  // Takes over the lock that the open file Fd holds, the new file of a save, letting go of the
  // one held so far.
  void Adopt(int Fd);
  void Release();
  bool Held() const { return FFd >= 0; }
  // The locked file itself; -1 when the folder is locked or nothing is.
  int FileFd() const { return FFolder ? -1 : FFd; }

private:
  int FFd = -1;
  bool FFolder = false;
};

// One version of a file: an open handle to it (which keeps its inode number from being reused)
// with its size and modification time as they were when it was read or written.
class TFileVersion {
public:
  TFileVersion() = default;
  ~TFileVersion() { Forget(); }
  TFileVersion(const TFileVersion&) = delete;
  TFileVersion& operator=(const TFileVersion&) = delete;

  // The file behind the open descriptor Fd, which this takes over.
  void Take(int Fd);
  // A duplicate of Fd, which stays the caller's.
  void Copy(int Fd);
  // No file stood there.
  void SetMissing();
  // Nothing known: every comparison differs.
  void Forget();
  // Whether Fd is this version unchanged (Fd -1: whether there is still no file).
  bool Same(int Fd) const;

private:
  int FFd = -1;
  bool FMissing = false;
  std::uint64_t FDevice = 0, FInode = 0, FSize = 0;
  std::int64_t FSeconds = 0, FNanoseconds = 0;
};

} // namespace quorel::detail
