// Replacing a file atomically and durably through a private temporary file beside it (POSIX).
#include "Posix.h"
#include "PosixLock.h"
#include "TemporaryNames.h"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace quorel::platform {

using posix::Fail;

namespace {

// Removes temporary files of earlier saves of the same target that were killed. A live save
// holds a lock on its temporary file whenever it has a name: an unnamed one is locked before it
// is linked, and a named one that lost its name to this cleaner before the lock was taken is
// given up by its save (see CreateTemporary).
void RemoveLeftovers(int Dir, const TTemporaryNames& Names) {
  const int ListFd = ::dup(Dir);
  if (ListFd < 0) return;
  DIR* List = ::fdopendir(ListFd);
  if (!List) {
    ::close(ListFd);
    return;
  }
  ::rewinddir(List);
  while (const dirent* Entry = ::readdir(List)) {
    if (!Names.Matches(Entry->d_name)) continue;
    int Fd = ::openat(Dir, Entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) Fd = ::openat(Dir, Entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) continue;
    const THandle File(Fd);
    struct stat Info, Named;
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))
      continue;
    if (::fstatat(Dir, Entry->d_name, &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        Named.st_ino == Info.st_ino && Named.st_dev == Info.st_dev)
      ::unlinkat(Dir, Entry->d_name, 0);
  }
  ::closedir(List);
}

// Gives the temporary file what the target has: owner and group first (a change of owner
// clears setuid and setgid), then every permission bit, then the extended attributes, ACLs
// among them. Attributes the file system or the user cannot set are skipped.
void CopyMetadata(int Fd, const std::string& Target, const struct stat& Existing,
                  const std::string& FileName) {
  mode_t Mode = Existing.st_mode & 07777;
  if (::geteuid() == 0) {
    if (::fchown(Fd, Existing.st_uid, Existing.st_gid) != 0)
      Fail(FileName, "cannot keep the file's owner: ", errno);
  } else if (::fchown(Fd, static_cast<uid_t>(-1), Existing.st_gid) != 0) {
    // Not a member of the file's group: the group's rights would go to another group.
    Mode &= ~static_cast<mode_t>(S_ISGID | S_IRWXG);
  }
  // Attributes the folder gave the new file (a default ACL) but the target lacks go first.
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
  const std::vector<std::string> Wanted =
      Names(::listxattr(Target.c_str(), nullptr, 0),
            [&](char* B, std::size_t N) { return ::listxattr(Target.c_str(), B, N); });
  for (const std::string& Name : Names(::flistxattr(Fd, nullptr, 0), [&](char*B, std::size_t N) {
         return ::flistxattr(Fd, B, N);
       }))
    if (std::find(Wanted.begin(), Wanted.end(), Name) == Wanted.end())
      ::fremovexattr(Fd, Name.c_str());
  if (::fchmod(Fd, Mode) != 0) Fail(FileName, "cannot keep the file's permissions: ", errno);
  for (const std::string& Name : Wanted) {
    const ssize_t Size = ::getxattr(Target.c_str(), Name.c_str(), nullptr, 0);
    if (Size < 0) continue;
    std::string Value(static_cast<std::size_t>(Size), '\0');
    const ssize_t Got = ::getxattr(Target.c_str(), Name.c_str(), Value.data(), Value.size());
    if (Got >= 0) ::fsetxattr(Fd, Name.c_str(), Value.data(), static_cast<std::size_t>(Got), 0);
  }
}

// Waits only while a cleaner looks at the file.
void LockTemporary(int Fd) {
  while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

} // namespace

// A temporary file in the target's folder, locked, with no rights beyond its owner's while it is
// written. It is unnamed where the file system allows (nothing is left if the process dies);
// otherwise it gets a random name no other save holds.
struct TReplacement::TState {
  std::string FileName, Folder, Base;
  THandle Dir, File;
  std::string Name; // empty while unnamed
  std::optional<TTemporaryNames> Names;

  ~TState() {
    if (!Name.empty()) ::unlinkat(posix::Fd(Dir), Name.c_str(), 0);
  }

  void Create(mode_t Mode) {
#if defined(O_TMPFILE)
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
  }
};

TReplacement::TReplacement(const std::string& FileName) : F(std::make_unique<TState>()) {
  if (FileName.empty()) throw TFileError("no file name given");
  F->FileName = FileName;
  const std::string Target = posix::FollowLinks(FileName);
  F->Folder = posix::FolderOf(Target);
  F->Base = posix::BaseNameOf(Target);
  F->Dir = posix::Own(::open(F->Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!F->Dir.Valid()) Fail(FileName, "cannot save in the folder " + F->Folder + ": ", errno);
  const int Dir = posix::Fd(F->Dir);

  struct stat Existing;
  const bool Exists = ::fstatat(Dir, F->Base.c_str(), &Existing, 0) == 0;
  if (!Exists && errno != ENOENT) Fail(FileName, "cannot examine: ", errno);
  if (Exists && S_ISDIR(Existing.st_mode))
    throw TFileError(FileName + ": is a directory, not a file");
  if (Exists && !S_ISREG(Existing.st_mode))
    throw TFileError(FileName + ": is not a regular file (a device, a FIFO or a socket); a store "
                                "is saved only into a regular file");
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
  if (Exists) CopyMetadata(posix::Fd(F->File), Target, Existing, FileName);
}

// Not committed: a named temporary file goes with its state.
TReplacement::~TReplacement() = default;

const THandle& TReplacement::Out() const {
  return F->File;
}

THandle TReplacement::Commit(TLock* Held) {
  const int Dir = posix::Fd(F->Dir);
  const int File = posix::Fd(F->File);
  const std::string& FileName = F->FileName;
  if (::fsync(File) != 0) Fail(FileName, "cannot flush to disk: ", errno);
  if (F->Name.empty()) F->GiveName();
  // Taken while the name is still this save's own.
  THandle Handle = posix::Own(::openat(Dir, F->Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!Handle.Valid()) Fail(FileName, "cannot open the new file: ", errno);
  // The new file is born locked, so the lock held passes to it without a gap.
  THandle NewLock;
  if (Held && Held->Held()) {
    NewLock = Duplicate(F->File);
    if (!NewLock.Valid()) Fail(FileName, "cannot keep the new file's lock: ", errno);
  }
  if (::renameat(Dir, F->Name.c_str(), Dir, F->Base.c_str()) != 0)
    Fail(FileName, "cannot replace the file: ", errno);
  F->Name.clear();
  if (NewLock.Valid()) posix::AdoptLock(*Held, std::move(NewLock));
  // The rename is durable only once the folder itself is on disk. A file system that cannot
  // flush folders at all (EINVAL) has nothing more to offer.
  if (::fsync(Dir) != 0 && errno != EINVAL)
    Fail(FileName, "replaced, but the folder could not be flushed to disk: ", errno);
  F->File.Close();
  RemoveLeftovers(Dir, *F->Names);
  return Handle;
}

} // namespace quorel::platform
