// Huge pages faulted in ahead of a store's arena.
#include "HugeBlocksAhead.h"

#include "HugePages.h"

#include <exception>

namespace quorel::detail {

THugeBlocksAhead::THugeBlocksAhead(TStoreArena& Arena, std::size_t Count)
    : FArena(Arena), FCount(Count) {
  FArena.TakeBlocksFrom(this);
}

THugeBlocksAhead::~THugeBlocksAhead() {
  FArena.TakeBlocksFrom(nullptr);
  if (!FThread.joinable()) return;
  {
    const std::lock_guard Lock(FMutex);
    FStop = true;
  }
  FChanged.notify_all();
  FThread.join();
  for (void* Block : FReady) FreeHugePages(Block, HugePageSize);
}

void* THugeBlocksAhead::Take() noexcept {
  if (!FStarted) {
    FStarted = true;
    try {
      FReady.reserve(FCount);
      FThread = std::thread([this] { Run(); });
    } catch (const std::exception&) {
      // No help to be had: the arena makes its own.
    }
    return nullptr;
  }
  if (!FThread.joinable()) return nullptr;
  void* Block = nullptr;
  {
    const std::lock_guard Lock(FMutex);
    if (FReady.empty()) return nullptr;
    Block = FReady.back();
    FReady.pop_back();
    FHeld.fetch_sub(HugePageSize, std::memory_order_relaxed);
  }
  FChanged.notify_one();
  return Block;
}

void THugeBlocksAhead::Run() {
  std::unique_lock Lock(FMutex);
  for (;;) {
    FChanged.wait(Lock, [this] { return FStop || FReady.size() < FCount; });
    if (FStop) return;
    Lock.unlock();
    auto* Block = static_cast<volatile char*>(AllocateHugePages(HugePageSize));
    // One write a small page faults it all in, whether the system gave a huge page or not.
    if (Block)
      for (std::size_t At = 0; At < HugePageSize; At += 4096) Block[At] = 0;
    Lock.lock();
    if (!Block) return;
    FReady.push_back(const_cast<char*>(Block));
    FHeld.fetch_add(HugePageSize, std::memory_order_relaxed);
  }
}

} // namespace quorel::detail
