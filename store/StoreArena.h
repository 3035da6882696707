// The memory of one store's keys and of their name indexes, carved from blocks that grow.
#pragma once

#include "HugePages.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quorel::detail {

// Huge pages made ready elsewhere for an arena (see THugeBlocksAhead).
class THugeBlockSource {
public:
  // A block of HugePageSize bytes from AllocateHugePages, already written to, which the caller
  // owns from now on; null when none is ready.
  virtual void* Take() noexcept = 0;
  // The memory of the blocks ready and not taken. A load reads it for every section it makes.
  std::size_t Held() const noexcept { return FHeld.load(std::memory_order_relaxed); }

protected:
  ~THugeBlockSource() = default;
  // Away from what the thread making the blocks writes.
  alignas(64) std::atomic<std::size_t> FHeld{0};
};

// A lookup reads one slot of a section's name index and then the key it names, both at random; in
// a large store each read also misses the address translation cache, and a page walk costs as
// much as the read itself. So keys (cells of one size) and index tables (a power of two in bytes)
// are carved side by side from blocks that double in size, no allocator header between them, and
// once the store holds some hundreds of kilobytes every new block is one 2 MiB huge page, which a
// single translation entry covers. Freed pieces are reused; when the last goes (Clear, a load),
// the blocks go too. Tables larger than the pieces kept come from the heap, as they did: on huge
// pages of their own they raised the peak of a load by a tenth for no faster lookup.
class TStoreArena {
public:
  // Cells of CellSize bytes, each at a multiple of CellAlign (a power of two of at least 16): a
  // cell of a cache line's size aligned to one is read in one line.
  explicit TStoreArena(std::size_t CellSize, std::size_t CellAlign = 16)
      : FCell((CellSize + CellAlign - 1) / CellAlign * CellAlign), FCellAlign(CellAlign) {}
  ~TStoreArena() { ReleaseBlocks(); }
  TStoreArena(const TStoreArena&) = delete;
  TStoreArena& operator=(const TStoreArena&) = delete;

  // Room for one cell; throws std::bad_alloc.
  void* Allocate() {
    // A new block, or one whose rest a table left off the boundary, is aligned first.
    if (!FFreeCells && ((reinterpret_cast<std::uintptr_t>(FNext) & (FCellAlign - 1)) != 0 ||
                        static_cast<std::size_t>(FEnd - FNext) < FCell))
      AlignForCell();
    return Take(FFreeCells, FCell);
  }
  void Release(void* Cell) noexcept { Give(FFreeCells, Cell); }

  // Room for Bytes, a power of two of at least MinTable; throws std::bad_alloc.
  void* AllocateTable(std::size_t Bytes) {
    if (Bytes > MaxPooledTable) {
      void* Data = std::malloc(Bytes);
      if (!Data) throw std::bad_alloc();
      FHeapTableBytes += Bytes;
      return Data;
    }
    return Take(FFreeTables[ClassOf(Bytes)], Bytes);
  }
  // The same, all zero bytes: from the heap's zeroed memory when large, which the system hands
  // over without writing it (its pages fault in at first use).
  void* AllocateZeroedTable(std::size_t Bytes) {
    if (Bytes > MaxPooledTable) {
      void* Data = std::calloc(1, Bytes);
      if (!Data) throw std::bad_alloc();
      FHeapTableBytes += Bytes;
      return Data;
    }
    return std::memset(Take(FFreeTables[ClassOf(Bytes)], Bytes), 0, Bytes);
  }
  void ReleaseTable(void* Data, std::size_t Bytes) noexcept {
    if (Bytes > MaxPooledTable) {
      std::free(Data);
      FHeapTableBytes -= Bytes;
      return;
    }
    Give(FFreeTables[ClassOf(Bytes)], Data);
  }

  static constexpr std::size_t MinTable = 32; // four index slots, or a key list of four

  // The memory held now: the blocks, the tables taken from the heap, and the blocks made ready
  // for it.
  std::size_t Bytes() const {
    return FBlockBytes + FHeapTableBytes + (FBlocksAhead ? FBlocksAhead->Held() : 0);
  }

  // Where new huge blocks come from when it has one ready (none: null).
  void TakeBlocksFrom(THugeBlockSource* Source) noexcept { FBlocksAhead = Source; }

private:
  static constexpr std::size_t MaxPooledTable = 256u << 10;
  static constexpr std::size_t FirstBlock = 8u << 10;
  static constexpr std::size_t SmallBlocksAtMost = 512u << 10; // then huge pages only
  static constexpr std::size_t TableClasses = 14;              // MinTable to MaxPooledTable

  static std::size_t ClassOf(std::size_t Bytes) {
    std::size_t Class = 0;
    while ((MinTable << Class) < Bytes) ++Class;
    return Class;
  }

  void* Take(void*& Free, std::size_t Bytes) {
    void* Piece = Free;
    if (Piece) {
      Free = *static_cast<void**>(Piece);
    } else {
      if (static_cast<std::size_t>(FEnd - FNext) < Bytes) Grow(Bytes);
      Piece = FNext;
      FNext += Bytes;
    }
    ++FLive;
    return Piece;
  }

  // Moves the rest of the newest block to the next cell boundary with room for a cell after it,
  // filing what it skips as small tables. Pieces are multiples of 16 bytes, and so are the gaps.
  void AlignForCell() {
    const auto Gap = [&] {
      return (0 - reinterpret_cast<std::uintptr_t>(FNext)) & (FCellAlign - 1);
    };
    if (static_cast<std::size_t>(FEnd - FNext) < Gap() + FCell) Grow(FCell + FCellAlign);
    for (std::size_t Skip = Gap(); Skip > 0;) {
      if (Skip >= MinTable) {
        *reinterpret_cast<void**>(FNext) = FFreeTables[0];
        FFreeTables[0] = FNext;
        FNext += MinTable;
        Skip -= MinTable;
      } else {
        FNext += Skip;
        Skip = 0;
      }
    }
  }

  void Give(void*& Free, void* Piece) noexcept {
    *static_cast<void**>(Piece) = Free;
    Free = Piece;
    if (--FLive == 0) ReleaseBlocks();
  }

  void Grow(std::size_t AtLeast) {
    const bool Huge = FSmallBytes >= SmallBlocksAtMost;
    std::size_t Bytes = HugePageSize;
    if (!Huge) {
      Bytes = FBlocks.empty() ? FirstBlock : FBlocks.back().Bytes * 2;
      while (Bytes < AtLeast) Bytes *= 2;
    }
    FBlocks.reserve(FBlocks.size() + 1);
    void* Data = nullptr;
    if (Huge && FBlocksAhead) Data = FBlocksAhead->Take();
    if (!Data) Data = Huge ? AllocateHugePages(Bytes) : std::malloc(Bytes);
    if (!Data) throw std::bad_alloc();
    KeepRest();
    FBlocks.push_back({static_cast<char*>(Data), Bytes});
    FBlockBytes += Huge ? WholeHugePages(Bytes) : Bytes;
    if (!Huge) FSmallBytes += Bytes;
    FNext = static_cast<char*>(Data);
    FEnd = FNext + Bytes;
  }

  // Files what is left of the newest block under the free pieces, largest first.
  void KeepRest() noexcept {
    for (std::size_t Class = TableClasses; Class-- > 0;)
      while (static_cast<std::size_t>(FEnd - FNext) >= (MinTable << Class)) {
        *reinterpret_cast<void**>(FNext) = FFreeTables[Class];
        FFreeTables[Class] = FNext;
        FNext += MinTable << Class;
      }
    while (static_cast<std::size_t>(FEnd - FNext) >= FCell) {
      *reinterpret_cast<void**>(FNext) = FFreeCells;
      FFreeCells = FNext;
      FNext += FCell;
    }
  }

  void ReleaseBlocks() noexcept {
    for (const TBlock& Block : FBlocks)
      if (Block.Bytes >= HugePageSize)
        FreeHugePages(Block.Data, Block.Bytes);
      else
        std::free(Block.Data);
    FBlocks.clear();
    FBlockBytes = 0;
    FNext = FEnd = nullptr;
    FFreeCells = nullptr;
    FFreeTables.fill(nullptr);
    FSmallBytes = 0;
  }

  struct TBlock {
    char* Data;
    std::size_t Bytes;
  };
  const std::size_t FCell;
  const std::size_t FCellAlign;
  std::vector<TBlock> FBlocks;
  char* FNext = nullptr; // the unused rest of the newest block
  char* FEnd = nullptr;
  void* FFreeCells = nullptr; // freed pieces, each holding the next
  std::array<void*, TableClasses> FFreeTables{};
  std::size_t FLive = 0; // pieces handed out and not given back
  std::size_t FSmallBytes = 0;
  std::size_t FBlockBytes = 0;
  std::size_t FHeapTableBytes = 0;
  THugeBlockSource* FBlocksAhead = nullptr;
};

} // namespace quorel::detail
