// The writers' lock of a store file (flock on the file, or on its folder while there is none).
#include "FileLock.h"

#include "Files.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorel::detail {

namespace {

using TClock = std::chrono::steady_clock;

enum class TTry { Locked, Busy, Unsupported };

TTry TryLock(int Fd) {
  for (;;) {
    if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) return TTry::Locked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? TTry::Busy : TTry::Unsupported;
  }
}

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

} // namespace

void TWriterLock::Acquire(const std::string& FileName, std::chrono::milliseconds Timeout) {
  Release();
  const TClock::time_point Deadline = TClock::now() + Timeout;
  // flock cannot wait for a bounded time: the wait polls, from a fraction of a millisecond (a
  // save of a small store is that quick) up to a few, with a random spread so that waiters do
  // not wake in step.
  std::minstd_rand Spread(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(TClock::now().time_since_epoch().count()));
  std::chrono::microseconds Pause(100);
  for (;;) {
    const std::string Target = ResolveLinks(FileName);
    bool Folder = false;
    // Nothing but a regular file is opened: opening a device can act on it, and the save
    // refuses such a target anyway.
    struct stat Kind;
    if (::stat(Target.c_str(), &Kind) == 0 && !S_ISREG(Kind.st_mode)) return;
    // Open for writing where allowed: NFS grants an exclusive lock only to a writer.
    constexpr int Flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int Fd = ::open(Target.c_str(), O_RDWR | Flags);
    if (Fd < 0 && errno != ENOENT) Fd = ::open(Target.c_str(), O_RDONLY | Flags);
    struct stat Info;
    if (Fd >= 0 && (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))) {
      ::close(Fd);
      return;
    }
    if (Fd < 0) {
      if (errno != ENOENT) return;
      Folder = true;
      Fd = ::open(FolderOfPath(Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (Fd < 0) return;
    }
    TTry Got;
    while ((Got = TryLock(Fd)) == TTry::Busy) {
      const TClock::time_point Now = TClock::now();
      if (Now >= Deadline) {
        ::close(Fd);
        throw TFileError(FileName +
                         ": the store is being saved by another process (its lock "
                         "was not free within " +
                         std::to_string(Timeout.count()) + " ms); it was not saved");
      }
      const auto Jitter = std::chrono::microseconds(Spread() % (Pause.count() + 1));
      std::this_thread::sleep_for(std::min<TClock::duration>(Pause / 2 + Jitter, Deadline - Now));
      Pause = std::min(Pause * 2, std::chrono::microseconds(5000));
    }
    if (Got == TTry::Unsupported) {
      ::close(Fd);
      return;
    }
    // The path may name another file by now, or a file where there was none.
    struct stat Now;
    const bool Named = ::stat(Target.c_str(), &Now) == 0;
    if (Folder ? !Named && errno == ENOENT : Named && SameFile(Now, Info)) {
      FFd = Fd;
      FFolder = Folder;
      return;
    }
    ::close(Fd);
  }
}

void TWriterLock::Adopt(int Fd) {
  Release();
  FFd = Fd;
  FFolder = false;
}

void TWriterLock::Release() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FFolder = false;
}

void TFileVersion::Take(int Fd) {
  Forget();
  struct stat Info;
  if (Fd < 0 || ::fstat(Fd, &Info) != 0) {
    if (Fd >= 0) ::close(Fd);
    return;
  }
  FFd = Fd;
  FDevice = Info.st_dev;
  FInode = Info.st_ino;
  FSize = static_cast<std::uint64_t>(Info.st_size);
  FSeconds = Info.st_mtim.tv_sec;
  FNanoseconds = Info.st_mtim.tv_nsec;
}

void TFileVersion::Copy(int Fd) {
  Take(::fcntl(Fd, F_DUPFD_CLOEXEC, 0));
}

void TFileVersion::SetMissing() {
  Forget();
  FMissing = true;
}

void TFileVersion::Forget() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FMissing = false;
}

bool TFileVersion::Same(int Fd) const {
  if (Fd < 0) return FMissing;
  struct stat Info;
  // The handle keeps the inode alive, so an equal inode number is this very file.
  return FFd >= 0 && ::fstat(Fd, &Info) == 0 && Info.st_dev == FDevice && Info.st_ino == FInode &&
         static_cast<std::uint64_t>(Info.st_size) == FSize && Info.st_mtim.tv_sec == FSeconds &&
         Info.st_mtim.tv_nsec == FNanoseconds;
}

} // namespace quorel::detail
