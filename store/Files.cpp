// Whole-file reads and atomic, durable replacement of a file, over the platform.
#include "Files.h"

#include <algorithm>
#include <climits>
#include <new>
#include <stdexcept>

namespace quorel {

namespace {

// Writes through a buffer to the new content of a replacement, from its start on; a writer that
// seeks is refused.
class TFileWriteStream : public TStream {
public:
  TFileWriteStream(platform::TReplacement& Replacement, const std::string& FileName)
      : FReplacement(Replacement), FFile(Replacement.Out()), FFileName(FileName) {
    FBuffer.reserve(BufferSize);
  }
  std::size_t Read(void*, std::size_t) override { throw std::logic_error("write-only stream"); }
  void Write(const void* Data, std::size_t Count) override {
    if (FPosition != FWritten) throw std::logic_error("the file is written in order only");
    const auto* Bytes = static_cast<const std::uint8_t*>(Data);
    if (FBuffer.size() + Count > BufferSize || (Count >= StraightThrough && !FBuffer.empty())) {
      WriteBuffer();
      StartWriteback();
    }
    if (Count >= StraightThrough) {
      platform::Write(FFile, Bytes, Count, FFileName);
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
  // The last of the content; the commit's flush takes it from here.
  void Finish() { WriteBuffer(); }

private:
  void WriteBuffer() {
    platform::Write(FFile, FBuffer.data(), FBuffer.size(), FFileName);
    FBuffer.clear();
  }

  // The disk starts on what is written while the rest is still being made, so that the closing
  // flush waits for the last part only.
  void StartWriteback() {
    if (FWritten - FWrittenBack < WritebackStep) return;
    FReplacement.Written(FWritten);
    FWrittenBack = FWritten;
  }

  static constexpr std::size_t BufferSize = 1 << 20;
  // Pieces this large are not worth a copy into the buffer.
  static constexpr std::size_t StraightThrough = 64 << 10;
  static constexpr std::size_t WritebackStep = 256 << 10;
  platform::TReplacement& FReplacement;
  const platform::THandle& FFile;
  const std::string& FFileName;
  std::vector<std::uint8_t> FBuffer;
  std::size_t FWritten = 0;     // given to Write, buffered or not
  std::size_t FWrittenBack = 0; // handed to the disk's writeback
};

} // namespace

TFileState FileStateOf(const std::string& FileName, std::string& Reason) {
  switch (platform::KindOf(FileName, Reason)) {
  case platform::TKind::Missing:
    return TFileState::Missing;
  case platform::TKind::Regular:
    return TFileState::Regular;
  case platform::TKind::Other:
    break;
  }
  return TFileState::Other;
}

TFileReader::TFileReader(const std::string& FileName, platform::TOpenFor For)
    : FFileName(FileName), FFile(platform::OpenToRead(FileName, For)) {}

std::size_t TFileReader::Read(std::uint8_t* Buffer, std::size_t Count) {
  return platform::Read(FFile.Handle, Buffer, Count, FFileName);
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName, std::size_t Limit) {
  TFileReader File(FileName, platform::TOpenFor::Stream);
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

void ReplaceFileAtomically(const std::string& FileName,
                           const std::function<void(TStream& Out)>& WriteContent,
                           platform::THandle* NewFile, platform::TLock* Held) {
  platform::TReplacement Replacement(FileName);
  TFileWriteStream Out(Replacement, FileName);
  WriteContent(Out);
  Out.Finish();
  platform::THandle New = Replacement.Commit(Held);
  if (NewFile) *NewFile = std::move(New);
}

bool IsReplacementContent(const TStream& Stream) {
  return dynamic_cast<const TFileWriteStream*>(&Stream) != nullptr;
}

void WriteFileOrStream(const std::string& FileName, std::span<const std::uint8_t> Content) {
  if (!platform::WriteToStream(FileName, Content)) ReplaceFileAtomically(FileName, Content);
}

} // namespace quorel
