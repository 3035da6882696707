// Encoding detection and conversion of a document's bytes to UTF-8.
#include "Encoding.h"

#include "HugePages.h"
#include "PagesAhead.h"
#include "Quorel.h"
#include "platform/Platform.h"
#include "platform/Runtime.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

namespace quorel::detail {

namespace {

std::string Lower(std::string_view S) {
  std::string Out(S);
  for (char& C : Out)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return Out;
}

// The encoding="..." of a leading declaration written in ASCII, or "" when there is none.
std::string DeclaredEncoding(std::string_view Text) {
  if (!Text.starts_with("<?xml")) return {};
  const std::string_view Declaration = Text.substr(0, Text.find("?>"));
  auto At = Declaration.find("encoding");
  if (At == std::string_view::npos) return {};
  At = Declaration.find_first_of("\"'", At);
  if (At == std::string_view::npos) return {};
  const auto End = Declaration.find(Declaration[At], At + 1);
  if (End == std::string_view::npos) return {};
  return std::string(Declaration.substr(At + 1, End - At - 1));
}

bool IsUtf8Name(const std::string& Name) {
  return Name.empty() || Name == "utf-8" || Name == "utf8" || Name == "us-ascii" ||
         Name == "ascii" || Name.starts_with("utf-16") || Name == "ucs-2" || Name == "unicode";
}

std::size_t EncodeUtf8(std::uint32_t C, char* Out) {
  if (C < 0x80) {
    Out[0] = static_cast<char>(C);
    return 1;
  }
  if (C < 0x800) {
    Out[0] = static_cast<char>(0xC0 | (C >> 6));
    Out[1] = static_cast<char>(0x80 | (C & 0x3F));
    return 2;
  }
  if (C < 0x10000) {
    Out[0] = static_cast<char>(0xE0 | (C >> 12));
    Out[1] = static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out[2] = static_cast<char>(0x80 | (C & 0x3F));
    return 3;
  }
  Out[0] = static_cast<char>(0xF0 | (C >> 18));
  Out[1] = static_cast<char>(0x80 | ((C >> 12) & 0x3F));
  Out[2] = static_cast<char>(0x80 | ((C >> 6) & 0x3F));
  Out[3] = static_cast<char>(0x80 | (C & 0x3F));
  return 4;
}

// One UTF-16 code point starting at unit I; Units is the whole text. Returns 0 for a broken one.
std::size_t DecodeUtf16At(const std::uint8_t* Text, std::size_t Units, std::size_t I, bool Little,
                          std::uint32_t& C) {
  auto Unit = [&](std::size_t K) -> std::uint32_t {
    const std::uint8_t* P = Text + 2 * K;
    return Little ? (P[0] | (P[1] << 8)) : ((P[0] << 8) | P[1]);
  };
  const std::uint32_t U = Unit(I);
  if (U < 0xD800 || U > 0xDFFF) {
    C = U;
    return U == 0 ? 0 : 1;
  }
  if (U > 0xDBFF || I + 1 >= Units) return 0;
  const std::uint32_t V = Unit(I + 1);
  if (V < 0xDC00 || V > 0xDFFF) return 0;
  C = 0x10000 + ((U - 0xD800) << 10) + (V - 0xDC00);
  return 2;
}

[[noreturn]] void Invalid(const std::string& Encoding, std::size_t Offset) {
  throw std::runtime_error("the document is not valid " + Encoding + " text (at byte " +
                           std::to_string(Offset) + ")");
}

// U+FFFE and U+FFFF are valid Unicode but not XML characters: a document holding one is not XML,
// and the store could not save it again.
bool IsNonXmlCharacter(std::uint32_t Code) {
  return Code == 0xFFFE || Code == 0xFFFF;
}

[[noreturn]] void NonXmlCharacter(std::uint32_t Code, std::string Where) {
  throw std::runtime_error("the document holds the character U+" +
                           std::string(Code == 0xFFFE ? "FFFE" : "FFFF") + Where +
                           ", which XML does not allow");
}

// The noncharacter whose UTF-8 starts at P, if the N bytes there hold one.
std::uint32_t NonXmlCharacterAt(const char* P, std::size_t N) {
  if (N < 3 || P[0] != '\xEF' || P[1] != '\xBF' || (P[2] != '\xBE' && P[2] != '\xBF')) return 0;
  return P[2] == '\xBE' ? 0xFFFE : 0xFFFF;
}

} // namespace

namespace {

template <bool XmlChars> std::size_t FindBadUtf8(std::string_view S) {
  const auto* P = reinterpret_cast<const unsigned char*>(S.data());
  const std::size_t N = S.size();
  std::size_t I = 0;
  while (I < N) {
    // Plain ASCII goes eight bytes at a time.
    if (I + 8 <= N) {
      std::uint64_t W;
      std::memcpy(&W, P + I, 8);
      // No high bit and no zero byte in any of the eight.
      if ((W & 0x8080808080808080ull) == 0 &&
          ((W - 0x0101010101010101ull) & ~W & 0x8080808080808080ull) == 0) {
        I += 8;
        continue;
      }
    }
    const unsigned char C = P[I];
    if (C == 0) return I;
    if (C < 0x80) {
      ++I;
      continue;
    }
    std::size_t Length;
    std::uint32_t Min;
    std::uint32_t Code;
    if ((C & 0xE0) == 0xC0) {
      Length = 2, Min = 0x80, Code = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      Length = 3, Min = 0x800, Code = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      Length = 4, Min = 0x10000, Code = C & 0x07;
    } else {
      return I;
    }
    if (I + Length > N) return I;
    for (std::size_t K = 1; K < Length; ++K) {
      if ((P[I + K] & 0xC0) != 0x80) return I;
      Code = (Code << 6) | (P[I + K] & 0x3F);
    }
    if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return I;
    if (XmlChars && (Code == 0xFFFE || Code == 0xFFFF)) return I;
    I += Length;
  }
  return std::string_view::npos;
}

} // namespace

std::size_t FindInvalidUtf8(std::string_view S) {
  return FindBadUtf8<false>(S);
}

std::size_t FindUnwritableUtf8(std::string_view S) {
  return FindBadUtf8<true>(S);
}

TDocumentText::TDocumentText(std::span<const std::uint8_t> Bytes) : FBytes(Bytes) {
  // The destructor does not run for a constructor that throws.
  try {
    Detect(Bytes);
    Convert();
  } catch (...) {
    std::free(FData);
    throw;
  }
}

TDocumentText::TDocumentText(std::vector<std::uint8_t> First, const TReader& Read,
                             const TWatch& Watch, std::size_t SizeHint) {
  try {
    Detect(First);
    ConvertPieces(std::move(First), Read, Watch, SizeHint);
  } catch (...) {
    std::free(FData);
    throw;
  }
}

bool TDocumentText::FixRoom(std::span<const std::uint8_t> First, std::size_t Largest) {
  Detect(First);
  if (FKind == TKind::Converted || Largest <= FSkipped) return false;
  // A UTF-16 unit makes three bytes of UTF-8 at most; the slack is what the conversion wants
  // free before each step.
  const std::size_t Source = Largest - FSkipped;
  const std::size_t Most = IsUtf16() ? Source / 2 * 3 + 3 : Source;
  if (Most > (~std::size_t{0} >> 2)) return false;
  try {
    Reserve(Most + 4096);
  } catch (const std::bad_alloc&) {
    return false;
  }
  FFixedRoom = true;
  FHintedSize = (IsUtf16() ? Source / 2 : Source) + 4096;
  return true;
}

void TDocumentText::Convert(std::vector<std::uint8_t> First, const TReader& Read,
                            const TWatch& Watch) {
  ConvertPieces(std::move(First), Read, Watch, 0);
}

void TDocumentText::ConvertPieces(std::vector<std::uint8_t> First, const TReader& Read,
                                  const TWatch& Watch, std::size_t SizeHint) {
  try {
    if (FKind == TKind::Converted) {
      // iconv keeps state of its own between pieces; such documents are small, take them whole.
      FOwned = std::move(First);
      std::uint8_t Buffer[65536];
      while (const std::size_t N = Read(Buffer, sizeof Buffer))
        FOwned.insert(FOwned.end(), Buffer, Buffer + N);
      FBytes = FOwned;
      Convert();
      return;
    }
    if (!FFixedRoom) ReserveForHint(SizeHint, FSkipped);
    // A large room is faulted in on a thread of its own while the text is converted into it.
    constexpr std::size_t PagesAheadFrom = 16u << 20;
    std::optional<TPagesAhead> Ahead;
    // A fixed room is faulted in only as far as a text of one byte a character would reach:
    // the rest is there for the worst case, seldom written.
    const std::size_t Foreseen = FFixedRoom ? std::min(FCapacity, FHintedSize) : FCapacity;
    if (Foreseen >= PagesAheadFrom) FPagesAhead = &Ahead.emplace(FData, Foreseen);
    // The piece is read into as it is, never zeroed first: it is a megabyte a time.
    const std::size_t PieceSize = std::max<std::size_t>(First.size(), 1 << 20);
    const auto Piece = std::make_unique_for_overwrite<std::uint8_t[]>(PieceSize);
    std::size_t Have = First.size();
    if (Have) std::memcpy(Piece.get(), First.data(), Have);
    std::vector<std::uint8_t>().swap(First);
    std::size_t Offset = FSkipped; // of Piece[Start] in the original
    std::size_t Start = FSkipped;
    bool FirstPiece = true;
    for (;;) {
      // Top the piece up to its size, so that it is never converted a few bytes at a time.
      bool Final = false;
      while (Have < PieceSize)
        if (const std::size_t Got = Read(Piece.get() + Have, PieceSize - Have); Got > 0)
          Have += Got;
        else
          break;
      Final = Have < PieceSize;
      const std::uint8_t* Text = Piece.get() + Start;
      const std::size_t Length = Have - Start;
      std::size_t Used = Length;
      if (FKind == TKind::Utf8) {
        Reserve(Length);
        std::memcpy(FData + FSize, Text, Length);
        FSize += Length;
        // Checked as it arrives, so that bytes that are not text are refused at once.
        CheckUtf8(Final);
      } else {
        FCheckpoints.emplace_back(FSize, Offset);
        Used = ConvertUtf16(Text, Length, Offset, Final);
      }
      Offset += Used;
      FSourceSize = Offset - FSkipped;
      if (FPagesAhead) FPagesAhead->Written(FSize);
      if (FirstPiece) CheckStart();
      FirstPiece = false;
      if (Watch) Watch(*this, Final);
      if (Final) break;
      // Keep what could not be converted yet (half a unit, half a surrogate pair).
      Have -= Start + Used;
      if (Have) std::memmove(Piece.get(), Piece.get() + Start + Used, Have);
      Start = 0;
    }
    StopPagesAhead();
    Finish();
  } catch (...) {
    // The thread faulting the room in has ended with the try block.
    FPagesAhead = nullptr;
    throw;
  }
}

void TDocumentText::StopPagesAhead() noexcept {
  if (!FPagesAhead) return;
  FPagesAhead->Stop();
  FPagesAhead = nullptr;
}

void TDocumentText::Detect(std::span<const std::uint8_t> Head) {
  const std::size_t N = Head.size();
  const std::uint8_t* B = Head.data();
  if (N >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF) {
    FKind = TKind::Utf8, FSkipped = 3;
  } else if (N >= 2 && B[0] == 0xFF && B[1] == 0xFE) {
    FKind = TKind::Utf16LE, FSkipped = 2;
  } else if (N >= 2 && B[0] == 0xFE && B[1] == 0xFF) {
    FKind = TKind::Utf16BE, FSkipped = 2;
  } else if (N >= 2 && B[0] == '<' && B[1] == 0) {
    FKind = TKind::Utf16LE;
  } else if (N >= 2 && B[0] == 0 && B[1] == '<') {
    FKind = TKind::Utf16BE;
  } else {
    const std::string Declared = Lower(DeclaredEncoding(
        std::string_view(reinterpret_cast<const char*>(B), std::min<std::size_t>(N, 256))));
    FKind = IsUtf8Name(Declared) ? TKind::Utf8 : TKind::Converted;
    FEncodingName = Declared;
  }
  if (FKind == TKind::Utf8) FEncodingName = "UTF-8";
  if (FKind == TKind::Utf16LE) FEncodingName = "UTF-16LE";
  if (FKind == TKind::Utf16BE) FEncodingName = "UTF-16BE";
}

void TDocumentText::ReserveForHint(std::size_t SizeHint, std::size_t Offset) {
  // Text that is mostly ASCII takes one byte a UTF-16 unit; more grows as without a hint. Room
  // for all of it at once spares copying the text to ever larger rooms, which faulted in half
  // as much memory again. The hint is an upper bound the caller could check (a container's
  // declared length no more than its size can hold), and room not written to is committed at
  // most, never touched; should so much not be had, the text grows as it arrives from a room of
  // at most 64 MiB.
  constexpr std::size_t Most = 64u << 20;
  if (SizeHint <= Offset) return;
  const std::size_t Source = SizeHint - Offset;
  const std::size_t Text = IsUtf16() ? Source / 2 : Source;
  FHintedSize = Text + 4096;
  try {
    Reserve(FHintedSize);
  } catch (const std::bad_alloc&) {
    Reserve(std::min(Text, Most) + 4096);
  }
}

void TDocumentText::Reserve(std::size_t More) {
  if (FSize + More <= FCapacity && FData) return;
  // Another thread reads a fixed room: it must not move. It holds all the text the original's
  // length allows.
  if (FFixedRoom)
    throw std::runtime_error("not a store document: it makes more text than its length allows");
  // The room is about to move.
  StopPagesAhead();
  std::size_t Capacity = std::max(FSize + More, FCapacity + FCapacity / 2);
  // Text that has outgrown the room first given bears the hint out: it grows towards the hinted
  // size in larger steps, copied fewer times, but never past it at once.
  if (FHintedSize >= FSize + More)
    Capacity = std::min(std::max(Capacity, 4 * FCapacity), FHintedSize);
  // A text of megabytes is faulted in a huge page at a time, and given back so (see Forget): the
  // room it moves to is advised before the text is copied there, which would fault it in a small
  // page at a time.
  const auto Advise = [](char* Data, std::size_t Bytes) {
    const auto Begin =
        (reinterpret_cast<std::uintptr_t>(Data) + HugePageSize - 1) & ~(HugePageSize - 1);
    const auto End = (reinterpret_cast<std::uintptr_t>(Data) + Bytes) & ~(HugePageSize - 1);
    if (End > Begin) platform::AdviseHugePages(reinterpret_cast<void*>(Begin), End - Begin);
  };
  char* Grown;
  if (FData && FSize > 0 && Capacity >= 2 * HugePageSize) {
    Grown = static_cast<char*>(std::malloc(Capacity));
    if (!Grown) throw std::bad_alloc();
    Advise(Grown, Capacity);
    std::memcpy(Grown, FData, FSize);
    std::free(FData);
  } else {
    Grown = static_cast<char*>(std::realloc(FData, Capacity > 0 ? Capacity : 1));
    if (!Grown) throw std::bad_alloc();
    if (Capacity >= 2 * HugePageSize) Advise(Grown, Capacity);
  }
  FData = Grown;
  FCapacity = Capacity;
}

std::size_t TDocumentText::ConvertUtf16(const std::uint8_t* Text, std::size_t Length,
                                        std::size_t Offset, bool Final) {
  const bool Little = FKind == TKind::Utf16LE;
  if (Final && Length % 2 != 0) Invalid(FEncodingName, Offset + Length - 1);
  const std::size_t Units = Length / 2;
  char* Out = FData + FSize;
  std::size_t I = 0;
  // Room for Bytes more at Out. The text grows a block of units at a time, at three UTF-8 bytes
  // a unit at most, and only when it runs out: room made for it from the original's size
  // usually suffices for the whole text.
  const auto Room = [&](std::size_t Bytes) {
    if (FCapacity - static_cast<std::size_t>(Out - FData) >= Bytes) return;
    FSize = static_cast<std::size_t>(Out - FData);
    Reserve(std::max(Bytes, std::min<std::size_t>(Units - I, 1 << 16) * 3));
    Out = FData + FSize;
  };
  while (I < Units) {
    Room(16);
#if defined(__SSE2__)
    // Markup and most text is ASCII: sixteen units at a time while they are all in 1..0x7F.
    const __m128i Zero = _mm_setzero_si128();
    const __m128i Above = _mm_set1_epi16(0x80);
    while (I + 16 <= Units && FCapacity - static_cast<std::size_t>(Out - FData) >= 16) {
      __m128i A = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + 2 * I));
      __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + 2 * I + 16));
      if (!Little) {
        A = _mm_or_si128(_mm_slli_epi16(A, 8), _mm_srli_epi16(A, 8));
        B = _mm_or_si128(_mm_slli_epi16(B, 8), _mm_srli_epi16(B, 8));
      }
      // Signed compares: units of 0x8000 and above are negative.
      const __m128i InRange =
          _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi16(A, Zero), _mm_cmplt_epi16(A, Above)),
                        _mm_and_si128(_mm_cmpgt_epi16(B, Zero), _mm_cmplt_epi16(B, Above)));
      if (_mm_movemask_epi8(InRange) != 0xFFFF) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_packus_epi16(A, B));
      Out += 16;
      I += 16;
    }
    if (I == Units) break;
    Room(16);
    // Eight units at a time.
    if (I + 8 <= Units) {
      __m128i V = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Text + 2 * I));
      if (!Little) V = _mm_or_si128(_mm_slli_epi16(V, 8), _mm_srli_epi16(V, 8));
      // Signed compares: units of 0x8000 and above are negative.
      const __m128i InRange = _mm_and_si128(_mm_cmpgt_epi16(V, _mm_setzero_si128()),
                                            _mm_cmplt_epi16(V, _mm_set1_epi16(0x80)));
      if (_mm_movemask_epi8(InRange) == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Out), _mm_packus_epi16(V, V));
        Out += 8;
        I += 8;
        continue;
      }
    }
#endif
    // Four units at a time while they are all in 1..0x7F.
    if (I + 4 <= Units) {
      std::uint64_t W;
      std::memcpy(&W, Text + 2 * I, 8);
      if (!Little) W = ((W & 0x00FF00FF00FF00FFull) << 8) | ((W >> 8) & 0x00FF00FF00FF00FFull);
      const bool Ascii = (W & 0xFF80FF80FF80FF80ull) == 0 &&
                         ((W - 0x0001000100010001ull) & ~W & 0x8000800080008000ull) == 0;
      if (Ascii) {
        Out[0] = static_cast<char>(W);
        Out[1] = static_cast<char>(W >> 16);
        Out[2] = static_cast<char>(W >> 32);
        Out[3] = static_cast<char>(W >> 48);
        Out += 4;
        I += 4;
        continue;
      }
    }
    std::uint32_t C;
    const std::size_t Used = DecodeUtf16At(Text, Units, I, Little, C);
    if (Used == 0) {
      // A high surrogate at the end of a piece waits for the next one.
      const std::uint8_t* P = Text + 2 * I;
      const std::uint32_t U = Little ? (P[0] | (P[1] << 8)) : ((P[0] << 8) | P[1]);
      if (!Final && I + 1 == Units && U >= 0xD800 && U <= 0xDBFF) break;
      FSize = static_cast<std::size_t>(Out - FData);
      Invalid(FEncodingName, Offset + 2 * I);
    }
    if (IsNonXmlCharacter(C)) {
      FSize = static_cast<std::size_t>(Out - FData);
      NonXmlCharacter(C, " (at byte " + std::to_string(Offset + 2 * I) + ")");
    }
    Out += EncodeUtf8(C, Out);
    I += Used;
  }
  FSize = static_cast<std::size_t>(Out - FData);
  return 2 * I;
}

void TDocumentText::CheckUtf8(bool Final) {
  const std::string_view Unchecked(FData + FChecked, FSize - FChecked);
  const auto Bad = FindUnwritableUtf8(Unchecked);
  if (Bad == std::string_view::npos) {
    FChecked = FSize;
    return;
  }
  if (const std::uint32_t Code = NonXmlCharacterAt(Unchecked.data() + Bad, Unchecked.size() - Bad))
    NonXmlCharacter(Code, " (at byte " + std::to_string(FSkipped + FChecked + Bad) + ")");
  // A character cut by the end of a piece is checked with the next piece.
  if (!Final && Unchecked.size() - Bad < 4) {
    const auto Lead = static_cast<unsigned char>(Unchecked[Bad]);
    const std::size_t Length = Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : Lead >= 0xC0 ? 2 : 0;
    bool Continued = Length > Unchecked.size() - Bad;
    for (std::size_t I = Bad + 1; I < Unchecked.size(); ++I)
      Continued = Continued && (static_cast<unsigned char>(Unchecked[I]) & 0xC0) == 0x80;
    if (Continued) {
      FChecked += Bad;
      return;
    }
  }
  Invalid(FEncodingName, FSkipped + FChecked + Bad);
}

void TDocumentText::CheckStart() const {
  for (std::size_t I = 0; I < FSize; ++I) {
    const char C = FData[I];
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') continue;
    if (C == '<') return;
    throw std::runtime_error("not a store document: it starts with text, not markup (at " +
                             Where(I) + ")");
  }
}

void TDocumentText::Finish() {
  if (FKind == TKind::Utf8) CheckUtf8(true);
  Reserve(0);
  // A fixed room may be read from while this runs: it stays where it is, its unwritten pages
  // untouched.
  if (!FFixedRoom && FCapacity > FSize + FSize / 8 + 4096) {
    if (char* Shrunk = static_cast<char*>(std::realloc(FData, FSize > 0 ? FSize : 1))) {
      FData = Shrunk;
      FCapacity = FSize;
    }
  }
  FStartsWithDeclaration = DeclarationAtStart({FData, FSize});
}

bool TDocumentText::DeclarationAtStart(std::string_view Text) {
  return Text.size() >= 6 && Text.starts_with("<?xml") &&
         static_cast<unsigned char>(Text[5]) <= 0x20;
}

void TDocumentText::Convert() {
  const std::uint8_t* Text = FBytes.data() + FSkipped;
  const std::size_t Length = FBytes.size() - FSkipped;
  FSourceSize = Length;
  switch (FKind) {
  case TKind::Utf8:
    Reserve(Length);
    if (Length > 0) std::memcpy(FData, Text, Length);
    FSize = Length;
    break;
  case TKind::Utf16LE:
  case TKind::Utf16BE:
    ConvertUtf16(Text, Length, FSkipped, true);
    break;
  case TKind::Converted: {
    std::string Converted;
    std::size_t BadAt = 0;
    switch (platform::ConvertToUtf8(FEncodingName, {Text, Length}, Converted, BadAt)) {
    case platform::TConversion::Unknown:
      throw std::runtime_error("the document declares the encoding " + QuoteName(FEncodingName) +
                               ", which this system cannot convert");
    case platform::TConversion::Invalid:
      Invalid(FEncodingName, FSkipped + BadAt);
    case platform::TConversion::Done:
      break;
    }
    Reserve(Converted.size());
    if (!Converted.empty()) std::memcpy(FData, Converted.data(), Converted.size());
    FSize = Converted.size();
    if (const auto Bad = FindUnwritableUtf8(std::string_view(FData, FSize));
        Bad != std::string_view::npos) {
      if (const std::uint32_t Code = NonXmlCharacterAt(FData + Bad, FSize - Bad))
        NonXmlCharacter(Code, "");
      throw std::runtime_error("the document holds a NUL character");
    }
    break;
  }
  }
  Finish();
  CheckStart();
}

TDocumentText::~TDocumentText() {
  std::free(FData);
}

void TDocumentText::Forget(std::size_t Offset) {
  if (FData || !FView) return;
  Offset = std::min(Offset, FSize);
  // Where counts the text from the start of the piece an offset is in.
  if (IsUtf16() && FBytes.empty()) {
    // The checkpoints are in the order of the text.
    const auto After =
        std::upper_bound(FCheckpoints.begin(), FCheckpoints.end(), Offset,
                         [](std::size_t At, const std::pair<std::size_t, std::size_t>& Point) {
                           return At < Point.first;
                         });
    Offset = After == FCheckpoints.begin() ? 0 : std::prev(After)->first;
  }
  // Whole huge pages, so that none is split (a part left now goes with a later call).
  const auto Start = reinterpret_cast<std::uintptr_t>(FView);
  const std::size_t Whole =
      static_cast<std::size_t>(((Start + Offset) & ~std::uintptr_t{HugePageSize - 1}) - Start);
  if (Offset < HugePageSize || Whole <= FForgotten) return;
  ReleasePages(const_cast<char*>(FView) + FForgotten, Whole - FForgotten);
  FForgotten = Whole;
}

char* TDocumentText::Release() {
  char* Data = FData;
  FView = FData;
  FData = nullptr;
  return Data;
}

std::string TDocumentText::Where(std::size_t Utf8Offset) const {
  switch (FKind) {
  case TKind::Utf8:
    return "byte " + std::to_string(FSkipped + Utf8Offset);
  case TKind::Utf16LE:
  case TKind::Utf16BE: {
    if (FBytes.empty() && !FCheckpoints.empty()) {
      // The original is gone; count the characters of the text from the piece the offset is in.
      auto Piece = FCheckpoints.begin();
      for (auto It = FCheckpoints.begin(); It != FCheckpoints.end() && It->first <= Utf8Offset;
           ++It)
        Piece = It;
      std::size_t Units = 0;
      for (std::size_t I = Piece->first; I < std::min(Utf8Offset, FSize); ++I) {
        const auto Byte = static_cast<unsigned char>(FView ? FView[I] : FData[I]);
        if ((Byte & 0xC0) != 0x80) Units += Byte >= 0xF0 ? 2 : 1;
      }
      return "byte " + std::to_string(Piece->second + 2 * Units);
    }
    // Walk the original units until they have produced Utf8Offset bytes of text.
    const bool Little = FKind == TKind::Utf16LE;
    const std::uint8_t* Text = FBytes.data() + FSkipped;
    const std::size_t Units = (FBytes.size() - FSkipped) / 2;
    std::size_t Produced = 0, I = 0;
    char Scratch[4];
    while (I < Units && Produced < Utf8Offset) {
      std::uint32_t C;
      const std::size_t Used = DecodeUtf16At(Text, Units, I, Little, C);
      if (Used == 0) break;
      Produced += EncodeUtf8(C, Scratch);
      I += Used;
    }
    return "byte " + std::to_string(FSkipped + 2 * I);
  }
  case TKind::Converted:
    break;
  }
  return "offset " + std::to_string(Utf8Offset) + " of the text converted from " + FEncodingName;
}

} // namespace quorel::detail
