// Whole-file reads and atomic, durable replacement of a file (POSIX).
#include "Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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
  if (::fstat(FFd, &Info) != 0 || S_ISDIR(Info.st_mode)) {
    const int Error = S_ISDIR(Info.st_mode) ? EISDIR : errno;
    ::close(FFd);
    Fail(FileName, "cannot read: ", Error);
  }
  FSize = Info.st_size > 0 ? static_cast<std::size_t>(Info.st_size) : 0;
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

std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName) {
  TFileReader File(FileName);
  // Room for the size it had when opened; a file that grows meanwhile is read to its end too.
  std::vector<std::uint8_t> Content(File.Size());
  std::size_t Have = 0;
  for (;;) {
    if (Have == Content.size()) Content.resize(Have + std::max<std::size_t>(65536, Have / 2));
    const std::size_t N = File.Read(Content.data() + Have, Content.size() - Have);
    if (N == 0) break;
    Have += N;
  }
  Content.resize(Have);
  return Content;
}

void ReplaceFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Content) {
  ReplaceFileAtomically(FileName, [&](TStream& Out) { Out.Write(Content.data(), Content.size()); });
}

void ReplaceFileAtomically(const std::string& FileName,
                           const std::function<void(TStream& Out)>& WriteContent) {
  if (FileName.empty()) throw TFileError("no file name given");
  const std::string Target = FollowLinks(FileName);
  const std::string Folder = FolderOf(Target);

  struct stat Existing;
  const bool Exists = ::stat(Target.c_str(), &Existing) == 0;
  if (Exists && S_ISDIR(Existing.st_mode)) Fail(FileName, "cannot save: ", EISDIR);

  static std::atomic<unsigned> Counter{0};
  const std::string Temporary = Folder + "/." + BaseNameOf(Target) + ".saving-" +
                                std::to_string(::getpid()) + "-" + std::to_string(++Counter) +
                                ".tmp";
  // 0666 here lets the umask decide a new file's bits, as for any file a program creates.
  TFileDescriptor File(::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (File.Get() < 0) Fail(FileName, "cannot create a file in " + Folder + ": ", errno);
  try {
    if (Exists) {
      if (::fchmod(File.Get(), Existing.st_mode & 07777) != 0)
        Fail(FileName, "cannot keep the file's permissions: ", errno);
      // Only root can give the file back to another owner; anyone else keeps their own.
      if (::geteuid() == 0 && ::fchown(File.Get(), Existing.st_uid, Existing.st_gid) != 0)
        Fail(FileName, "cannot keep the file's owner: ", errno);
    }
    TFileWriteStream Out(File.Get(), FileName);
    WriteContent(Out);
    Out.Flush();
    if (::fsync(File.Get()) != 0) Fail(FileName, "cannot flush to disk: ", errno);
    if (const int Error = File.Close()) Fail(FileName, "cannot write: ", Error);
    if (::rename(Temporary.c_str(), Target.c_str()) != 0)
      Fail(FileName, "cannot replace the file: ", errno);
  } catch (...) {
    ::unlink(Temporary.c_str());
    throw;
  }
  // The rename is durable only once the folder itself is on disk.
  TFileDescriptor Dir(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Dir.Get() >= 0) ::fsync(Dir.Get());
}

} // namespace quorel
