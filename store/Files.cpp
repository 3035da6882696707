// Whole-file reads and atomic, durable replacement of a file (POSIX).
#include "Files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <random>
#include <stdexcept>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quorel {

namespace {

[[noreturn]] void Fail(const std::string& FileName, const std::string& What, int Error) {
  throw TFileError(FileName + ": " + What + std::strerror(Error));
}

class TFileDescriptor {
public:
  explicit TFileDescriptor(int Fd) : FFd(Fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return FFd; }
  int Release() { return std::exchange(FFd, -1); }
  void Reset(int Fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = Fd;
  }
  // Closes and reports the error close saw (a deferred write error on some file systems).
  int Close() {
    const int Result = ::close(FFd);
    FFd = -1;
    return Result == 0 ? 0 : errno;
  }

private:
  int FFd;
};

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

// The file a chain of symbolic links ends at; relative links resolve against their own folder.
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

void WriteAll(int Fd, const std::string& FileName, std::span<const std::uint8_t> Content) {
  std::size_t Done = 0;
  while (Done < Content.size()) {
    const ssize_t N = ::write(Fd, Content.data() + Done, Content.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      Fail(FileName, "cannot write: ", errno);
    }
    Done += static_cast<std::size_t>(N);
  }
}

// Writes through a buffer to a file, from its start on; a writer that seeks is refused.
class TFileWriteStream : public TStream {
public:
  TFileWriteStream(int Fd, const std::string& FileName) : FFd(Fd), FFileName(FileName) {
    FBuffer.reserve(BufferSize);
  }
  std::size_t Read(void*, std::size_t) override { throw std::logic_error("write-only stream"); }
  void Write(const void* Data, std::size_t Count) override {
    if (FPosition != FWritten) throw std::logic_error("the file is written in order only");
    const auto* Bytes = static_cast<const std::uint8_t*>(Data);
    if (FBuffer.size() + Count > BufferSize) Flush();
    if (Count >= BufferSize) {
      WriteAll(FFd, FFileName, {Bytes, Count});
      FWritten += Count;
      StartWriteback();
    } else {
      FBuffer.insert(FBuffer.end(), Bytes, Bytes + Count);
      FWritten += Count;
    }
    FPosition = FWritten;
  }
  std::size_t Size() const override { return FWritten; }
  void SetSize(std::size_t NewSize) override {
    if (NewSize != FWritten) throw std::logic_error("the file is written in order only");
  }
  void Flush() {
    WriteAll(FFd, FFileName, FBuffer);
    FBuffer.clear();
    StartWriteback();
  }

private:
  // The disk starts on what is written while the rest is still being made, so that the closing
  // fsync waits for the last part only. A hint: fsync still decides, and reports any error.
  void StartWriteback() {
#if defined(__linux__)
    if (FWritten - FWrittenBack < BufferSize) return;
    ::sync_file_range(FFd, static_cast<off_t>(FWrittenBack),
                      static_cast<off_t>(FWritten - FWrittenBack), SYNC_FILE_RANGE_WRITE);
    FWrittenBack = FWritten;
#endif
  }

  static constexpr std::size_t BufferSize = 1 << 20;
  int FFd;
  const std::string& FFileName;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FWritten = 0;     // given to Write, buffered or not
  std::size_t FWrittenBack = 0; // handed to the disk's writeback
};

} // namespace

std::string ResolveLinks(const std::string& FileName) {
  return FollowLinks(FileName);
}

std::string FolderOfPath(const std::string& Path) {
  return FolderOf(Path);
}

TFileState FileStateOf(const std::string& FileName, std::string& Reason) {
  struct stat Info;
  if (::stat(FileName.c_str(), &Info) != 0) {
    if (errno == ENOENT) return TFileState::Missing;
    Reason = std::strerror(errno);
    return TFileState::Other;
  }
  if (S_ISREG(Info.st_mode)) return TFileState::Regular;
  Reason = S_ISDIR(Info.st_mode) ? "is a directory, not a file" : "is not a regular file";
  return TFileState::Other;
}

TFileReader::TFileReader(const std::string& FileName)
    : FFileName(FileName), FFd(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (FFd < 0) Fail(FileName, "cannot open: ", errno);
  struct stat Info;
  const int Error = ::fstat(FFd, &Info) != 0 ? errno : S_ISDIR(Info.st_mode) ? EISDIR : 0;
  if (Error != 0) {
    ::close(FFd);
    Fail(FileName, "cannot read: ", Error);
  }
  FRegular = S_ISREG(Info.st_mode);
  FSize = FRegular && Info.st_size > 0 ? static_cast<std::size_t>(Info.st_size) : 0;
}

TFileReader::~TFileReader() {
  ::close(FFd);
}

std::size_t TFileReader::Read(std::uint8_t* Buffer, std::size_t Count) {
  for (;;) {
    const ssize_t N = ::read(FFd, Buffer, Count);
    if (N >= 0) return static_cast<std::size_t>(N);
    if (errno != EINTR) Fail(FFileName, "cannot read: ", errno);
  }
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName, std::size_t Limit) {
  TFileReader File(FileName);
  const std::size_t Most = File.Regular() ? SIZE_MAX : Limit;
  std::vector<std::uint8_t> Content;
  std::size_t Have = 0;
  try {
    // Room for the size it had when opened; a file that grows meanwhile is read to its end too.
    Content.resize(File.Size());
    for (;;) {
      if (Have == Content.size()) {
        if (Have > Most)
          throw TFileError(FileName + ": more than " + std::to_string(Limit) +
                           " bytes, the most read from anything but a regular file");
        std::size_t Grow = std::max<std::size_t>(65536, Have / 2);
        // One byte past the limit tells that there is more.
        if (Most != SIZE_MAX) Grow = std::min(Grow, Most + 1 - Have);
        Content.resize(Have + Grow);
      }
      const std::size_t N = File.Read(Content.data() + Have, Content.size() - Have);
      if (N == 0) break;
      Have += N;
    }
  } catch (const std::bad_alloc&) {
    throw TFileError(FileName + ": out of memory while reading it (" + std::to_string(Have) +
                     " bytes read)");
  }
  Content.resize(Have);
  return Content;
}

void ReplaceFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Content) {
  ReplaceFileAtomically(FileName, [&](TStream& Out) { Out.Write(Content.data(), Content.size()); });
}

namespace {

// Temporary names: "." + the target's name (shortened to fit) + "." + a tag of the whole name +
// "-" + a random part + ".tmp". The tag tells leftovers of this target from those of another
// whose shortened name is the same.
constexpr std::string_view TemporarySuffix = ".tmp";
constexpr std::size_t TagSize = 8, RandomSize = 10;
constexpr std::size_t TemporaryExtra = 1 + 1 + TagSize + 1 + RandomSize + TemporarySuffix.size();
constexpr std::string_view RandomChars = "0123456789abcdefghijklmnopqrstuvwxyz";

// The part of every temporary name of Base up to the random part.
std::string TemporaryPrefix(const std::string& Base, long NameMax) {
  std::size_t Keep = NameMax > static_cast<long>(TemporaryExtra)
                         ? static_cast<std::size_t>(NameMax) - TemporaryExtra
                         : 0;
  Keep = std::min(Keep, Base.size());
  // Never cut a UTF-8 sequence in two.
  while (Keep > 0 && Keep < Base.size() && (static_cast<unsigned char>(Base[Keep]) & 0xC0) == 0x80)
    --Keep;
  std::uint32_t Hash = 2166136261u; // FNV-1a
  for (const char C : Base) Hash = (Hash ^ static_cast<unsigned char>(C)) * 16777619u;
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Tag(TagSize, '0');
  for (std::size_t I = 0; I < TagSize; ++I) Tag[I] = Hex[(Hash >> (4 * I)) & 15];
  // Appended piece by piece: g++ 12 sees an overlap that is not there in "." + ... (-Wrestrict).
  std::string Prefix;
  Prefix.reserve(Keep + TagSize + 3);
  Prefix += '.';
  Prefix.append(Base, 0, Keep);
  Prefix += '.';
  Prefix += Tag;
  Prefix += '-';
  return Prefix;
}

std::string RandomPart() {
  std::uint8_t Bytes[RandomSize];
  if (::getrandom(Bytes, sizeof Bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof Bytes)) {
    std::random_device Device;
    for (std::uint8_t& B : Bytes) B = static_cast<std::uint8_t>(Device());
  }
  std::string Part(RandomSize, '0');
  for (std::size_t I = 0; I < RandomSize; ++I) Part[I] = RandomChars[Bytes[I] % RandomChars.size()];
  return Part;
}

bool IsTemporaryOf(std::string_view Name, const std::string& Prefix) {
  if (Name.size() != Prefix.size() + RandomSize + TemporarySuffix.size() ||
      !Name.starts_with(Prefix) || !Name.ends_with(TemporarySuffix))
    return false;
  return Name.substr(Prefix.size(), RandomSize).find_first_not_of(RandomChars) ==
         std::string_view::npos;
}

// Removes temporary files of earlier saves of the same target that were killed. A live save
// holds a lock on its temporary file whenever it has a name: an unnamed one is locked before it
// is linked, and a named one that lost its name to this cleaner before the lock was taken is
// given up by its save (see CreateTemporary).
void RemoveLeftovers(int Dir, const std::string& Prefix) {
  const int ListFd = ::dup(Dir);
  if (ListFd < 0) return;
  DIR* List = ::fdopendir(ListFd);
  if (!List) {
    ::close(ListFd);
    return;
  }
  ::rewinddir(List);
  while (const dirent* Entry = ::readdir(List)) {
    if (!IsTemporaryOf(Entry->d_name, Prefix)) continue;
    int Fd = ::openat(Dir, Entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) Fd = ::openat(Dir, Entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) continue;
    TFileDescriptor File(Fd);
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

// A temporary file in Dir, locked, with no rights beyond its owner's while it is written. It
// is unnamed where the file system allows (nothing is left if the process dies); otherwise it
// gets a random name no other save holds.
struct TTemporary {
  int Fd = -1;
  std::string Name; // empty while unnamed
};

// Waits only while a cleaner looks at the file.
void Lock(int Fd) {
  while (::flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

TTemporary CreateTemporary(int Dir, const std::string& Prefix, mode_t Mode,
                           const std::string& FileName, const std::string& Folder) {
  TTemporary Temporary;
#if defined(O_TMPFILE)
  Temporary.Fd = ::openat(Dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, Mode);
#endif
  if (Temporary.Fd >= 0) {
    Lock(Temporary.Fd);
    return Temporary;
  }
  for (;;) {
    Temporary.Name = Prefix + RandomPart() + std::string(TemporarySuffix);
    TFileDescriptor Fd(::openat(Dir, Temporary.Name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode));
    if (Fd.Get() < 0) {
      if (errno == EEXIST) continue;
      Fail(FileName, "cannot create a file in " + Folder + ": ", errno);
    }
    // Between the creation and the lock a cleaner may have taken the file for a leftover and
    // removed it; then it is given up for another.
    Lock(Fd.Get());
    struct stat Mine, Named;
    if (::fstat(Fd.Get(), &Mine) == 0 &&
        ::fstatat(Dir, Temporary.Name.c_str(), &Named, AT_SYMLINK_NOFOLLOW) == 0 &&
        Mine.st_ino == Named.st_ino && Mine.st_dev == Named.st_dev) {
      Temporary.Fd = Fd.Release();
      return Temporary;
    }
  }
}

// Gives an unnamed temporary file a random name in Dir.
void NameTemporary(int Dir, TTemporary& Temporary, const std::string& Prefix,
                   const std::string& FileName) {
  const std::string Self = "/proc/self/fd/" + std::to_string(Temporary.Fd);
  for (;;) {
    const std::string Name = Prefix + RandomPart() + std::string(TemporarySuffix);
    // The first form needs a privilege; the second needs /proc.
    if (::linkat(Temporary.Fd, "", Dir, Name.c_str(), AT_EMPTY_PATH) == 0 ||
        ((errno == ENOENT || errno == EPERM) &&
         ::linkat(AT_FDCWD, Self.c_str(), Dir, Name.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      Temporary.Name = Name;
      return;
    }
    if (errno != EEXIST) Fail(FileName, "cannot give the new file its name: ", errno);
  }
}

} // namespace

void ReplaceFileAtomically(const std::string& FileName,
                           const std::function<void(TStream& Out)>& WriteContent, int* NewFile,
                           int* NewLock) {
  if (FileName.empty()) throw TFileError("no file name given");
  const std::string Target = FollowLinks(FileName);
  const std::string Folder = FolderOf(Target);
  const std::string Base = BaseNameOf(Target);
  TFileDescriptor Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() < 0) Fail(FileName, "cannot save in the folder " + Folder + ": ", errno);

  struct stat Existing;
  const bool Exists = ::fstatat(Dir.Get(), Base.c_str(), &Existing, 0) == 0;
  if (!Exists && errno != ENOENT) Fail(FileName, "cannot examine: ", errno);
  if (Exists && S_ISDIR(Existing.st_mode))
    throw TFileError(FileName + ": is a directory, not a file");
  if (Exists && !S_ISREG(Existing.st_mode))
    throw TFileError(FileName + ": is not a regular file (a device, a FIFO or a socket); a store "
                                "is saved only into a regular file");
  // As QSaveFile does: the owner's "read-only" is respected, even by root.
  if (Exists && ((Existing.st_mode & S_IWUSR) == 0 ||
                 (::faccessat(Dir.Get(), Base.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES)))
    throw TFileError(FileName + ": the file is read-only; it was not replaced");

  long NameMax = ::fpathconf(Dir.Get(), _PC_NAME_MAX);
  if (NameMax <= 0) NameMax = NAME_MAX;
  const std::string Prefix = TemporaryPrefix(Base, NameMax);
  // A new file takes the umask at once; a replacement is the owner's alone until it has the
  // target's owner and permissions.
  TTemporary Temporary = CreateTemporary(Dir.Get(), Prefix, Exists ? 0600 : 0666, FileName, Folder);
  TFileDescriptor File(Temporary.Fd);
  TFileDescriptor Handle(-1), Lock(-1);
  try {
    if (Exists) CopyMetadata(File.Get(), Target, Existing, FileName);
    TFileWriteStream Out(File.Get(), FileName);
    WriteContent(Out);
    Out.Flush();
    if (::fsync(File.Get()) != 0) Fail(FileName, "cannot flush to disk: ", errno);
    if (Temporary.Name.empty()) NameTemporary(Dir.Get(), Temporary, Prefix, FileName);
    // Taken while the name is still this save's own.
    if (NewFile) {
      Handle.Reset(::openat(Dir.Get(), Temporary.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (Handle.Get() < 0) Fail(FileName, "cannot open the new file: ", errno);
    }
    if (NewLock) {
      Lock.Reset(::fcntl(File.Get(), F_DUPFD_CLOEXEC, 0));
      if (Lock.Get() < 0) Fail(FileName, "cannot keep the new file's lock: ", errno);
    }
    if (::renameat(Dir.Get(), Temporary.Name.c_str(), Dir.Get(), Base.c_str()) != 0)
      Fail(FileName, "cannot replace the file: ", errno);
  } catch (...) {
    if (!Temporary.Name.empty()) ::unlinkat(Dir.Get(), Temporary.Name.c_str(), 0);
    throw;
  }
  // The rename is durable only once the folder itself is on disk. A file system that cannot
  // flush folders at all (EINVAL) has nothing more to offer.
  if (::fsync(Dir.Get()) != 0 && errno != EINVAL)
    Fail(FileName, "replaced, but the folder could not be flushed to disk: ", errno);
  File.Close();
  RemoveLeftovers(Dir.Get(), Prefix);
  if (NewFile) *NewFile = Handle.Release();
  if (NewLock) *NewLock = Lock.Release();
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

void WriteFileOrStream(const std::string& FileName, std::span<const std::uint8_t> Content) {
  // Written where the descriptor stands, so that a log opened for appending gets appended to.
  if (const int Fd = OwnDescriptor(FileName); Fd >= 0) {
    WriteAll(Fd, FileName, Content);
    return;
  }
  struct stat Info;
  if (::stat(FileName.c_str(), &Info) == 0 && (S_ISFIFO(Info.st_mode) || S_ISCHR(Info.st_mode))) {
    TFileDescriptor Out(::open(FileName.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (Out.Get() < 0) Fail(FileName, "cannot open: ", errno);
    struct stat Opened;
    if (::fstat(Out.Get(), &Opened) != 0 || (!S_ISFIFO(Opened.st_mode) && !S_ISCHR(Opened.st_mode)))
      throw TFileError(FileName + ": changed while it was opened");
    WriteAll(Out.Get(), FileName, Content);
    if (const int Error = Out.Close()) Fail(FileName, "cannot write: ", Error);
    return;
  }
  ReplaceFileAtomically(FileName, Content);
}

} // namespace quorel
