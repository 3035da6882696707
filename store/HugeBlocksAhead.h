// Huge pages faulted in on a thread of their own, for a store's arena to take as it grows.
#pragma once

#include "StoreArena.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel::detail {

// A large load fills the store's arena a huge page at a time, and the first write to each costs
// the system clearing 2 MiB: a fifth of the reading of a store of millions of sections. While
// this lives, a few such pages wait ready ahead of the arena, made and written to on a thread
// that touches nothing else. A thread that cannot be had, or memory that runs out there, only
// means no help: the arena then makes its pages itself.
class THugeBlocksAhead final : public THugeBlockSource {
public:
  // Serves Arena from now on, Count pages ahead of it at most.
  THugeBlocksAhead(TStoreArena& Arena, std::size_t Count);
  // Stops serving the arena; the pages it did not take are freed.
  ~THugeBlocksAhead();
  THugeBlocksAhead(const THugeBlocksAhead&) = delete;
  THugeBlocksAhead& operator=(const THugeBlocksAhead&) = delete;

  void* Take() noexcept override;
  std::size_t Held() const noexcept override { return FHeld.load(std::memory_order_relaxed); }

private:
  void Run();

  TStoreArena& FArena;
  const std::size_t FCount;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<void*> FReady; // room for FCount, so that nothing is allocated under the lock
  std::atomic<std::size_t> FHeld{0};
  bool FStop = false;
  std::thread FThread; // last, to start once the rest is there
};

} // namespace quorel::detail
