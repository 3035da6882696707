// Reading and writing files, their stamps, random bytes and memory hints (POSIX).
#include "Posix.h"

#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/mman.h>
#if defined(__linux__) && !defined(QUOREL_PORTABLE_POSIX)
#include <sys/random.h>
#endif
#include <sys/stat.h>

namespace quorel::platform {

using posix::Fail;

void THandle::Close() {
  if (FNative != None) ::close(static_cast<int>(FNative));
  FNative = None;
}

namespace posix {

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
  try {
    const posix::TResolved Resolved = posix::Resolve(Path);
    if (!Resolved.Exists) return TKind::Missing;
    if (S_ISREG(Resolved.Info.st_mode)) return TKind::Regular;
    Reason =
        S_ISDIR(Resolved.Info.st_mode) ? "is a directory, not a file" : "is not a regular file";
  } catch (const posix::TFolderMissing&) {
    return TKind::Missing;
  } catch (const TFileError& Error) {
    const std::string_view What = Error.what();
    Reason = What.starts_with(Path + ": ") ? What.substr(Path.size() + 2) : What;
  }
  return TKind::Other;
}

bool StampOf(const THandle& Handle, TStamp& Stamp) {
  struct stat Info;
  if (!Handle.Valid() || ::fstat(posix::Fd(Handle), &Info) != 0) return false;
  Stamp = StampFrom(Info);
  return true;
}

TKind StampAt(const std::string& Path, TStamp& Stamp) {
  try {
    const posix::TResolved Resolved = posix::Resolve(Path);
    if (!Resolved.Exists) return TKind::Missing;
    Stamp = StampFrom(Resolved.Info);
    return Stamp.Regular ? TKind::Regular : TKind::Other;
  } catch (const posix::TFolderMissing&) {
    return TKind::Missing;
  } catch (const TFileError&) {
    return TKind::Other;
  }
}

THandle Duplicate(const THandle& Handle) {
  return Handle.Valid() ? posix::Own(::fcntl(posix::Fd(Handle), F_DUPFD_CLOEXEC, 0)) : THandle();
}

THandle KeepForIdentity(THandle File) {
  return File;
}

namespace {

// Waits until a FIFO opened without waiting has a writer that wrote or went, as a plain open
// would have waited for one.
void AwaitWriter(int Fd, const std::string& Path) {
  pollfd Watch{Fd, POLLIN, 0};
  while (::poll(&Watch, 1, -1) < 0)
    if (errno != EINTR) Fail(Path, "cannot wait for the writer: ", errno);
}

} // namespace

TReadable OpenToRead(const std::string& Path, TOpenFor For) {
  TReadable File;
  std::optional<posix::TResolved> Resolved;
  try {
    Resolved.emplace(posix::Resolve(Path));
  } catch (const posix::TLinkRefused&) {
    throw;
  } catch (const TFileError&) {
    // A name of this process's own descriptors (/dev/stdin, /proc/self/fd/N) is no path to walk.
    if (For == TOpenFor::Store) throw;
  }
  if (Resolved && Resolved->Exists) {
    File.Handle = posix::Own(::openat(posix::Fd(Resolved->Folder), Resolved->Name.c_str(),
                                      O_RDONLY | posix::ProbeFlags));
  } else if (For == TOpenFor::Stream) {
    File.Handle = posix::Own(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } else {
    errno = ENOENT;
  }
  if (!File.Handle.Valid()) Fail(Path, "cannot open: ", errno);
  struct stat Info;
  const int Fd = posix::Fd(File.Handle);
  const int Error = ::fstat(Fd, &Info) != 0 ? errno : S_ISDIR(Info.st_mode) ? EISDIR : 0;
  if (Error != 0) Fail(Path, "cannot read: ", Error);
  File.Regular = S_ISREG(Info.st_mode);
  File.Size = File.Regular && Info.st_size > 0 ? static_cast<std::uint64_t>(Info.st_size) : 0;
  if (File.Regular) return File;
  // Swapped for something else after it was looked at, or never a store's kind of file.
  if (For == TOpenFor::Store) throw TFileError(Path + ": is not a regular file");
  if (S_ISFIFO(Info.st_mode)) AwaitWriter(Fd, Path);
  // From here on a read waits for what is to come.
  const int Flags = ::fcntl(Fd, F_GETFL);
  if (Flags < 0 || ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) != 0)
    Fail(Path, "cannot read: ", errno);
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
  std::optional<posix::TResolved> Resolved;
  try {
    Resolved.emplace(posix::Resolve(FileName));
  } catch (const posix::TLinkRefused&) {
    throw;
  } catch (const TFileError&) {
    return false; // the replacement says why
  }
  auto Stream = [](const struct stat& Info) {
    return S_ISFIFO(Info.st_mode) || S_ISCHR(Info.st_mode);
  };
  if (!Resolved->Exists || !Stream(Resolved->Info)) return false;
  // Another user's FIFO in a folder anyone may write to could have been planted there to catch
  // what is written.
  auto Planted = [&](const struct stat& Info) {
    return posix::SharedSticky(Resolved->FolderInfo) && Info.st_uid != ::geteuid() &&
           Info.st_uid != Resolved->FolderInfo.st_uid;
  };
  if (Planted(Resolved->Info))
    throw TFileError(FileName + ": belongs to another user (uid " +
                     std::to_string(Resolved->Info.st_uid) +
                     ") in a folder anyone may write to; nothing was written into it");
  const int Dir = posix::Fd(Resolved->Folder);
  const char* Name = Resolved->Name.c_str();
  THandle Out = posix::Own(::openat(Dir, Name, O_WRONLY | posix::ProbeFlags));
  // A FIFO without a reader yet: as "cat > FIFO", the write waits for one. Opening a FIFO acts on
  // nothing but its other end.
  if (!Out.Valid() && errno == ENXIO && S_ISFIFO(Resolved->Info.st_mode))
    Out = posix::Own(::openat(Dir, Name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!Out.Valid()) Fail(FileName, "cannot open: ", errno);
  struct stat Opened;
  if (::fstat(posix::Fd(Out), &Opened) != 0 || !Stream(Opened) || Planted(Opened))
    throw TFileError(FileName + ": changed while it was opened");
  const int Flags = ::fcntl(posix::Fd(Out), F_GETFL);
  if (Flags < 0 || ::fcntl(posix::Fd(Out), F_SETFL, Flags & ~O_NONBLOCK) != 0)
    Fail(FileName, "cannot write: ", errno);
  posix::WriteAll(posix::Fd(Out), FileName, Content.data(), Content.size());
  // A deferred write error shows at the close.
  if (::close(static_cast<int>(Out.Release())) != 0) Fail(FileName, "cannot write: ", errno);
  return true;
}

void RandomBytes(void* Buffer, std::size_t Count) {
  auto* Bytes = static_cast<std::uint8_t*>(Buffer);
  std::size_t Have = 0;
#if defined(__linux__) && !defined(QUOREL_PORTABLE_POSIX)
  while (Have < Count) {
    const ssize_t N = ::getrandom(Bytes + Have, Count - Have, GRND_NONBLOCK);
    if (N <= 0) break;
    Have += static_cast<std::size_t>(N);
  }
#else
  if (const int Fd = ::open("/dev/urandom", O_RDONLY | O_NOCTTY | O_CLOEXEC); Fd >= 0) {
    while (Have < Count) {
      const ssize_t N = ::read(Fd, Bytes + Have, Count - Have);
      if (N == 0 || (N < 0 && errno != EINTR)) break;
      if (N > 0) Have += static_cast<std::size_t>(N);
    }
    ::close(Fd);
  }
#endif
  if (Have == Count) return;
  std::random_device Device;
  for (; Have < Count; ++Have) Bytes[Have] = static_cast<std::uint8_t>(Device());
}

void ReleasePages(void* Begin, std::size_t Size) {
#if defined(MADV_DONTNEED)
  ::madvise(Begin, Size, MADV_DONTNEED);
#else
  (void)Begin;
  (void)Size;
#endif
}

bool PopulatePages(void* Begin, std::size_t Size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE) && !defined(QUOREL_PORTABLE_POSIX)
  return ::madvise(Begin, Size, MADV_POPULATE_WRITE) == 0;
#else
  (void)Begin;
  (void)Size;
  return false;
#endif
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
