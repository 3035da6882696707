// The in-memory streams.
#include "Files.h"
#include "HugePages.h"
#include "Quorel.h"

#include <algorithm>
#include <cstring>

namespace quorel {

namespace {

// Copies from Content at Position; the shared read rule of both memory-backed streams.
std::size_t ReadAt(const void* Content, std::size_t Size, std::size_t& Position, void* Buffer,
                   std::size_t Count) {
  // Testing Position against Size first keeps the subtraction below from wrapping: a position past
  // the end reads nothing and stays where it is.
  if (Position >= Size || Count == 0) return 0;
  const std::size_t N = std::min(Count, Size - Position);
  std::memcpy(Buffer, static_cast<const char*>(Content) + Position, N);
  Position += N;
  return N;
}

} // namespace

std::size_t TMemoryStream::Read(void* Buffer, std::size_t Count) {
  return ReadAt(FData.data(), FData.size(), FPosition, Buffer, Count);
}

void TMemoryStream::Write(const void* Buffer, std::size_t Count) {
  if (Count == 0) return;
  const auto* Bytes = static_cast<const std::uint8_t*>(Buffer);
  // A position past the end is allowed; the gap is filled with zero bytes, and the subtraction in
  // the next line cannot wrap.
  if (FPosition > FData.size()) FData.resize(FPosition);
  // Bytes within the present size are overwritten and the rest appended: with 10 bytes held,
  // position 8 and Count 5, two are replaced, three added, and the size becomes 13.
  const std::size_t Overlap = std::min(Count, FData.size() - FPosition);
  if (Overlap > 0) std::memcpy(FData.data() + FPosition, Bytes, Overlap);
  FData.insert(FData.end(), Bytes + Overlap, Bytes + Count);
  FPosition += Count;
  ++FChangeCount;
}

void TMemoryStream::Reserve(std::size_t Capacity) {
  const bool Grows = Capacity > FData.capacity();
  FData.reserve(Capacity);
  // Asked only after a reallocation, and for the unused capacity past the content, which later
  // writes fill.
  if (Grows) detail::AdviseHugePages(FData.data() + FData.size(), FData.capacity() - FData.size());
}

void TMemoryStream::SetSize(std::size_t NewSize) {
  FData.resize(NewSize);
  // Resizing to zero alone would keep the capacity.
  if (NewSize == 0) FData.shrink_to_fit();
  FPosition = std::min(FPosition, NewSize);
  ++FChangeCount;
}

void TMemoryStream::Clear() {
  SetSize(0);
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  // Read into a local first, so a read that throws leaves the old content and position untouched.
  std::vector<std::uint8_t> Content = ReadWholeFile(FileName, MaxReadSize);
  FData.swap(Content);
  FPosition = 0;
  ++FChangeCount;
}

void TMemoryStream::SaveToFile(const std::string& FileName) const {
  WriteFileOrStream(FileName, Bytes());
}

std::size_t TStringStream::Read(void* Buffer, std::size_t Count) {
  return ReadAt(FText.data(), FText.size(), FPosition, Buffer, Count);
}

void TStringStream::Write(const void* Buffer, std::size_t Count) {
  if (FPosition > FText.size()) FText.resize(FPosition);
  // Unlike TMemoryStream, a write drops all text after the position: "XY" written at position 2 of
  // "abcdef" leaves "abXY".
  FText.resize(FPosition);
  FText.append(static_cast<const char*>(Buffer), Count);
  FPosition += Count;
}

void TStringStream::Reserve(std::size_t Capacity) {
  const bool Grows = Capacity > FText.capacity();
  FText.reserve(Capacity);
  if (Grows) detail::AdviseHugePages(FText.data() + FText.size(), FText.capacity() - FText.size());
}

void TStringStream::SetSize(std::size_t NewSize) {
  FText.resize(NewSize);
  FPosition = std::min(FPosition, NewSize);
}

std::string TStringStream::TakeDataString() {
  std::string Text = std::move(FText);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  FText.clear();
  FPosition = 0;
  return Text;
}

} // namespace quorel
