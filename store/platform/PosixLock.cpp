// The writers' lock of a store file: flock on a lock file beside it that only its writers can
// open (POSIX).
#include "Posix.h"
#include "TemporaryNames.h"

#include <climits>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/file.h>
#include <vector>

namespace quorel::platform {

struct TLock::TState {
  THandle Folder, File; // the lock file's folder and the lock file, flocked
  std::string Name;     // of the lock file in Folder
};

TLock::TLock() : F(std::make_unique<TState>()) {}
TLock::~TLock() {
  Release();
}
TLock::TLock(TLock&&) noexcept = default;
TLock& TLock::operator=(TLock&& Other) noexcept {
  if (this != &Other) {
    Release();
    F = std::move(Other.F);
  }
  return *this;
}

bool TLock::Held() const {
  return F && F->File.Valid();
}

namespace {

bool SameFile(const struct stat& A, const struct stat& B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// Whether the user Uid is a member of the group Gid.
bool InGroup(uid_t Uid, gid_t Gid) {
  long Size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> Buffer(static_cast<std::size_t>(Size > 0 ? Size : 16384));
  passwd Entry, *Found = nullptr;
  if (::getpwuid_r(Uid, &Entry, Buffer.data(), Buffer.size(), &Found) != 0 || !Found) return false;
  if (Found->pw_gid == Gid) return true;
  int Count = 64;
  std::vector<gid_t> Groups(static_cast<std::size_t>(Count));
  while (::getgrouplist(Found->pw_name, Found->pw_gid, Groups.data(), &Count) < 0) {
    if (Count <= static_cast<int>(Groups.size())) return false;
    Groups.resize(static_cast<std::size_t>(Count));
  }
  for (int I = 0; I < Count; ++I)
    if (Groups[static_cast<std::size_t>(I)] == Gid) return true;
  return false;
}

// The permission bits of the lock file: read and write for each class that may write the store.
mode_t LockMode(const struct stat* Store) {
  mode_t Mode = 0600;
  if (Store && (Store->st_mode & S_IWGRP)) Mode |= 0060;
  if (Store && (Store->st_mode & S_IWOTH)) Mode |= 0006;
  return Mode;
}

// Whether Lock, found in the folder, is one that a writer of the store made: it belongs to the
// caller, the store's owner, the folder's owner or a member of the store's group who may write
// it, and lets no one open it who may not write the store. Anything else may have been planted
// to hold writers off, and is not waited for.
bool Trusted(const struct stat& Lock, const struct stat* Store, const struct stat& Folder) {
  if (!S_ISREG(Lock.st_mode) || Lock.st_nlink > 1) return false;
  if ((Lock.st_mode & 07777 & ~LockMode(Store)) != 0) return false;
  if ((Lock.st_mode & 0060) != 0 && (!Store || Lock.st_gid != Store->st_gid)) return false;
  const uid_t Owner = Lock.st_uid;
  if (Owner == ::geteuid() || Owner == 0 || Owner == Folder.st_uid) return true;
  if (!Store) return false;
  if (Owner == Store->st_uid) return true;
  return (Store->st_mode & S_IWGRP) && InGroup(Owner, Store->st_gid);
}

} // namespace

void TLock::Release() {
  if (!F) return; // moved from
  if (F->File.Valid()) {
    // Removed while still held, so that a writer who opened it before is told by its name that
    // it holds nothing (see TryLock). Where it cannot be removed it stays for the next writer.
    struct stat Mine, Named;
    if (::fstat(posix::Fd(F->File), &Mine) == 0 &&
        ::fstatat(posix::Fd(F->Folder), F->Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(Mine, Named))
      ::unlinkat(posix::Fd(F->Folder), F->Name.c_str(), 0);
  }
  F->File.Close();
  F->Folder.Close();
  F->Name.clear();
}

// The lock file of "x.quorel" is ".x.quorel.<tag>-lock" beside the file the path ends at, so that
// every link to a store shares its lock. A writer opens it, or creates it (O_EXCL, never
// following a link), then flocks it; once granted, the name must still name that very file: a
// holder removes it before letting go, so whoever still had the old one open tries again.
TTry TryLock(const std::string& FileName, TLock& Lock) {
  Lock.Release();
  if (!Lock.F) Lock.F = std::make_unique<TLock::TState>();
  for (;;) {
    std::optional<posix::TResolved> Resolved;
    try {
      Resolved.emplace(posix::Resolve(FileName));
    } catch (const posix::TFolderMissing&) {
      return TTry::None; // nowhere to save either: the save says why
    }
    posix::TResolved& Target = *Resolved;
    // The save refuses such a target; nothing to lock.
    if (Target.Exists && !S_ISREG(Target.Info.st_mode)) return TTry::None;
    THandle Folder = posix::OpenFolder(Target, FileName);
    const int Dir = posix::Fd(Folder);
    long NameMax = ::fpathconf(Dir, _PC_NAME_MAX);
    if (NameMax <= 0) NameMax = NAME_MAX;
    const std::string Name =
        TTemporaryNames(Target.Name, static_cast<std::size_t>(NameMax)).Prefix() + "lock";
    const struct stat* Store = Target.Exists ? &Target.Info : nullptr;

    struct stat Found;
    THandle File;
    // Decided before anything is opened: a FIFO or device planted under the name is never opened.
    if (::fstatat(Dir, Name.c_str(), &Found, AT_SYMLINK_NOFOLLOW) == 0) {
      // Being removed by its holder at this moment.
      if (Found.st_nlink == 0) continue;
      if (!Trusted(Found, Store, Target.FolderInfo)) return TTry::None;
      File = posix::Own(::openat(Dir, Name.c_str(), O_RDWR | posix::ProbeFlags));
      if (!File.Valid()) {
        if (errno == ENOENT) continue; // removed by its holder meanwhile
        return TTry::None;             // not this user's to open: saves go on unlocked
      }
    } else if (errno == ENOENT) {
      const mode_t Mode = LockMode(Store);
      File = posix::Own(
          ::openat(Dir, Name.c_str(), O_RDWR | O_CREAT | O_EXCL | posix::ProbeFlags, Mode));
      if (!File.Valid()) {
        if (errno == EEXIST) continue;
        return TTry::None; // a folder this user cannot create in: nothing can be locked here
      }
      // The umask may have taken bits the store's other writers need; root makes it the
      // store's owner's, so that the owner can take it too.
      ::fchmod(posix::Fd(File), Mode);
      if (Store && ::geteuid() == 0) ::fchown(posix::Fd(File), Store->st_uid, Store->st_gid);
    } else {
      return TTry::None;
    }
    struct stat Info, Named;
    if (::fstat(posix::Fd(File), &Info) != 0) return TTry::None;
    // Removed by its holder, or replaced, since it was looked at.
    if (Info.st_nlink == 0 || ::fstatat(Dir, Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(Named, Info))
      continue;
    if (!Trusted(Info, Store, Target.FolderInfo)) return TTry::None;
    for (;;) {
      if (::flock(posix::Fd(File), LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? TTry::Busy : TTry::None;
    }
    if (::fstatat(Dir, Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(Named, Info))
      continue;
    Lock.F->Folder = std::move(Folder);
    Lock.F->File = std::move(File);
    Lock.F->Name = Name;
    return TTry::Locked;
  }
}

} // namespace quorel::platform
