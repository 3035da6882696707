// Loading and saving the store: streams, files, and the automatic saves.
#include "Container.h"
#include "Document.h"
#include "Files.h"
#include "Quorel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorel {

namespace {

// Bytes of any stream as one view, copying only when the stream is not held in memory.
class TStreamBytes {
public:
  explicit TStreamBytes(TStream& Stream) {
    if (auto* Memory = dynamic_cast<TMemoryStream*>(&Stream)) {
      FView = Memory->Bytes();
    } else if (auto* Text = dynamic_cast<TStringStream*>(&Stream)) {
      const std::string& S = Text->DataString();
      FView = {reinterpret_cast<const std::uint8_t*>(S.data()), S.size()};
    } else {
      FCopy.resize(Stream.Size());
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

// Reads the document inside a container whose compressed bytes come from Source, converting it as
// it is inflated: neither the compressed nor the inflated document is held whole.
void ReadContainer(const detail::TContainerInflater::TSource& Source, TQuorel& Store) {
  detail::TContainerInflater Inflater(Source);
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
  detail::TDocumentText Text(std::move(First), Inflate);
  detail::ReadDocument(Text, Store);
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
      *this);
}

bool TQuorel::FinishLoad(bool Complete, std::string Reason) {
  FProtected = !Complete;
  FLastError = Complete ? std::string() : std::move(Reason);
  return Complete;
}

bool TQuorel::LoadFromStream(TStream& Stream) {
  Clear();
  try {
    const TStreamBytes Bytes(Stream);
    ReadBytes(Bytes.View());
  } catch (const std::exception& Error) {
    return FinishLoad(false, Error.what());
  }
  return FinishLoad(true, {});
}

void TQuorel::SaveToStream(TStream& Stream) {
  Pack();
  if (!FCompress) {
    Stream.SetPosition(0);
    detail::WriteDocument(*this, Stream, dynamic_cast<TStringStream*>(&Stream) != nullptr);
    return;
  }
  TMemoryStream Plain;
  detail::WriteDocument(*this, Plain, false);
  CompressStream(Plain, Stream);
}

void TQuorel::ReadFile() {
  TFileReader File(FFileName);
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
        *this);
    return;
  }
  FCompress = false;
  if (Head.empty()) throw std::runtime_error("not a store document: it is empty");
  // A plain document is converted as it is read, so a large file is never held twice.
  detail::TDocumentText Text(std::move(Head), ReadMore);
  detail::ReadDocument(Text, *this);
}

bool TQuorel::LoadFromFile(const std::string& FileName) {
  if (!FileName.empty()) FFileName = FileName;
  Clear();
  if (FFileName.empty()) return FinishLoad(true, {});
  std::string Reason;
  switch (FileStateOf(FFileName, Reason)) {
  case TFileState::Missing:
    // The ordinary start of a new store: nothing there to protect.
    FinishLoad(true, {});
    FLastError = FFileName + ": no such file";
    return false;
  case TFileState::Other:
    return FinishLoad(false, FFileName + ": " + Reason);
  case TFileState::Regular:
    break;
  }
  try {
    ReadFile();
  } catch (const std::exception& Error) {
    std::string What = Error.what();
    return FinishLoad(false, What.starts_with(FFileName + ": ") ? What : FFileName + ": " + What);
  }
  return FinishLoad(true, {});
}

bool TQuorel::SaveToFile(const std::string& FileName) {
  if (!FileName.empty()) FFileName = FileName;
  FLastError.clear();
  if (FFileName.empty()) return true;
  // The document goes straight into the temporary file: a large store is never held twice.
  try {
    ReplaceFileAtomically(FFileName, [this](TStream& Out) { SaveToStream(Out); });
  } catch (const TFileError& Error) {
    FLastError = Error.what();
    return false;
  } catch (const std::exception& Error) {
    FLastError = FFileName + ": not saved: " + Error.what();
    return false;
  }
  FProtected = false;
  return true;
}

void TQuorel::SetAutoSave(bool Value) {
  FAutoSave = Value;
  if (FAutoSave && !FProtected) SaveToFile("");
}

void TQuorel::SetCompress(bool Value) {
  if (Value == FCompress) return;
  FCompress = Value;
  if (FAutoSave && !FProtected) SaveToFile("");
}

} // namespace quorel
