// The store's one door to the operating system: reading files, replacing one atomically and
// durably, the writers' lock, what identifies a version of a file, random bytes and memory hints.
// Each system has its half in files of its own; nothing above this header knows which one runs.
//
// Paths are UTF-8 as the caller gave them. Failures throw TFileError with a message that names
// the file ("<file>: <reason>") unless said otherwise.
#pragma once

#include "../FileError.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace quorel::platform {

// An open file or folder of the system, closed with the object.
class THandle {
public:
  using TNative = std::intptr_t;
  static constexpr TNative None = -1;

  THandle() = default;
  explicit THandle(TNative Native) : FNative(Native) {}
  ~THandle() { Close(); }
  THandle(THandle&& Other) noexcept : FNative(Other.Release()) {}
  THandle& operator=(THandle&& Other) noexcept {
    if (this != &Other) {
      Close();
      FNative = Other.Release();
    }
    return *this;
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  bool Valid() const { return FNative != None; }
  TNative Native() const { return FNative; }
  TNative Release() {
    const TNative Native = FNative;
    FNative = None;
    return Native;
  }
  // Errors of the close itself are not reported.
  void Close();

private:
  TNative FNative = None;
};

enum class TKind {
  Missing, // nothing there, or a link to nothing: a file can be created
  Regular, // a regular file, or a link to one
  Other    // a folder, a device, a FIFO, or a path that cannot be examined
};

// What Path names, links followed. For Other, Reason gets why it is not a file to load.
TKind KindOf(const std::string& Path, std::string& Reason);

// What tells one version of a file from another: the file itself and its size and last
// modification as they are now.
struct TStamp {
  std::uint64_t Device = 0, File = 0, Size = 0;
  std::int64_t Seconds = 0, Nanoseconds = 0;
  bool Regular = false;
  bool operator==(const TStamp&) const = default;
};

// The stamp of the open file; false when it cannot be examined.
bool StampOf(const THandle& Handle, TStamp& Stamp);
// The stamp of what Path names now, links followed. Missing when nothing is there, Other when
// it cannot be examined (Stamp then says nothing).
TKind StampAt(const std::string& Path, TStamp& Stamp);
// A second handle of the same open file; an invalid one when the system has none to give.
THandle Duplicate(const THandle& Handle);
// What of an open file to keep so that its stamp keeps telling this very file: the handle
// where the system could give the file's identity to another once it is closed; nothing where
// identities are not reused but an open file stands in the way of its replacement (Windows).
THandle KeepForIdentity(THandle File);

// An open file to read from its start, with what it was when opened.
struct TReadable {
  THandle Handle;
  bool Regular = false;
  std::uint64_t Size = 0; // 0 for anything but a regular file
};
enum class TOpenFor {
  Store, // a store's file: the open neither waits nor acts on what it finds; a folder is refused
  Stream // any file a person named to read from: FIFOs, terminals and devices too
};
TReadable OpenToRead(const std::string& Path, TOpenFor For);
// Up to Count bytes from where the handle stands; 0 at the end.
std::size_t Read(const THandle& Handle, void* Buffer, std::size_t Count, const std::string& Path);
// All Count bytes, where the handle stands.
void Write(const THandle& Handle, const void* Data, std::size_t Count, const std::string& Path);

// Writes Content to FileName when it names a stream rather than a file to replace: a FIFO, a
// terminal or other character device, or a descriptor of this process such as /dev/stdout
// (written where it stands). False, with nothing done, when FileName is none of these.
bool WriteToStream(const std::string& FileName, std::span<const std::uint8_t> Content);

// Closes File, on a thread of its own when this close may free the blocks of a large file that
// was replaced, which takes the system a while; otherwise at once. Nothing is reported.
void ReleaseLater(THandle File);

class TLock;

// One replacement of a file in progress: a private temporary file in the target's folder that
// Commit puts in the target's place, atomically and durably. Destroyed uncommitted, it leaves
// the target as it was and nothing behind.
//
// The target is refused (TFileError) when it is a folder or anything but a regular file, or
// when its owner made it read-only. An existing target's owner, group, permission bits and
// extended attributes carry over; the temporary file never grants more than the target while it
// is written. A new file gets what the system gives a new file (0666 less the umask).
class TReplacement {
public:
  explicit TReplacement(const std::string& FileName);
  ~TReplacement();
  TReplacement(const TReplacement&) = delete;
  TReplacement& operator=(const TReplacement&) = delete;

  // Where the new content goes, written in order from its start.
  const THandle& Out() const;
  // Tells that the first Bytes of the new content are written and will not change, so that the
  // system may start making them durable while the rest is made and Commit waits for less.
  // Nothing is reported here; what goes wrong on the way fails Commit.
  void Written(std::uint64_t Bytes);
  // Flushes the new content to disk, puts it in the target's place and flushes that too, then
  // removes what killed replacements of the same target left. Held, when given, is the writers'
  // lock of the target this process holds; it stays held across the replacement. Returns a
  // handle of the new file (for its stamp).
  THandle Commit(TLock* Held);

  struct TState;

private:
  std::unique_ptr<TState> F;
};

// The writers' lock of one store file as this process holds it; let go when destroyed, and by
// the system the moment the process dies.
class TLock {
public:
  TLock();
  ~TLock();
  TLock(TLock&&) noexcept;
  TLock& operator=(TLock&&) noexcept;

  bool Held() const;
  void Release();

  struct TState;
  std::unique_ptr<TState> F; // the system's half alone looks inside
};

enum class TTry {
  Locked, // Lock now holds the writers' lock of FileName
  Busy,   // another writer holds it: try again later
  None    // nothing to lock (no locks on this file system, no file of a store's kind there, or
          // a lock that someone who may not write the store could hold): the caller goes on
          // unlocked
};
// One attempt at the writers' lock of FileName, never waiting for it.
TTry TryLock(const std::string& FileName, TLock& Lock);

// Count bytes as random as the system can give, for names nobody can guess and seeds.
void RandomBytes(void* Buffer, std::size_t Count);

// Asks that the pages from Begin to Begin + Size (whole huge pages, aligned) come as huge pages
// when first written. Nothing happens where the system does not offer them.
void AdviseHugePages(void* Begin, std::size_t Size);
// Gives the pages from Begin to Begin + Size (whole pages, aligned) of a heap block back to the
// system, their content no longer wanted. Nothing happens where the system cannot.
void ReleasePages(void* Begin, std::size_t Size);
// Faults in the pages from Begin to Begin + Size (whole pages, aligned) as a first write would,
// without changing what they hold, so that a thread writing them later does not wait for the
// system. False where the system cannot, or memory ran out.
bool PopulatePages(void* Begin, std::size_t Size);

} // namespace quorel::platform
