// Reading and writing files, their stamps, random bytes and memory hints (POSIX).
#include "Posix.h"

#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>

namespace quorel::platform {

using posix::Fail;

void THandle::Close() {
  if (FNative != None) ::close(static_cast<int>(FNative));
  FNative = None;
}

namespace posix {

std::string FolderOf(const std::string& Path) {
  const auto Slash = Path.find_last_of('/');
  if (Slash == std::string::npos) return ".";
  if (Slash == 0) return "/";
  return Path.substr(0, Slash);
}

std::string BaseNameOf(const std::string& Path) {
  const auto Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string FollowLinks(const std::string& FileName) {
  std::string Path = FileName;
  for (int Hops = 0; Hops < 40; ++Hops) {
    struct stat Info;
    if (::lstat(Path.c_str(), &Info) != 0 || !S_ISLNK(Info.st_mode)) return Path;
    std::string Target(static_cast<std::size_t>(Info.st_size > 0 ? Info.st_size : 4096), '\0');
    const ssize_t N = ::readlink(Path.c_str(), Target.data(), Target.size());
    if (N < 0) Fail(FileName, "cannot read the symbolic link: ", errno);
    Target.resize(static_cast<std::size_t>(N));
    Path = (Target.starts_with('/') ? Target : FolderOf(Path) + "/" + Target);
  }
  Fail(FileName, "cannot follow the symbolic link: ", ELOOP);
}

void WriteAll(int Fd, const std::string& FileName, const void* Data, std::size_t Count) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  std::size_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::write(Fd, Bytes + Done, Count - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      Fail(FileName, "cannot write: ", errno);
    }
    Done += static_cast<std::size_t>(N);
  }
}

} // namespace posix

namespace {

TStamp StampFrom(const struct stat& Info) {
  TStamp Stamp;
  Stamp.Device = Info.st_dev;
  Stamp.File = Info.st_ino;
  Stamp.Size = static_cast<std::uint64_t>(Info.st_size);
  Stamp.Seconds = Info.st_mtim.tv_sec;
  Stamp.Nanoseconds = Info.st_mtim.tv_nsec;
  Stamp.Regular = S_ISREG(Info.st_mode);
  return Stamp;
}

} // namespace

TKind KindOf(const std::string& Path, std::string& Reason) {
  struct stat Info;
  if (::stat(Path.c_str(), &Info) != 0) {
    if (errno == ENOENT) return TKind::Missing;
    Reason = std::strerror(errno);
    return TKind::Other;
  }
  if (S_ISREG(Info.st_mode)) return TKind::Regular;
  Reason = S_ISDIR(Info.st_mode) ? "is a directory, not a file" : "is not a regular file";
  return TKind::Other;
}

bool StampOf(const THandle& Handle, TStamp& Stamp) {
  struct stat Info;
  if (!Handle.Valid() || ::fstat(posix::Fd(Handle), &Info) != 0) return false;
  Stamp = StampFrom(Info);
  return true;
}

TKind StampAt(const std::string& Path, TStamp& Stamp) {
  struct stat Info;
  if (::stat(Path.c_str(), &Info) != 0) return errno == ENOENT ? TKind::Missing : TKind::Other;
  Stamp = StampFrom(Info);
  return Stamp.Regular ? TKind::Regular : TKind::Other;
}

THandle Duplicate(const THandle& Handle) {
  return Handle.Valid() ? posix::Own(::fcntl(posix::Fd(Handle), F_DUPFD_CLOEXEC, 0)) : THandle();
}

THandle KeepForIdentity(THandle File) {
  return File;
}

TReadable OpenToRead(const std::string& Path, TOpenFor) {
  TReadable File;
  File.Handle = posix::Own(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!File.Handle.Valid()) Fail(Path, "cannot open: ", errno);
  struct stat Info;
  const int Fd = posix::Fd(File.Handle);
  const int Error = ::fstat(Fd, &Info) != 0 ? errno : S_ISDIR(Info.st_mode) ? EISDIR : 0;
  if (Error != 0) Fail(Path, "cannot read: ", Error);
  File.Regular = S_ISREG(Info.st_mode);
  File.Size = File.Regular && Info.st_size > 0 ? static_cast<std::uint64_t>(Info.st_size) : 0;
  return File;
}

std::size_t Read(const THandle& Handle, void* Buffer, std::size_t Count, const std::string& Path) {
  for (;;) {
    const ssize_t N = ::read(posix::Fd(Handle), Buffer, Count);
    if (N >= 0) return static_cast<std::size_t>(N);
    if (errno != EINTR) Fail(Path, "cannot read: ", errno);
  }
}

void Write(const THandle& Handle, const void* Data, std::size_t Count, const std::string& Path) {
  posix::WriteAll(posix::Fd(Handle), Path, Data, Count);
}

void StartWriteback(const THandle& Handle, std::uint64_t Offset, std::uint64_t Count) {
#if defined(__linux__)
  ::sync_file_range(posix::Fd(Handle), static_cast<off_t>(Offset), static_cast<off_t>(Count),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)Handle;
  (void)Offset;
  (void)Count;
#endif
}

namespace {

// The descriptor of this process that a name like /dev/stdout or /dev/fd/3 stands for, when it
// is open for writing; -1 otherwise.
int OwnDescriptor(const std::string& FileName) {
  int Fd = -1;
  if (FileName == "/dev/stdout") Fd = 1;
  if (FileName == "/dev/stderr") Fd = 2;
  for (const std::string_view Folder : {"/dev/fd/", "/proc/self/fd/"})
    if (FileName.starts_with(Folder) && FileName.size() > Folder.size() &&
        FileName.size() - Folder.size() < 9 &&
        FileName.find_first_not_of("0123456789", Folder.size()) == std::string::npos)
      Fd = std::stoi(FileName.substr(Folder.size()));
  if (Fd < 0) return -1;
  const int Flags = ::fcntl(Fd, F_GETFL);
  return Flags >= 0 && (Flags & O_ACCMODE) != O_RDONLY ? Fd : -1;
}

} // namespace

bool WriteToStream(const std::string& FileName, std::span<const std::uint8_t> Content) {
  // Written where the descriptor stands, so that a log opened for appending gets appended to.
  if (const int Fd = OwnDescriptor(FileName); Fd >= 0) {
    posix::WriteAll(Fd, FileName, Content.data(), Content.size());
    return true;
  }
  struct stat Info;
  if (::stat(FileName.c_str(), &Info) != 0 || (!S_ISFIFO(Info.st_mode) && !S_ISCHR(Info.st_mode)))
    return false;
  THandle Out = posix::Own(::open(FileName.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!Out.Valid()) Fail(FileName, "cannot open: ", errno);
  struct stat Opened;
  if (::fstat(posix::Fd(Out), &Opened) != 0 ||
      (!S_ISFIFO(Opened.st_mode) && !S_ISCHR(Opened.st_mode)))
    throw TFileError(FileName + ": changed while it was opened");
  posix::WriteAll(posix::Fd(Out), FileName, Content.data(), Content.size());
  // A deferred write error shows at the close.
  if (::close(static_cast<int>(Out.Release())) != 0) Fail(FileName, "cannot write: ", errno);
  return true;
}

void RandomBytes(void* Buffer, std::size_t Count) {
  auto* Bytes = static_cast<std::uint8_t*>(Buffer);
  std::size_t Have = 0;
  while (Have < Count) {
    const ssize_t N = ::getrandom(Bytes + Have, Count - Have, GRND_NONBLOCK);
    if (N <= 0) break;
    Have += static_cast<std::size_t>(N);
  }
  if (Have == Count) return;
  std::random_device Device;
  for (; Have < Count; ++Have) Bytes[Have] = static_cast<std::uint8_t>(Device());
}

void AdviseHugePages(void* Begin, std::size_t Size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::madvise(Begin, Size, MADV_HUGEPAGE);
#else
  (void)Begin;
  (void)Size;
#endif
}

} // namespace quorel::platform
