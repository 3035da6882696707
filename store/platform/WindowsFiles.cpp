// Reading and writing files, their stamps, random bytes and memory hints (Windows).
#include "Windows.h"

#include <bcrypt.h>
#include <random>

namespace quorel::platform {

// Resetting to None makes a second Close do nothing; TLock::Release relies on this when no lock is
// held.
void THandle::Close() {
  if (FNative != None) ::CloseHandle(reinterpret_cast<HANDLE>(FNative));
  FNative = None;
}

namespace windows {

// Converts in two calls, the first to learn the length, the second to fill the string. The
// explicit size means no terminator is counted. Empty text returns early because the system call
// rejects a length of zero.
std::wstring Wide(const std::string& Text, const std::string& Context) {
  if (Text.empty()) return {};
  // The system call takes the length as an int, so a larger size must be refused before the cast.
  if (Text.size() > 0x7FFFFFFF) throw TFileError(Context + ": the name is too long");
  const int Size = static_cast<int>(Text.size());
  const int Length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, nullptr, 0);
  if (Length <= 0) throw TFileError(Context + ": the name is not valid UTF-8");
  std::wstring Out(static_cast<std::size_t>(Length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), Size, Out.data(), Length);
  return Out;
}

// Unlike Wide it does not throw on bad text: without an error flag, a lone surrogate becomes the
// replacement character, and a failed conversion gives an empty string.
std::string Utf8(const std::wstring& Text) {
  if (Text.empty()) return {};
  const int Size = static_cast<int>(Text.size());
  const int Length =
      ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), Size, nullptr, 0, nullptr, nullptr);
  if (Length <= 0) return {};
  std::string Out(static_cast<std::size_t>(Length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), Size, Out.data(), Length, nullptr, nullptr);
  return Out;
}

// In the folder C:\work, "a.txt" becomes "\\?\C:\work\a.txt", and "\\server\share\f" becomes
// "\\?\UNC\server\share\f". A name already starting with "\\?\" or "\\.\" is returned untouched.
// Throws TFileError for an empty or unusable name.
std::wstring LongPath(const std::string& Path) {
  std::wstring Name = Wide(Path, Path);
  if (Name.empty()) throw TFileError("no file name given");
  if (Name.starts_with(L"\\\\?\\") || Name.starts_with(L"\\\\.\\")) return Name;
  // With no buffer the call returns the size including the terminator, with a buffer that fits the
  // length without it: 5, then 4 for "C:\a".
  DWORD Size = ::GetFullPathNameW(Name.c_str(), 0, nullptr, nullptr);
  if (Size == 0) Fail(Path, "not a usable file name: ", ::GetLastError());
  std::wstring Full(Size, L'\0');
  Size = ::GetFullPathNameW(Name.c_str(), Size, Full.data(), nullptr);
  // A result that does not fit means the full path grew between the two calls, as when another
  // thread changes the current folder.
  if (Size == 0 || Size >= Full.size()) Fail(Path, "not a usable file name: ", ::GetLastError());
  Full.resize(Size);
  // Device names such as "NUL" can come back as "\\.\NUL"; another prefix in front would break
  // them.
  if (Full.starts_with(L"\\\\.\\") || Full.starts_with(L"\\\\?\\")) return Full;
  if (Full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + Full.substr(2);
  return L"\\\\?\\" + Full;
}

// For "\\?\C:\work\a.txt" the last separator is at 11 and the result is 12. Without a separator it
// is 0; after a trailing one it is the path's length, an empty name.
std::size_t LastNameAt(const std::wstring& Path) {
  const auto Separator = Path.find_last_of(L"\\/");
  return Separator == std::wstring::npos ? 0 : Separator + 1;
}

// Common errors get wording of their own; others take the system's message, or the bare number if
// there is none.
std::string Reason(DWORD Error) {
  switch (Error) {
  case ERROR_FILE_NOT_FOUND:
    return "no such file";
  case ERROR_PATH_NOT_FOUND:
    return "no such folder";
  case ERROR_ACCESS_DENIED:
    return "access is denied";
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return "another program has the file open and does not share it; close it there and try again";
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return "the disk is full";
  case ERROR_WRITE_PROTECT:
    return "the disk is write-protected";
  case ERROR_FILENAME_EXCED_RANGE:
  case ERROR_INVALID_NAME:
    return "the name is not a valid file name";
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return "out of memory";
  default:
    break;
  }
  wchar_t* Text = nullptr;
  // The system allocates the text and stores its address in Text, hence the cast and the LocalFree
  // below. Inserts are ignored because no arguments are passed for placeholders like %1.
  const DWORD Length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Text), 0, nullptr);
  std::wstring Message = Length > 0 && Text ? std::wstring(Text, Length) : std::wstring();
  if (Text) ::LocalFree(Text);
  // System messages end in a full stop and a line break, which would not fit inside Fail's
  // sentence.
  while (!Message.empty() && (Message.back() == L'\n' || Message.back() == L'\r' ||
                              Message.back() == L' ' || Message.back() == L'.'))
    Message.pop_back();
  if (Message.empty()) return "system error " + std::to_string(Error);
  return Utf8(Message);
}

void Fail(const std::string& FileName, const std::string& What, DWORD Error) {
  throw TFileError(FileName + ": " + What + Reason(Error));
}

// Backup semantics let a folder be opened too, so callers can tell it is one instead of getting an
// access error. The result is a raw handle that the caller must own.
HANDLE OpenShared(const std::wstring& Path, DWORD Access, DWORD Flags) {
  return ::CreateFileW(Path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | Flags, nullptr);
}

// Asks only for attributes, so the file can usually be resolved even while another program
// restricts reading or writing it.
std::wstring FinalPath(const std::wstring& Path) {
  const THandle File = Own(OpenShared(Path, FILE_READ_ATTRIBUTES));
  if (!File.Valid()) return Path;
  std::wstring Final(512, L'\0');
  for (;;) {
    const DWORD Length =
        ::GetFinalPathNameByHandleW(Native(File), Final.data(), static_cast<DWORD>(Final.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0) return Path;
    // On success the length excludes the terminator and is below the buffer's size. Otherwise it
    // is the size needed: 600 grows the buffer to 601, and the loop asks again, as a rename may
    // have changed the name meanwhile.
    if (Length < Final.size()) {
      Final.resize(Length);
      break;
    }
    Final.resize(Length + 1);
  }
  if (Final.starts_with(L"\\\\?\\UNC\\") || Final.starts_with(L"\\\\?\\")) return Final;
  return L"\\\\?\\" + Final;
}

} // namespace windows

using windows::Fail;

namespace {

// A missing folder counts too: either way there is no file at the path.
bool IsMissing(DWORD Error) {
  return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
}

// On failure Disk is left alone and the caller reads the cause from GetLastError.
bool Examine(HANDLE Handle, BY_HANDLE_FILE_INFORMATION& Info, bool& Disk) {
  if (!::GetFileInformationByHandle(Handle, &Info)) return false;
  Disk = ::GetFileType(Handle) == FILE_TYPE_DISK;
  return true;
}

TStamp StampFrom(const BY_HANDLE_FILE_INFORMATION& Info, bool Disk) {
  TStamp Stamp;
  Stamp.Device = Info.dwVolumeSerialNumber;
  // The index identifies the file within its volume, so it has meaning only together with Device.
  Stamp.File = (std::uint64_t{Info.nFileIndexHigh} << 32) | Info.nFileIndexLow;
  Stamp.Size = (std::uint64_t{Info.nFileSizeHigh} << 32) | Info.nFileSizeLow;
  // 100-nanosecond steps since 1601.
  const std::uint64_t Ticks = (std::uint64_t{Info.ftLastWriteTime.dwHighDateTime} << 32) |
                              Info.ftLastWriteTime.dwLowDateTime;
  // 15000001 ticks give 1 second and 500000100 nanoseconds. The seconds count from 1601, not from
  // the Unix epoch.
  Stamp.Seconds = static_cast<std::int64_t>(Ticks / 10000000);
  Stamp.Nanoseconds = static_cast<std::int64_t>(Ticks % 10000000) * 100;
  Stamp.Regular = Disk && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return Stamp;
}

} // namespace

// Reason is set only when the result is Other. A name LongPath cannot use throws here, whereas
// StampAt turns it into Other.
TKind KindOf(const std::string& Path, std::string& Reason) {
  const std::wstring Name = windows::LongPath(Path);
  const THandle File = windows::Own(windows::OpenShared(Name, FILE_READ_ATTRIBUTES));
  if (!File.Valid()) {
    const DWORD Error = ::GetLastError();
    if (IsMissing(Error)) return TKind::Missing;
    Reason = windows::Reason(Error);
    return TKind::Other;
  }
  BY_HANDLE_FILE_INFORMATION Info;
  bool Disk = false;
  if (!Examine(windows::Native(File), Info, Disk)) {
    Reason = windows::Reason(::GetLastError());
    return TKind::Other;
  }
  if (Disk && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return TKind::Regular;
  Reason = (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "is a directory, not a file"
                                                                   : "is not a regular file";
  return TKind::Other;
}

// Leaves Stamp unchanged when it returns false.
bool StampOf(const THandle& Handle, TStamp& Stamp) {
  BY_HANDLE_FILE_INFORMATION Info;
  bool Disk = false;
  if (!Handle.Valid() || !Examine(windows::Native(Handle), Info, Disk)) return false;
  Stamp = StampFrom(Info, Disk);
  return true;
}

TKind StampAt(const std::string& Path, TStamp& Stamp) {
  std::wstring Name;
  try {
    Name = windows::LongPath(Path);
  } catch (const TFileError&) {
    return TKind::Other;
  }
  const THandle File = windows::Own(windows::OpenShared(Name, FILE_READ_ATTRIBUTES));
  if (!File.Valid()) return IsMissing(::GetLastError()) ? TKind::Missing : TKind::Other;
  if (!StampOf(File, Stamp)) return TKind::Other;
  // Stamp is filled in even for a folder or device that gives Other.
  return Stamp.Regular ? TKind::Regular : TKind::Other;
}

// Both handles refer to one open file and share its position, so reading through one moves the
// other. The copy is not inherited by child processes; an invalid handle or a failed call gives an
// invalid result.
THandle Duplicate(const THandle& Handle) {
  if (!Handle.Valid()) return THandle();
  HANDLE Copy = nullptr;
  const HANDLE Process = ::GetCurrentProcess();
  if (!::DuplicateHandle(Process, windows::Native(Handle), Process, &Copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return THandle();
  return windows::Own(Copy);
}

// NTFS numbers a file for as long as the volume lives, with a sequence that changes at each reuse;
// a handle kept would keep other programs from replacing the file.
THandle KeepForIdentity(THandle) {
  return THandle();
}

TReadable OpenToRead(const std::string& Path, TOpenFor For) {
  TReadable File;
  // Shared with everybody, deleting and replacing too: a reader never stands in a save's way.
  File.Handle = windows::Own(
      windows::OpenShared(windows::LongPath(Path), GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN));
  if (!File.Handle.Valid()) {
    const DWORD Error = ::GetLastError();
    if (windows::SharingViolation(Error))
      throw TFileError(Path + ": cannot open: another program has the file open and lets nobody "
                              "else read it; close it there and try again");
    Fail(Path, "cannot open: ", Error);
  }
  BY_HANDLE_FILE_INFORMATION Info;
  bool Disk = false;
  const HANDLE Handle = windows::Native(File.Handle);
  // The type is checked before Examine, because file information is not available for pipes and
  // consoles. For those, Regular and Size keep their initial values.
  if (::GetFileType(Handle) == FILE_TYPE_DISK) {
    if (!Examine(Handle, Info, Disk)) Fail(Path, "cannot read: ", ::GetLastError());
    if ((Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      throw TFileError(Path + ": cannot read: is a directory, not a file");
    File.Regular = true;
    File.Size = (std::uint64_t{Info.nFileSizeHigh} << 32) | Info.nFileSizeLow;
  } else if (For == TOpenFor::Store) {
    // Other purposes may go on to read from a pipe or console.
    throw TFileError(Path + ": is not a regular file");
  }
  return File;
}

std::size_t Read(const THandle& Handle, void* Buffer, std::size_t Count, const std::string& Path) {
  // One call takes a 32-bit count, so a request is capped at 1 GiB. Callers must accept fewer
  // bytes than they asked for; 0 means the end of the input.
  const DWORD Want = static_cast<DWORD>(std::min<std::size_t>(Count, 1u << 30));
  DWORD Got = 0;
  if (!::ReadFile(windows::Native(Handle), Buffer, Want, &Got, nullptr)) {
    const DWORD Error = ::GetLastError();
    // The writing end of a pipe closed: the end of the input.
    if (Error == ERROR_BROKEN_PIPE || Error == ERROR_HANDLE_EOF) return 0;
    Fail(Path, "cannot read: ", Error);
  }
  return Got;
}

// Repeats until everything is written, since one call may take only part of the data. A failure
// throws and leaves the bytes already written in place.
void Write(const THandle& Handle, const void* Data, std::size_t Count, const std::string& Path) {
  const auto* Bytes = static_cast<const std::uint8_t*>(Data);
  while (Count > 0) {
    const DWORD Want = static_cast<DWORD>(std::min<std::size_t>(Count, 1u << 30));
    DWORD Done = 0;
    if (!::WriteFile(windows::Native(Handle), Bytes, Want, &Done, nullptr))
      Fail(Path, "cannot write: ", ::GetLastError());
    // Success with no progress would otherwise loop forever.
    if (Done == 0) Fail(Path, "cannot write: ", ERROR_WRITE_FAULT);
    Bytes += Done;
    Count -= Done;
  }
}

// Returns true once the content is written, and false for an ordinary file name, with nothing
// written, so that the caller replaces the file itself.
bool WriteToStream(const std::string& FileName, std::span<const std::uint8_t> Content) {
  // The names of the standard streams work as they do on Linux; written where they stand.
  DWORD Standard = 0;
  if (FileName == "/dev/stdout") Standard = STD_OUTPUT_HANDLE;
  if (FileName == "/dev/stderr") Standard = STD_ERROR_HANDLE;
  if (Standard != 0) {
    const HANDLE Out = ::GetStdHandle(Standard);
    if (Out == nullptr || Out == INVALID_HANDLE_VALUE)
      throw TFileError(FileName + ": this process has no such stream");
    // The stream belongs to the process, so the handle is released both after a failed Write and
    // after a complete one, to keep the stream open for later output.
    const THandle Borrowed = windows::Own(Out);
    try {
      Write(Borrowed, Content.data(), Content.size(), FileName);
    } catch (...) {
      const_cast<THandle&>(Borrowed).Release();
      throw;
    }
    const_cast<THandle&>(Borrowed).Release();
    return true;
  }
  // Devices and pipes ("NUL", "CON", "\\.\pipe\name") are written as they are; files replaced.
  const std::wstring Name = windows::LongPath(FileName);
  // LongPath has already brought device names into the "\\.\" form, so this one prefix tells them
  // from files.
  if (!Name.starts_with(L"\\\\.\\")) return false;
  const THandle Out =
      windows::Own(::CreateFileW(Name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
  if (!Out.Valid()) Fail(FileName, "cannot open: ", ::GetLastError());
  // A name in device form can still lead to a disk; this stops before the first byte is written
  // over it.
  if (::GetFileType(windows::Native(Out)) == FILE_TYPE_DISK)
    throw TFileError(FileName + ": changed while it was opened");
  Write(Out, Content.data(), Content.size(), FileName);
  return true;
}

void RandomBytes(void* Buffer, std::size_t Count) {
  auto* Bytes = static_cast<std::uint8_t*>(Buffer);
  while (Count > 0) {
    const ULONG Piece = static_cast<ULONG>(std::min<std::size_t>(Count, 1u << 20));
    // A failure leaves Bytes and Count at the first unfilled byte, where the loop below takes
    // over. When every piece succeeds, Count is 0 and that loop does nothing.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, Bytes, Piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      break;
    Bytes += Piece;
    Count -= Piece;
  }
  std::random_device Device;
  for (; Count > 0; --Count) *Bytes++ = static_cast<std::uint8_t>(Device());
}

// Large pages on Windows need a privilege and memory of their own; ordinary pages serve.
void AdviseHugePages(void*, std::size_t) {}

// The heap's pages stay until the block is freed.
void ReleasePages(void*, std::size_t) {}

// Committed pages are cleared when first touched; nothing faults them in for another thread
// without writing them.
bool PopulatePages(void*, std::size_t) {
  return false;
}

} // namespace quorel::platform
