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
// that touches nothing else, started when the arena first asks (a load that makes few entries
// never does). A thread that cannot be had, or memory that runs out there, only means no help:
// the arena then makes its pages itself.
class THugeBlocksAhead final : public THugeBlockSource {
public:
  // Serves Arena from now on, Count pages ahead of it at most.
  THugeBlocksAhead(TStoreArena& Arena, std::size_t Count);
  // Stops serving the arena; the pages it did not take are freed.
  ~THugeBlocksAhead();
  THugeBlocksAhead(const THugeBlocksAhead&) = delete;
  THugeBlocksAhead& operator=(const THugeBlocksAhead&) = delete;

  void* Take() noexcept override;

private:
  void Run();

  TStoreArena& FArena;
  const std::size_t FCount;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<void*> FReady; // room for FCount, so that nothing is allocated under the lock
  bool FStop = false;
  bool FStarted = false; // the thread was asked for, had or not
  std::thread FThread;
};

} // namespace quorel::detail
