// The store's arena: every piece it hands out is its own, whatever was given back before, across
// small blocks, huge pages and tables taken straight from the system.
#include "StoreArena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorel::detail {
namespace {

struct TPiece {
  unsigned char* Data;
  std::size_t Bytes; // 0: a cell
  unsigned char Mark;
};

bool Intact(const TPiece& Piece, std::size_t CellSize) {
  const std::size_t Bytes = Piece.Bytes ? Piece.Bytes : CellSize;
  for (std::size_t I = 0; I < Bytes; ++I)
    if (Piece.Data[I] != Piece.Mark) return false;
  return true;
}

struct TCells {
  std::size_t Size;
  std::size_t Align;
};

class StoreArena : public ::testing::TestWithParam<TCells> {};

// Cells of the keys as they were (80 bytes, 16-byte aligned) and as they are (a cache line, aligned
// to one), between tables of every size, the smallest among them throwing cells off their line.
TEST_P(StoreArena, PiecesNeverOverlapAcrossReuse) {
  const std::size_t CellSize = GetParam().Size;
  const std::size_t CellAlign = GetParam().Align;
  // Table sizes: pooled ones of every class, one straight from the heap and one of huge pages.
  const std::vector<std::size_t> Tables = {32,    256,    32,       512,     4096,
                                           65536, 262144, 1u << 20, 4u << 20};
  TStoreArena Arena(CellSize, CellAlign);
  std::vector<TPiece> Live;
  unsigned char Mark = 0;
  const auto Take = [&](std::size_t Bytes) {
    auto* Data = static_cast<unsigned char*>(Bytes ? Arena.AllocateTable(Bytes) : Arena.Allocate());
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(Data) % (Bytes ? 16 : CellAlign), 0u);
    ++Mark;
    std::memset(Data, Mark, Bytes ? Bytes : CellSize);
    Live.push_back({Data, Bytes, Mark});
  };
  const auto Give = [&](const TPiece& Piece) {
    if (Piece.Bytes)
      Arena.ReleaseTable(Piece.Data, Piece.Bytes);
    else
      Arena.Release(Piece.Data);
  };
  for (int Round = 0; Round < 3; ++Round) {
    // Enough cells to run through the small blocks into several huge pages.
    for (int I = 0; I < 60000; ++I) {
      Take(0);
      if (I % 20000 == 0)
        for (const std::size_t Bytes : Tables) Take(Bytes);
      if (I % 7 == 0) Take(32);
    }
    for (const TPiece& Piece : Live) ASSERT_TRUE(Intact(Piece, CellSize)) << "round " << Round;
    // Give back every other piece, then take as many again: the reused ones must not overlap.
    std::vector<TPiece> Kept;
    for (std::size_t I = 0; I < Live.size(); ++I) {
      if (I % 2) {
        Give(Live[I]);
      } else {
        Kept.push_back(Live[I]);
      }
    }
    Live = std::move(Kept);
  }
  for (const TPiece& Piece : Live) ASSERT_TRUE(Intact(Piece, CellSize));
  // All given back: the blocks go, and the arena starts afresh.
  for (const TPiece& Piece : Live) Give(Piece);
  Live.clear();
  Take(0);
  Take(256);
  for (const TPiece& Piece : Live) EXPECT_TRUE(Intact(Piece, CellSize));
  for (const TPiece& Piece : Live) Give(Piece);
}

INSTANTIATE_TEST_SUITE_P(Cells, StoreArena,
                         ::testing::Values(TCells{80, 16}, TCells{64, 64}, TCells{48, 32}));

} // namespace
} // namespace quorel::detail
