// The writers' lock of a store file: a byte-range lock on a lock file beside it (Windows).
//
// A save replaces the store file by renaming a new file over it, and a byte-range lock on the
// file would stay with the old one, so the lock lives in a file of its own that no save
// replaces: hidden, named after the store file, made by the first writer and never removed
// (removing it would let a writer that opened it before the removal lock a file nobody else
// finds). The system lets the lock go the moment its holder's handle is closed or it dies.
#include "TemporaryNames.h"
#include "Windows.h"

namespace quorel::platform {

struct TLock::TState {
  THandle File;
};

TLock::TLock() : F(std::make_unique<TState>()) {}
TLock::~TLock() = default;
TLock::TLock(TLock&&) noexcept = default;
TLock& TLock::operator=(TLock&&) noexcept = default;

bool TLock::Held() const {
  return F && F->File.Valid();
}

void TLock::Release() {
  if (!F) F = std::make_unique<TState>();
  F->File.Close();
}

namespace windows {

std::wstring LockFileOf(const std::wstring& Path) {
  const std::size_t At = LastNameAt(Path);
  // Names differ only in case on Windows: every spelling of one file takes one lock.
  std::wstring Base = Path.substr(At);
  if (!Base.empty()) ::CharLowerBuffW(Base.data(), static_cast<DWORD>(Base.size()));
  const TTemporaryNames Names(Utf8(Base), 255);
  return Path.substr(0, At) + Wide(Names.Prefix(), Names.Prefix()) + L"lock";
}

} // namespace windows

TTry TryLock(const std::string& FileName, TLock& Lock) {
  Lock.Release();
  std::wstring Target;
  try {
    Target = windows::FinalPath(windows::LongPath(FileName));
  } catch (const TFileError&) {
    return TTry::None;
  }
  // Nothing but a regular file or nothing at all is a store's: the save refuses the rest.
  const THandle Existing = windows::Own(windows::OpenShared(Target, FILE_READ_ATTRIBUTES));
  if (Existing.Valid()) {
    BY_HANDLE_FILE_INFORMATION Info;
    if (::GetFileType(windows::Native(Existing)) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(windows::Native(Existing), &Info) ||
        (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return TTry::None;
  }
  const std::wstring LockName = windows::LockFileOf(Target);
  THandle File = windows::Own(
      ::CreateFileW(LockName.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr));
  // A folder nobody may create files in takes no saves either; the save reports it.
  if (!File.Valid()) return TTry::None;
  OVERLAPPED At = {};
  if (!::LockFileEx(windows::Native(File), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    1, 0, &At))
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? TTry::Busy : TTry::None;
  Lock.F->File = std::move(File);
  return TTry::Locked;
}

} // namespace quorel::platform
