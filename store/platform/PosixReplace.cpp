// Replacing a file atomically and durably through a private temporary file beside it (POSIX).
#include "Posix.h"
#include "TemporaryNames.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <thread>
#include <vector>

namespace quorel::platform {

using posix::Fail;

namespace {

// The most names like leftovers a save examines, and the most of them it opens: a folder flooded
// with such names costs each save little, while the few a killed save leaves go at the next.
constexpr int MaxExamined = 4096, MaxOpened = 64;

// Removes temporary files of earlier saves of the same target that were killed. A live save
// holds a lock on its temporary file whenever it has a name: an unnamed one is locked before it
// is linked, and a named one that lost its name to this cleaner before the lock was taken is
// given up by its save (see Create). Only the caller's regular files are opened, decided before
// anything is opened.
void RemoveLeftovers(int Dir, const TTemporaryNames& Names) {
  const int ListFd = ::openat(Dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ListFd < 0) return;
  DIR* List = ::fdopendir(ListFd);
  if (!List) {
    ::close(ListFd);
    return;
  }
  int Examined = 0, Opened = 0;
  while (const dirent* Entry = ::readdir(List)) {
    if (!Names.Matches(Entry->d_name)) continue;
    if (++Examined > MaxExamined) break;
    struct stat Named;
    if (::fstatat(Dir, Entry->d_name, &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(Named.st_mode) || Named.st_uid != ::geteuid())
      continue;
    if (++Opened > MaxOpened) break;
    int Fd = ::openat(Dir, Entry->d_name, O_RDONLY | posix::ProbeFlags);
    if (Fd < 0) Fd = ::openat(Dir, Entry->d_name, O_WRONLY | posix::ProbeFlags);
    if (Fd < 0) continue;
    const THandle File(Fd);
    struct stat Info;
    if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_ino != Named.st_ino ||
        Info.st_dev != Named.st_dev || ::flock(Fd, LOCK_EX | LOCK_NB) != 0)
      continue;
    // Still the file that was locked, not one a live save has just made under the name.
    if (::fstatat(Dir, Entry->d_name, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        Named.st_ino == Info.st_ino && Named.st_dev == Info.st_dev)
      ::unlinkat(Dir, Entry->d_name, 0);
  }
  ::closedir(List);
}

#if defined(O_PATH) && !defined(QUOREL_PORTABLE_POSIX)
// The target as it was checked: a handle that cannot act on whatever it is.
THandle OpenChecked(int Dir, const std::string& Name) {
  return posix::Own(::openat(Dir, Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}
#else
THandle OpenChecked(int Dir, const std::string& Name) {
  THandle File = posix::Own(::openat(Dir, Name.c_str(), O_RDONLY | posix::ProbeFlags));
  if (!File.Valid() && errno == EACCES)
    File = posix::Own(::openat(Dir, Name.c_str(), O_WRONLY | posix::ProbeFlags));
  return File;
}
#endif

// The extended attributes (ACLs among them) of Fd become those of the checked target: attributes
// the folder gave the new file (a default ACL) but the target lacks go first. Attributes the file
// system or the user cannot set are skipped.
void CopyAttributes(int Fd, const THandle& Checked) {
#if defined(__linux__) && !defined(QUOREL_PORTABLE_POSIX)
  auto Names = [](ssize_t Size, const auto& List) {
    std::vector<std::string> Out;
    if (Size <= 0) return Out;
    std::string Buffer(static_cast<std::size_t>(Size), '\0');
    Size = List(Buffer.data(), Buffer.size());
    for (std::size_t At = 0; Size > 0 && At < static_cast<std::size_t>(Size);) {
      Out.emplace_back(Buffer.c_str() + At);
      At += Out.back().size() + 1;
    }
    return Out;
  };
  // A handle of O_PATH reads its attributes through its name in /proc, which is that very file.
  const std::string Self = "/proc/self/fd/" + std::to_string(posix::Fd(Checked));
  const std::vector<std::string> Wanted =
      Names(::listxattr(Self.c_str(), nullptr, 0),
            [&](char* B, std::size_t N) { return ::listxattr(Self.c_str(), B, N); });
  for (const std::string& Name : Names(::flistxattr(Fd, nullptr, 0), [&](char*B, std::size_t N) {
         return ::flistxattr(Fd, B, N);
       }))
    if (std::find(Wanted.begin(), Wanted.end(), Name) == Wanted.end())
      ::fremovexattr(Fd, Name.c_str());
  for (const std::string& Name : Wanted) {
    const ssize_t Size = ::getxattr(Self.c_str(), Name.c_str(), nullptr, 0);
    if (Size < 0) continue;
    std::string Value(static_cast<std::size_t>(Size), '\0');
    const ssize_t Got = ::getxattr(Self.c_str(), Name.c_str(), Value.data(), Value.size());
    if (Got >= 0) ::fsetxattr(Fd, Name.c_str(), Value.data(), static_cast<std::size_t>(Got), 0);
  }
#else
  // No portable interface to extended attributes: owner, group and mode carry over alone.
  (void)Fd;
  (void)Checked;
#endif
}

// Gives the temporary file what the target has: owner and group first (a change of owner
// clears setuid and setgid), then every permission bit, then the extended attributes.
void CopyMetadata(int Fd, const THandle& Checked, const struct stat& Existing,
                  const std::string& FileName) {
  mode_t Mode = Existing.st_mode & 07777;
  if (::geteuid() == 0) {
    if (::fchown(Fd, Existing.st_uid, Existing.st_gid) != 0)
      Fail(FileName, "cannot keep the file's owner: ", errno);
  } else if (::fchown(Fd, static_cast<uid_t>(-1), Existing.st_gid) != 0) {
    // Not a member of the file's group: the group's rights would go to another group.
    Mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
  }
  // Attributes first: removing an ACL can change the permission bits.
  CopyAttributes(Fd, Checked);
  if (::fchmod(Fd, Mode) != 0) Fail(FileName, "cannot keep the file's permissions: ", errno);
}

// Waits only while a cleaner looks at the file.
void LockTemporary(int Fd) {
  while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

#if defined(__linux__) && !defined(QUOREL_PORTABLE_POSIX)
// Flushes what is written of the new content on a thread of its own while the rest is made. The
// disk's flush costs with what came since the last one, so that the commit's own flush waits for
// the last part alone instead of the whole file. A flush's error is kept for the commit: the
// system reports a failed writeback to one flush of the file only.
class TEarlyFlush {
public:
  TEarlyFlush() = default;
  TEarlyFlush(const TEarlyFlush&) = delete;
  TEarlyFlush& operator=(const TEarlyFlush&) = delete;
  ~TEarlyFlush() { Stop(); }

  // Asks for a flush of File once the one under way is done; several requests meanwhile make one.
  void Request(int File) {
    {
      const std::lock_guard Lock(FMutex);
      FWanted = true;
    }
    if (FThread.joinable()) {
      FWake.notify_one();
      return;
    }
    if (FCannotStart) return;
    try {
      FThread = std::thread([this, File] { Run(File); });
    } catch (...) {
      // No thread to spare: the commit's flush does it all, as it would anyway.
      FCannotStart = true;
    }
  }

  // Waits for the flush under way, drops the ones asked for, and returns the first error any
  // flush met (0 for none).
  int Stop() {
    if (FThread.joinable()) {
      {
        const std::lock_guard Lock(FMutex);
        FStopping = true;
      }
      FWake.notify_one();
      FThread.join();
    }
    return FError;
  }

private:
  void Run(int File) {
    std::unique_lock Lock(FMutex);
    for (;;) {
      FWake.wait(Lock, [this] { return FWanted || FStopping; });
      if (FStopping) return;
      FWanted = false;
      Lock.unlock();
      const int Error = ::fdatasync(File) == 0 ? 0 : errno;
      Lock.lock();
      if (Error != 0 && FError == 0) FError = Error;
    }
  }

  std::mutex FMutex;
  std::condition_variable FWake;
  bool FWanted = false, FStopping = false, FCannotStart = false;
  int FError = 0;
  std::thread FThread; // last: joined before the rest goes
};
#else
// Without a way to start the writeback of a range the commit's flush does it all.
class TEarlyFlush {
public:
  void Request(int) {}
  int Stop() { return 0; }
};
#endif

// Files whose last close frees their blocks, closed by a thread that ends once none is left. That
// thread is joined before the library's code goes (at exit, or when it is unloaded), and a forked
// child, which has no such thread, closes its own copies.
class TReleaser {
public:
  ~TReleaser() {
    std::unique_lock Lock(FMutex);
    if (!FJoinable || FOwner != ::getpid()) return;
    FJoinable = false;
    Lock.unlock();
    ::pthread_join(FThread, nullptr);
  }

  void Release(THandle File) {
    std::unique_lock Lock(FMutex);
    if (FJoinable && FOwner != ::getpid()) {
      FJoinable = FBusy = false;
      for (const int Fd : FPending) ::close(Fd);
      FPending.clear();
    }
    try {
      FPending.push_back(posix::Fd(File));
    } catch (...) {
      return; // closed here, by File
    }
    File.Release();
    if (FBusy) return;                               // the running thread takes it too
    if (FJoinable) ::pthread_join(FThread, nullptr); // done with its last file, or about to be
    FJoinable = false;
    if (::pthread_create(&FThread, nullptr, &TReleaser::Run, this) != 0) {
      const THandle Here(FPending.back());
      FPending.pop_back();
      return;
    }
    FJoinable = FBusy = true;
    FOwner = ::getpid();
  }

private:
  static void* Run(void* Self) {
    auto& R = *static_cast<TReleaser*>(Self);
    std::unique_lock Lock(R.FMutex);
    while (!R.FPending.empty()) {
      const int Fd = R.FPending.back();
      R.FPending.pop_back();
      Lock.unlock();
      ::close(Fd);
      Lock.lock();
    }
    R.FBusy = false;
    return nullptr;
  }

  std::mutex FMutex;
  std::vector<int> FPending;
  pthread_t FThread{};
  bool FJoinable = false; // started and not joined
  bool FBusy = false;     // still taking from FPending
  pid_t FOwner = 0;       // the process that started it
};

} // namespace

void ReleaseLater(THandle File) {
  // Below this the close costs less than a thread.
  constexpr off_t Large = 1 << 20;
  struct stat Info;
  if (!File.Valid() || ::fstat(posix::Fd(File), &Info) != 0 || !S_ISREG(Info.st_mode) ||
      Info.st_nlink != 0 || Info.st_size < Large)
    return;
  static TReleaser Releaser;
  Releaser.Release(std::move(File));
}

// A temporary file in the target's folder, locked, with no rights beyond its owner's while it is
// written. It is unnamed where the file system allows (nothing is left if the process dies);
// otherwise it gets a random name no other save holds.
struct TReplacement::TState {
  std::string FileName, Folder, Base;
  THandle Dir, File;
  std::string Name; // empty while unnamed
  std::optional<TTemporaryNames> Names;
  THandle Replaced; // the target as it was checked, kept so that its blocks are freed later
  std::uint64_t WrittenBack = 0; // handed to the disk's writeback so far
  TEarlyFlush Flush;             // after File: stopped before it is closed

  ~TState() {
    if (!Name.empty()) ::unlinkat(posix::Fd(Dir), Name.c_str(), 0);
  }

  void Create(mode_t Mode) {
#if defined(O_TMPFILE) && !defined(QUOREL_PORTABLE_POSIX)
    File = posix::Own(::openat(posix::Fd(Dir), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, Mode));
#endif
    if (File.Valid()) {
      LockTemporary(posix::Fd(File));
      return;
    }
    for (;;) {
      Name = Names->Fresh();
      THandle Fd = posix::Own(::openat(posix::Fd(Dir), Name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode));
      if (!Fd.Valid()) {
        if (errno == EEXIST) continue;
        Name.clear();
        Fail(FileName, "cannot create a file in " + Folder + ": ", errno);
      }
      // Between the creation and the lock a cleaner may have taken the file for a leftover and
      // removed it; then it is given up for another.
      LockTemporary(posix::Fd(Fd));
      struct stat Mine, Named;
      if (::fstat(posix::Fd(Fd), &Mine) == 0 &&
          ::fstatat(posix::Fd(Dir), Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
          Mine.st_ino == Named.st_ino && Mine.st_dev == Named.st_dev) {
        File = std::move(Fd);
        return;
      }
    }
  }

  // Gives an unnamed temporary file a random name in the folder.
  void GiveName() {
#if defined(O_TMPFILE) && !defined(QUOREL_PORTABLE_POSIX)
    const std::string Self = "/proc/self/fd/" + std::to_string(posix::Fd(File));
    for (;;) {
      const std::string Fresh = Names->Fresh();
      // The first form needs a privilege; the second needs /proc.
      if (::linkat(posix::Fd(File), "", posix::Fd(Dir), Fresh.c_str(), AT_EMPTY_PATH) == 0 ||
          ((errno == ENOENT || errno == EPERM) &&
           ::linkat(AT_FDCWD, Self.c_str(), posix::Fd(Dir), Fresh.c_str(), AT_SYMLINK_FOLLOW) ==
               0)) {
        Name = Fresh;
        return;
      }
      if (errno != EEXIST) Fail(FileName, "cannot give the new file its name: ", errno);
    }
#endif
  }
};

TReplacement::TReplacement(const std::string& FileName) : F(std::make_unique<TState>()) {
  if (FileName.empty()) throw TFileError("no file name given");
  F->FileName = FileName;
  const posix::TResolved Target = posix::Resolve(FileName);
  F->Folder = Target.FolderName;
  F->Base = Target.Name;
  F->Dir = posix::OpenFolder(Target, FileName);
  const int Dir = posix::Fd(F->Dir);

  const bool Exists = Target.Exists;
  struct stat Existing = Target.Info;
  THandle Checked;
  if (Exists && S_ISREG(Existing.st_mode)) {
    // What is checked from here on and copied from is the file this handle holds.
    Checked = OpenChecked(Dir, F->Base);
    if (!Checked.Valid() || ::fstat(posix::Fd(Checked), &Existing) != 0)
      Fail(FileName, "cannot examine: ", errno);
    if (Existing.st_ino != Target.Info.st_ino || Existing.st_dev != Target.Info.st_dev)
      throw TFileError(FileName + ": changed while it was examined; it was not replaced");
  }
  if (Exists && S_ISDIR(Existing.st_mode))
    throw TFileError(FileName + ": is a directory, not a file");
  if (Exists && !S_ISREG(Existing.st_mode))
    throw TFileError(FileName + ": is not a regular file (a device, a FIFO or a socket); a store "
                                "is saved only into a regular file");
  // As protected_regular would: in a folder anyone may write to, another user's file may have
  // been planted to be given this content, its owner and mode carried over.
  if (Exists && posix::SharedSticky(Target.FolderInfo) && Existing.st_uid != ::geteuid() &&
      Existing.st_uid != Target.FolderInfo.st_uid)
    throw TFileError(FileName + ": belongs to another user (uid " +
                     std::to_string(Existing.st_uid) +
                     ") in a folder anyone may write to; it was not replaced (remove it, or save "
                     "elsewhere)");
  // As QSaveFile does: the owner's "read-only" is respected, even by root.
  if (Exists && ((Existing.st_mode & S_IWUSR) == 0 ||
                 (::faccessat(Dir, F->Base.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)))
    throw TFileError(FileName + ": the file is read-only; it was not replaced");

  long NameMax = ::fpathconf(Dir, _PC_NAME_MAX);
  if (NameMax <= 0) NameMax = NAME_MAX;
  F->Names.emplace(F->Base, static_cast<std::size_t>(NameMax));
  // A new file takes the umask at once; a replacement is the owner's alone until it has the
  // target's owner and permissions.
  F->Create(Exists ? 0600 : 0666);
  if (Exists) CopyMetadata(posix::Fd(F->File), Checked, Existing, FileName);
  F->Replaced = std::move(Checked);
}

// Not committed: a named temporary file goes with its state.
TReplacement::~TReplacement() = default;

const THandle& TReplacement::Out() const {
  return F->File;
}

void TReplacement::Written(std::uint64_t Bytes) {
  if (Bytes <= F->WrittenBack) return;
#if defined(__linux__) && !defined(QUOREL_PORTABLE_POSIX)
  // The writeback starts at once; the flush makes it durable.
  ::sync_file_range(posix::Fd(F->File), static_cast<off_t>(F->WrittenBack),
                    static_cast<off_t>(Bytes - F->WrittenBack), SYNC_FILE_RANGE_WRITE);
#endif
  F->WrittenBack = Bytes;
  F->Flush.Request(posix::Fd(F->File));
}

THandle TReplacement::Commit(TLock*) {
  // The writers' lock lives beside the file, not on it: nothing of it moves here.
  const int Dir = posix::Fd(F->Dir);
  const int File = posix::Fd(F->File);
  const std::string& FileName = F->FileName;
  if (const int Error = F->Flush.Stop(); Error != 0)
    Fail(FileName, "cannot flush to disk: ", Error);
  if (::fsync(File) != 0) Fail(FileName, "cannot flush to disk: ", errno);
  if (F->Name.empty()) F->GiveName();
  if (::renameat(Dir, F->Name.c_str(), Dir, F->Base.c_str()) != 0)
    Fail(FileName, "cannot replace the file: ", errno);
  F->Name.clear();
  // The rename is durable only once the folder itself is on disk. A file system that cannot
  // flush folders at all (EINVAL) has nothing more to offer.
  if (::fsync(Dir) != 0 && errno != EINVAL)
    Fail(FileName, "replaced, but the folder could not be flushed to disk: ", errno);
  // The replaced file goes with its last handle, and freeing a large one's blocks takes a while.
  ReleaseLater(std::move(F->Replaced));
  // The cleaners' lock is let go, and what stays open is only to tell this version by.
  ::flock(File, LOCK_UN);
  THandle Version = std::move(F->File);
  RemoveLeftovers(Dir, *F->Names);
  return Version;
}

} // namespace quorel::platform
