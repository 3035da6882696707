// Replacing a file atomically and durably through a private temporary file beside it (Windows).
#include "TemporaryNames.h"
#include "Windows.h"

#include <aclapi.h>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace quorel::platform {

using windows::Fail;

namespace {

// FILE_RENAME_INFO, in the layout both its forms share: the flags of the newer form overlay the
// ReplaceIfExists of the older one, whose 1 means the same as FILE_RENAME_FLAG_REPLACE_IF_EXISTS.
struct TRenameInfo {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};
constexpr DWORD ReplaceIfExists = 0x1, PosixSemantics = 0x2;
constexpr auto RenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Whether a form of the rename the system did not take may be followed by another form.
bool TryAnotherForm(DWORD Error) {
  return Error == ERROR_INVALID_PARAMETER || Error == ERROR_INVALID_FUNCTION ||
         Error == ERROR_NOT_SUPPORTED || Error == ERROR_CALL_NOT_IMPLEMENTED ||
         Error == ERROR_INVALID_NAME || Error == ERROR_BAD_PATHNAME ||
         Error == ERROR_PATH_NOT_FOUND || Error == ERROR_FILE_NOT_FOUND;
}

// Renames the open file File to Name (relative to Folder, or a full path with no Folder), over
// what is there: first in the newer form, which replaces a target others hold open (sharing
// deletion) as POSIX does, then in the older one.
bool Rename(HANDLE File, HANDLE Folder, const std::wstring& Name) {
  std::vector<std::byte> Buffer(offsetof(TRenameInfo, FileName) +
                                (Name.size() + 1) * sizeof(WCHAR));
  auto* Info = reinterpret_cast<TRenameInfo*>(Buffer.data());
  Info->RootDirectory = Folder;
  Info->FileNameLength = static_cast<DWORD>(Name.size() * sizeof(WCHAR));
  Name.copy(Info->FileName, Name.size());
  Info->FileName[Name.size()] = L'\0';
  const DWORD Size = static_cast<DWORD>(Buffer.size());
  Info->Flags = ReplaceIfExists | PosixSemantics;
  if (::SetFileInformationByHandle(File, RenameInfoEx, Info, Size)) return true;
  if (!TryAnotherForm(::GetLastError())) return false;
  Info->Flags = ReplaceIfExists;
  return ::SetFileInformationByHandle(File, FileRenameInfo, Info, Size);
}

// Puts the open file File under the name Base in the folder Folder (open as FolderHandle), over
// what is there. Windows takes the name relative to the folder's handle; some of its
// emulations take only a full path.
bool RenameOver(HANDLE File, HANDLE FolderHandle, const std::wstring& Folder,
                const std::wstring& Base) {
  if (Rename(File, FolderHandle, Base)) return true;
  if (!TryAnotherForm(::GetLastError())) return false;
  return Rename(File, nullptr, Folder + L"\\" + Base);
}

bool MarkForDeletion(HANDLE File) {
  FILE_DISPOSITION_INFO Disposition = {};
  Disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(File, FileDispositionInfo, &Disposition, sizeof Disposition);
}

// Removes temporary files of earlier saves of the same target that were killed. A live save
// holds its temporary file open without letting anybody else delete it, so only a dead one's
// opens for deletion.
void RemoveLeftovers(const std::wstring& Folder, const TTemporaryNames& Names) {
  const std::wstring Pattern =
      Folder + L"\\" + windows::Wide(Names.Prefix(), Names.Prefix()) + L"*";
  WIN32_FIND_DATAW Entry;
  const HANDLE Search = ::FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Entry,
                                           FindExSearchNameMatch, nullptr, 0);
  if (Search == INVALID_HANDLE_VALUE) return;
  do {
    if ((Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !Names.Matches(windows::Utf8(Entry.cFileName)))
      continue;
    const std::wstring Path = Folder + L"\\" + Entry.cFileName;
    const THandle File = windows::Own(
        ::CreateFileW(Path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (File.Valid()) MarkForDeletion(windows::Native(File));
  } while (::FindNextFileW(Search, &Entry));
  ::FindClose(Search);
}

// The security descriptor of an open file (its DACL), released with LocalFree.
struct TSecurity {
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  ~TSecurity() {
    if (Descriptor) ::LocalFree(Descriptor);
  }
};

} // namespace

// A temporary file in the target's folder, open for this save alone: nobody else may write or
// delete it while it is written, and it carries the target's access rights from its creation.
struct TReplacement::TState {
  std::string FileName;
  std::wstring Folder, Base, Temporary;
  THandle Dir, File;
  std::optional<TTemporaryNames> Names;
  bool Exists = false;
  FILE_BASIC_INFO Basic = {};

  ~TState() {
    // Not committed: the temporary file goes when its handle closes.
    if (File.Valid()) MarkForDeletion(windows::Native(File));
  }
};

TReplacement::TReplacement(const std::string& FileName) : F(std::make_unique<TState>()) {
  if (FileName.empty()) throw TFileError("no file name given");
  F->FileName = FileName;
  const std::wstring Target = windows::FinalPath(windows::LongPath(FileName));
  const std::size_t At = windows::LastNameAt(Target);
  F->Folder = Target.substr(0, At > 0 ? At - 1 : 0);
  F->Base = Target.substr(At);
  if (F->Base.empty()) throw TFileError(FileName + ": is a directory, not a file");
  const std::string FolderName = windows::Utf8(F->Folder);
  F->Dir = windows::Own(windows::OpenShared(F->Folder, FILE_TRAVERSE | FILE_LIST_DIRECTORY));
  if (!F->Dir.Valid())
    Fail(FileName, "cannot save in the folder " + FolderName + ": ", ::GetLastError());

  TSecurity Security;
  const THandle Existing =
      windows::Own(windows::OpenShared(Target, FILE_READ_ATTRIBUTES | READ_CONTROL));
  if (!Existing.Valid()) {
    const DWORD Error = ::GetLastError();
    if (Error != ERROR_FILE_NOT_FOUND) Fail(FileName, "cannot examine: ", Error);
  } else {
    F->Exists = true;
    BY_HANDLE_FILE_INFORMATION Info;
    if (!::GetFileInformationByHandle(windows::Native(Existing), &Info))
      Fail(FileName, "cannot examine: ", ::GetLastError());
    if ((Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      throw TFileError(FileName + ": is a directory, not a file");
    if (::GetFileType(windows::Native(Existing)) != FILE_TYPE_DISK)
      throw TFileError(FileName + ": is not a regular file (a device or a pipe); a store is saved "
                                  "only into a regular file");
    if ((Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
      throw TFileError(FileName + ": the file is read-only; it was not replaced");
    if (!::GetFileInformationByHandleEx(windows::Native(Existing), FileBasicInfo, &F->Basic,
                                        sizeof F->Basic))
      Fail(FileName, "cannot examine: ", ::GetLastError());
    // The target's access rights, so that the new file never lets in anybody the old kept out.
    if (::GetSecurityInfo(windows::Native(Existing), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, nullptr, nullptr,
                          &Security.Descriptor) != ERROR_SUCCESS)
      Security.Descriptor = nullptr;
    // Another program holding the file open without sharing its deletion keeps it from being
    // replaced: refused before anything is written.
    const THandle Probe = windows::Own(windows::OpenShared(Target, DELETE));
    if (!Probe.Valid() && windows::SharingViolation(::GetLastError()))
      throw TFileError(FileName + ": another program has the file open and does not let it be "
                                  "replaced; close it there and save again. It was not replaced");
  }

  F->Names.emplace(windows::Utf8(F->Base), 255);
  SECURITY_ATTRIBUTES Attributes = {sizeof Attributes, Security.Descriptor, FALSE};
  for (;;) {
    const std::string Name = F->Names->Fresh();
    F->Temporary = F->Folder + L"\\" + windows::Wide(Name, Name);
    F->File = windows::Own(
        ::CreateFileW(F->Temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                      Security.Descriptor ? &Attributes : nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr));
    if (F->File.Valid()) break;
    const DWORD Error = ::GetLastError();
    if (Error == ERROR_FILE_EXISTS || Error == ERROR_ALREADY_EXISTS) continue;
    Fail(FileName, "cannot create a file in " + FolderName + ": ", Error);
  }
}

TReplacement::~TReplacement() = default;

const THandle& TReplacement::Out() const {
  return F->File;
}

// Windows has no call to start the writeback of a range; the flush of the commit does it all.
void TReplacement::Written(std::uint64_t) {}

// A replaced file is not kept open here; closing what is left costs little.
void ReleaseLater(THandle) {}

THandle TReplacement::Commit(TLock*) {
  const HANDLE File = windows::Native(F->File);
  const std::string& FileName = F->FileName;
  // The target's attributes and creation time, as ReplaceFileW keeps them; a new file gets
  // none but the archive bit.
  FILE_BASIC_INFO Basic = {};
  if (F->Exists) {
    Basic.CreationTime = F->Basic.CreationTime;
    // Only these can be set this way; compression, encryption and the like are the volume's.
    constexpr DWORD Settable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                               FILE_ATTRIBUTE_OFFLINE;
    Basic.FileAttributes = F->Basic.FileAttributes & Settable;
  } else {
    Basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  }
  if (Basic.FileAttributes == 0) Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(File, FileBasicInfo, &Basic, sizeof Basic))
    Fail(FileName, "cannot keep the file's attributes: ", ::GetLastError());
  if (!::FlushFileBuffers(File)) Fail(FileName, "cannot flush to disk: ", ::GetLastError());
  // Where the system refuses to replace a file that is open at all, a reader holding it for a
  // moment is waited for, a little while.
  DWORD Pause = 1, Waited = 0;
  while (!RenameOver(File, windows::Native(F->Dir), F->Folder, F->Base)) {
    const DWORD Error = ::GetLastError();
    if ((Error == ERROR_ACCESS_DENIED || windows::SharingViolation(Error)) && Waited < 3000) {
      ::Sleep(Pause);
      Waited += Pause;
      Pause = std::min<DWORD>(Pause * 2, 50);
      continue;
    }
    if (windows::SharingViolation(Error) || Error == ERROR_ACCESS_DENIED)
      throw TFileError(FileName + ": another program has the file open and does not let it be "
                                  "replaced, or it may not be replaced; close it there and save "
                                  "again. It was not replaced");
    Fail(FileName, "cannot replace the file: ", Error);
  }
  // Through to the disk, the new name with it.
  if (!::FlushFileBuffers(File))
    Fail(FileName, "replaced, but it could not be flushed to disk: ", ::GetLastError());
  // The file is the target's now, shared as any reader shares it.
  THandle New = windows::Own(windows::OpenShared(F->Folder + L"\\" + F->Base, FILE_READ_ATTRIBUTES,
                                                 FILE_FLAG_OPEN_REPARSE_POINT));
  const DWORD Error = New.Valid() ? 0 : ::GetLastError();
  F->File.Close();
  if (!New.Valid()) Fail(FileName, "replaced, but cannot open the new file: ", Error);
  RemoveLeftovers(F->Folder, *F->Names);
  return New;
}

} // namespace quorel::platform
