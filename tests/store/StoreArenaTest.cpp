// The store's arena: every piece it hands out is its own, whatever was given back before, across
// small blocks, huge pages (its own or made ready on another thread) and tables taken straight
// from the system.
#include "StoreArena.h"
#include "HugeBlocksAhead.h"
#include "HugePages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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
  bool Ahead; // huge pages made ready on another thread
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
  std::optional<THugeBlocksAhead> Ahead;
  if (GetParam().Ahead) Ahead.emplace(Arena, 2);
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

// Named by their fields: the bytes of the struct hold padding.
INSTANTIATE_TEST_SUITE_P(Cells, StoreArena,
                         ::testing::Values(TCells{80, 16, false}, TCells{64, 64, false},
                                           TCells{48, 32, false}, TCells{64, 64, true}),
                         [](const ::testing::TestParamInfo<TCells>& Info) {
                           return "Cell" + std::to_string(Info.param.Size) + "Align" +
                                  std::to_string(Info.param.Align) +
                                  (Info.param.Ahead ? "Ahead" : "");
                         });

// The helper starts when the arena first needs a huge page, which the arena then makes itself;
// the pages made ready count as the arena's memory while they wait, the ones it took stay its own
// once the helper is gone, and the rest go with the helper.
TEST(StoreArenaAhead, ReadyPagesAreCountedAndTakenOnesOutliveTheHelper) {
  constexpr std::size_t Cell = 64;
  constexpr std::size_t Count = 3;
  TStoreArena Arena(Cell, Cell);
  std::vector<unsigned char*> Cells;
  const auto FillTo = [&](std::size_t Bytes, const THugeBlocksAhead& Ahead) {
    while (Arena.Bytes() - Ahead.Held() < Bytes)
      Cells.push_back(static_cast<unsigned char*>(Arena.Allocate()));
  };
  std::size_t Own = 0; // the arena's own blocks
  {
    THugeBlocksAhead Ahead(Arena, Count);
    // Through the small blocks into the first huge page, which the arena makes itself.
    std::size_t Small = 0;
    while (Arena.Bytes() < HugePageSize) {
      Small = Arena.Bytes();
      Cells.push_back(static_cast<unsigned char*>(Arena.Allocate()));
    }
    Own = Small + HugePageSize;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Ahead.Held() < Count * HugePageSize && std::chrono::steady_clock::now() < Deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Ahead.Held(), Count * HugePageSize) << "the helper made no pages ready";
    EXPECT_EQ(Arena.Bytes(), Own + Count * HugePageSize);
    // Into two more huge pages: both come from the helper, which makes more ready.
    FillTo(Own + 2 * HugePageSize, Ahead);
    EXPECT_LE(Ahead.Held(), Count * HugePageSize);
  }
  const std::size_t Total = Arena.Bytes();
  // The pages taken are the arena's: written and read after the helper is gone.
  for (unsigned char* Piece : Cells) std::memset(Piece, 0xA5, Cell);
  for (unsigned char* Piece : Cells)
    for (std::size_t I = 0; I < Cell; ++I) ASSERT_EQ(Piece[I], 0xA5);
  EXPECT_EQ(Total, Own + 2 * HugePageSize);
  for (unsigned char* Piece : Cells) Arena.Release(Piece);
  EXPECT_EQ(Arena.Bytes(), 0u);
}

} // namespace
} // namespace quorel::detail
