// The writers' lock of a store file: flock on the file, or on its folder while there is none
// (POSIX).
#include "PosixLock.h"

#include "Posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quorel::platform {

TLock::TLock() : F(std::make_unique<TState>()) {}
TLock::~TLock() = default;
TLock::TLock(TLock&&) noexcept = default;
TLock& TLock::operator=(TLock&&) noexcept = default;

bool TLock::Held() const {
  return F && F->Fd.Valid();
}

void TLock::Release() {
  if (!F) F = std::make_unique<TState>();
  F->Fd.Close();
  F->Folder = false;
}

namespace posix {

void AdoptLock(TLock& Lock, THandle NewFile) {
  Lock.Release();
  Lock.F->Fd = std::move(NewFile);
}

} // namespace posix

namespace {

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

} // namespace

// The lock is taken on the file the path names, and once granted the path is examined again: if
// it names another file by then (a save finished meanwhile), the lock is let go and taken on that
// file. The new file of a save is born locked (see TReplacement::Commit), so the lock passes from
// the old file to the new without a gap. While there is no file, the folder is locked, and after
// that the path must still name nothing.
TTry TryLock(const std::string& FileName, TLock& Lock) {
  Lock.Release();
  for (;;) {
    const std::string Target = posix::FollowLinks(FileName);
    bool Folder = false;
    // Nothing but a regular file is opened: opening a device can act on it, and the save
    // refuses such a target anyway.
    struct stat Kind;
    if (::stat(Target.c_str(), &Kind) == 0 && !S_ISREG(Kind.st_mode)) return TTry::None;
    // Open for writing where allowed: NFS grants an exclusive lock only to a writer.
    constexpr int Flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    THandle Fd = posix::Own(::open(Target.c_str(), O_RDWR | Flags));
    if (!Fd.Valid() && errno != ENOENT) Fd = posix::Own(::open(Target.c_str(), O_RDONLY | Flags));
    struct stat Info;
    if (Fd.Valid() && (::fstat(posix::Fd(Fd), &Info) != 0 || !S_ISREG(Info.st_mode)))
      return TTry::None;
    if (!Fd.Valid()) {
      if (errno != ENOENT) return TTry::None;
      Folder = true;
      Fd = posix::Own(::open(posix::FolderOf(Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!Fd.Valid()) return TTry::None;
    }
    while (::flock(posix::Fd(Fd), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? TTry::Busy : TTry::None;
    }
    // The path may name another file by now, or a file where there was none.
    struct stat Now;
    const bool Named = ::stat(Target.c_str(), &Now) == 0;
    if (Folder ? !Named && errno == ENOENT : Named && SameFile(Now, Info)) {
      Lock.F->Fd = std::move(Fd);
      Lock.F->Folder = Folder;
      return TTry::Locked;
    }
  }
}

} // namespace quorel::platform
