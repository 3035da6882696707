// Loading and saving the store: streams, files, and the automatic saves.
#include "Container.h"
#include "Document.h"
#include "Files.h"
#include "Quorel.h"
#include "Sharing.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorel {

namespace {

// Bytes of any stream as one view, copying only when the stream is not held in memory.
class TStreamBytes {
public:
  // A stream that the load is about to free is copied too.
  TStreamBytes(TStream& Stream, bool Copy) {
    if (auto* Memory = Copy ? nullptr : dynamic_cast<TMemoryStream*>(&Stream)) {
      FView = Memory->Bytes();
    } else if (auto* Text = dynamic_cast<TStringStream*>(&Stream)) {
      const std::string& S = Text->DataString();
      FView = {reinterpret_cast<const std::uint8_t*>(S.data()), S.size()};
    } else {
      const std::size_t Size = Stream.Size();
      try {
        FCopy.resize(Size);
      } catch (const std::exception&) {
        throw std::runtime_error("the stream says it holds " + std::to_string(Size) +
                                 " bytes, more than there is memory for");
      }
      Stream.SetPosition(0);
      FCopy.resize(Stream.Read(FCopy.data(), FCopy.size()));
      FView = FCopy;
    }
  }
  std::span<const std::uint8_t> View() const { return FView; }

private:
  std::vector<std::uint8_t> FCopy;
  std::span<const std::uint8_t> FView;
};

// True when Stream is the binary content of one of the store's keys, which Clear frees.
bool HoldsStream(TQuorel& Store, const TStream& Stream) {
  if (!dynamic_cast<const TMemoryStream*>(&Stream)) return false;
  for (int S = 0; S < Store.SectionCount(); ++S) {
    TQuorelSection& Section = Store.Sections(S);
    for (int K = 0; K < Section.KeyCount(); ++K)
      if (detail::TKeyAccess::HoldsStream(Section.Keys(K), Stream)) return true;
  }
  return false;
}

// The first piece of what Read delivers, up to the size a load converts at a time (Size, when it
// is less and known, being all there is).
template <class TRead> std::vector<std::uint8_t> ReadHead(const TRead& Read, std::size_t Size) {
  std::vector<std::uint8_t> Head(std::clamp<std::size_t>(Size, 1, 1 << 20));
  std::size_t Have = 0;
  while (Have < Head.size())
    if (const std::size_t N = Read(Head.data() + Have, Head.size() - Have); N > 0)
      Have += N;
    else
      break;
  Head.resize(Have);
  return Head;
}

// Reads the document inside a container of Bytes bytes whose compressed bytes come from Source,
// converting it as it is inflated: neither the compressed nor the inflated document is held whole.
void ReadContainer(const detail::TContainerInflater::TSource& Source, std::size_t Bytes,
                   TQuorel& Store) {
  detail::TContainerInflater Inflater(Source, true);
  if (!Inflater.HasContent())
    throw std::runtime_error("the compressed container is damaged: its header declares no content");
  const auto Inflate = [&Inflater](std::uint8_t* Buffer, std::size_t Count) {
    const std::size_t N = Inflater.Read(Buffer, Count);
    if (N == 0 && Inflater.Truncated())
      throw std::runtime_error("the compressed container is truncated: its data ends early");
    return N;
  };
  std::vector<std::uint8_t> First = ReadHead(Inflate, Inflater.Declared());
  if (First.empty()) throw std::runtime_error("not a store document: it is empty");
  // Nothing past the declared length is handed out, and deflate makes at most so much of the
  // container's bytes: the document is no longer than either.
  const std::size_t Most = std::min(Inflater.Declared(), detail::MostInflated(Bytes));
  detail::ReadDocument(std::move(First), Inflate, Most, Store, Most);
}

} // namespace

void TQuorel::ReadBytes(std::span<const std::uint8_t> Bytes) {
  if (Bytes.size() < 2 || std::memcmp(Bytes.data(), ContainerMagic.data(), 2) != 0) {
    FCompress = false;
    detail::ReadDocument(Bytes, *this);
    return;
  }
  // The flag follows what was found even when the content then turns out to be damaged, so that
  // a store saves in the form it was loaded in.
  FCompress = true;
  std::size_t At = 0;
  ReadContainer(
      [&](std::uint8_t* Buffer, std::size_t Count) {
        const std::size_t N = std::min(Count, Bytes.size() - At);
        if (N) std::memcpy(Buffer, Bytes.data() + At, N);
        At += N;
        return N;
      },
      Bytes.size(), *this);
}

bool TQuorel::FinishLoad(bool Complete, std::string Reason) {
  FProtected = !Complete;
  FLastError = Complete ? std::string() : std::move(Reason);
  return Complete;
}

bool TQuorel::LoadFromStream(TStream& Stream) {
  bool Cleared = false;
  try {
    // The bytes are in hand before Clear, which may free the stream they come from.
    const TStreamBytes Bytes(Stream, HoldsStream(*this, Stream));
    Clear();
    Cleared = true;
    ReadBytes(Bytes.View());
  } catch (const std::exception& Error) {
    if (!Cleared) Clear();
    return FinishLoad(false, detail::LoadFailure(Error, "the stream"));
  } catch (...) {
    // Only the caller's stream throws anything else.
    if (!Cleared) Clear();
    return FinishLoad(false, "the stream failed while it was read: it threw an exception that is "
                             "not a std::exception, so what went wrong is not known");
  }
  return FinishLoad(true, {});
}

void TQuorel::SaveToStream(TStream& Stream) {
  Pack();
  WriteStream(Stream);
}

void TQuorel::WriteStream(TStream& Stream) {
  if (!FCompress) {
    Stream.SetPosition(0);
    // What a refused save wrote into a new file goes with it: the names and values are checked
    // as they are written, and the disk starts on the file at once.
    detail::WriteDocument(*this, Stream, dynamic_cast<TStringStream*>(&Stream) != nullptr,
                          IsReplacementContent(Stream) ? detail::TCheck::AsWritten
                                                       : detail::TCheck::First);
    return;
  }
  // The container states the document's length before the first compressed byte: a first pass
  // measures it, the second is compressed as it is written, so that neither the document nor
  // its compressed form is held whole.
  detail::TLengthCounter Length;
  detail::WriteDocument(*this, Length, false, detail::TCheck::AsWritten);
  detail::TContainerWriter Container(Stream, Length.Size());
  detail::WriteDocument(*this, Container, false, detail::TCheck::Never);
  Container.Finish();
}

void TQuorel::ReadFile() {
  TFileReader File(FFileName);
  // The path was a regular file when looked at; it may have been swapped since.
  if (!File.Regular()) throw std::runtime_error("is not a regular file");
  Sharing().Version.Copy(File.Handle());
  auto ReadMore = [&File](std::uint8_t* Buffer, std::size_t Count) {
    return File.Read(Buffer, Count);
  };
  std::vector<std::uint8_t> Head = ReadHead(ReadMore, File.Size());
  if (Head.size() >= 2 && std::memcmp(Head.data(), ContainerMagic.data(), 2) == 0) {
    FCompress = true;
    std::size_t At = 0;
    ReadContainer(
        [&](std::uint8_t* Buffer, std::size_t Count) {
          if (At == Head.size()) return ReadMore(Buffer, Count);
          const std::size_t N = std::min(Count, Head.size() - At);
          std::memcpy(Buffer, Head.data() + At, N);
          At += N;
          return N;
        },
        File.Size(), *this);
    return;
  }
  FCompress = false;
  if (Head.empty()) throw std::runtime_error("not a store document: it is empty");
  // A plain document is converted as it is read, so a large file is never held twice. It may
  // grow while it is read: its size bounds nothing.
  detail::ReadDocument(std::move(Head), ReadMore, ~std::size_t{0}, *this, File.Size());
}

bool TQuorel::LoadFromFile(const std::string& FileName) {
  bool Cleared = false;
  try {
    if (!FileName.empty()) FFileName = FileName;
    Clear();
    Cleared = true;
    // The content follows from the file again: nothing of it is this store's change.
    Sharing().Forget();
    Sharing().Version.Forget();
    if (FFileName.empty()) return FinishLoad(true, {});
    std::string Reason;
    switch (FileStateOf(FFileName, Reason)) {
    case TFileState::Missing:
      // The ordinary start of a new store: nothing there to protect.
      Sharing().Version.SetMissing();
      FinishLoad(true, {});
      FLastError = FFileName + ": no such file";
      return false;
    case TFileState::Other:
      return FinishLoad(false, FFileName + ": " + Reason);
    case TFileState::Regular:
      break;
    }
    ReadFile();
  } catch (const std::exception& Error) {
    if (!Cleared) Clear();
    if (FSharing) FSharing->Version.Forget();
    std::string What = detail::LoadFailure(Error, "the file");
    return FinishLoad(false, What.starts_with(FFileName + ": ") ? What : FFileName + ": " + What);
  } catch (...) {
    if (!Cleared) Clear();
    if (FSharing) FSharing->Version.Forget();
    return FinishLoad(false, FFileName + ": not loaded, for a reason not known (an exception that "
                                         "is not a std::exception)");
  }
  return FinishLoad(true, {});
}

bool TQuorel::SaveToFile(const std::string& FileName) {
  if (!FileName.empty() && FileName != FFileName) {
    FFileName = FileName;
    // The whole store is meant for the new file: should this save fail, an automatic save there
    // must write all of it, not merge this store's changes into what the file holds.
    Sharing().Replaced = true;
  }
  return SaveShared(false);
}

bool TQuorel::AutoSaveNow() {
  // An automatic save must not undo what other processes saved meanwhile: it merges as Sync does.
  if (!FAutoSave || FProtected) return true;
  return SaveShared(true);
}

bool TQuorel::SetAutoSave(bool Value) {
  FAutoSave = Value;
  return AutoSaveNow();
}

bool TQuorel::SetCompress(bool Value) {
  if (Value == FCompress) return true;
  FCompress = Value;
  return AutoSaveNow();
}

} // namespace quorel
