// Sharing a store's file between processes: saves under the writers' lock, and Sync, which lays
// this store's changes over the file as another process may have left it.
#include "Document.h"
#include "Files.h"
#include "NameIndex.h"
#include "Quorel.h"
#include "Sharing.h"

#include <new>

namespace quorel {

detail::TSharing& TQuorel::Sharing() {
  if (!FSharing) FSharing = std::make_unique<detail::TSharing>();
  return *FSharing;
}

std::chrono::milliseconds TQuorel::LockTimeout() const {
  return FSharing ? FSharing->Timeout : detail::TSharing().Timeout;
}

void TQuorel::SetLockTimeout(std::chrono::milliseconds Timeout) {
  Sharing().Timeout = std::max(Timeout, std::chrono::milliseconds(0));
}

void TQuorel::ForgetChanges() {
  Sharing().Forget();
  for (const auto& Section : FSections)
    for (int K = 0; K < Section->KeyCount(); ++K)
      detail::TKeyAccess::ForgetChange(Section->Keys(K));
}

void TQuorel::NoteRemovedKey(const TQuorelSection& Section, const TQuorelKey& Key) {
  Sharing().RemovedKeys.emplace_back(Section.Name(), Key.Name());
}

void TQuorel::NoteClearedSection(const TQuorelSection& Section) {
  Sharing().ClearedSections.push_back(Section.Name());
}

bool TQuorel::LockFile(const std::string& FileName) {
  if (!FileName.empty()) FFileName = FileName;
  FLastError.clear();
  detail::TSharing& Shared = Sharing();
  UnlockFile();
  if (FFileName.empty()) return true;
  try {
    Shared.Held.Acquire(FFileName, Shared.Timeout);
  } catch (const std::exception& Error) {
    FLastError = Error.what();
    return false;
  }
  Shared.HeldFile = FFileName;
  return true;
}

void TQuorel::UnlockFile() {
  if (!FSharing) return;
  FSharing->Held.Release();
  FSharing->HeldFile.clear();
}

void TQuorel::MergeWithFile() {
  detail::TSharing& Shared = Sharing();
  TQuorel Theirs("");
  Theirs.SetAutoSave(false);
  Theirs.SetIgnoreCase(FIgnoreCase);
  Theirs.FFileName = FFileName;
  std::string Reason;
  switch (FileStateOf(FFileName, Reason)) {
  case TFileState::Missing:
    break;
  case TFileState::Other:
    throw TFileError(FFileName + ": " + Reason);
  case TFileState::Regular:
    try {
      Theirs.ReadFile();
    } catch (const std::exception& Error) {
      const std::string What = detail::LoadFailure(Error, "the file");
      throw TFileError((What.starts_with(FFileName + ": ") ? What : FFileName + ": " + What) +
                       "; not saved, the file was left as it was");
    }
  }
  // Emptied sections first, then emptied keys, then written keys: each can only have happened
  // before the later kinds still standing in this store.
  for (const std::string& Name : Shared.ClearedSections)
    if (TQuorelSection* Section = Theirs.FindSection(Name)) Section->Clear();
  for (const auto& [SectionName, KeyName] : Shared.RemovedKeys)
    if (TQuorelSection* Section = Theirs.FindSection(SectionName))
      if (TQuorelKey* Key = Section->FindKey(KeyName)) detail::TKeyAccess::SetValue(*Key, {});
  for (const auto& Section : FSections) {
    TQuorelSection* Into = nullptr;
    for (int K = 0; K < Section->KeyCount(); ++K) {
      TQuorelKey& Key = Section->Keys(K);
      if (!detail::TKeyAccess::Changed(Key)) continue;
      if (!Into) Into = &Theirs.Section(Section->Name());
      // Still marked as written, should the save fail and a later Sync merge again.
      Into->Key(Key.Name()).SetAsString(std::string(detail::TKeyAccess::Value(Key)));
    }
  }
  Theirs.Pack();
  // What was merged becomes this store's content; the old content goes with Theirs.
  std::swap(FSections, Theirs.FSections);
  std::swap(FIndex, Theirs.FIndex);
  std::swap(FKeyArena, Theirs.FKeyArena);
  for (const auto& Section : FSections) Section->FOwner = this;
  for (const auto& Section : Theirs.FSections) Section->FOwner = &Theirs;
}

bool TQuorel::SaveShared(bool Merge) {
  FLastError.clear();
  if (FFileName.empty()) return true;
  // Before anything can fail: a save that cannot even create its file still purges.
  Pack();
  detail::TSharing& Shared = Sharing();
  const bool Holding = Shared.Held.Held() && Shared.HeldFile == FFileName;
  try {
    detail::TWriterLock Own;
    if (!Holding) Own.Acquire(FFileName, Shared.Timeout);
    // Under the lock the file cannot change while it is compared, merged and replaced.
    if (Merge && !Shared.Replaced && !Shared.Version.SameAs(FFileName)) MergeWithFile();
    platform::THandle NewFile;
    // The document goes straight into the temporary file: a large store is never held twice.
    // The lock held across calls stays held for the next save.
    ReplaceFileAtomically(
        FFileName, [this](TStream& Out) { WriteStream(Out); }, &NewFile,
        Holding ? &Shared.Held.Lock() : nullptr);
    Shared.Version.Take(std::move(NewFile));
  } catch (const TFileError& Error) {
    FLastError = Error.what();
    return false;
  } catch (const std::bad_alloc&) {
    FLastError = FFileName + ": not saved: out of memory while writing the document";
    return false;
  } catch (const std::exception& Error) {
    FLastError = FFileName + ": not saved: " + Error.what();
    return false;
  }
  ForgetChanges();
  FProtected = false;
  return true;
}

bool TQuorel::Sync() {
  return SaveShared(true);
}

bool TQuorel::FileChanged() {
  if (FFileName.empty() || FProtected || (FSharing && FSharing->Replaced)) return false;
  return !Sharing().Version.SameAs(FFileName);
}

bool TQuorel::Refresh() {
  FLastError.clear();
  if (!FileChanged()) return true;
  // The version is taken before the read: should the file change in between, the next look
  // finds it changed again, never the other way round.
  platform::THandle File;
  bool Missing = false;
  try {
    File = platform::OpenToRead(FFileName, platform::TOpenFor::Store).Handle;
  } catch (const std::exception&) {
    std::string Reason;
    Missing = platform::KindOf(FFileName, Reason) == platform::TKind::Missing;
  }
  try {
    MergeWithFile();
  } catch (const std::exception& Error) {
    FLastError = Error.what();
    if (const std::string Tail = "; not saved, the file was left as it was";
        FLastError.ends_with(Tail))
      FLastError.resize(FLastError.size() - Tail.size());
    return false;
  }
  if (File.Valid()) {
    Sharing().Version.Take(std::move(File));
  } else if (Missing) {
    Sharing().Version.SetMissing();
  } else {
    Sharing().Version.Forget();
  }
  return true;
}

} // namespace quorel
