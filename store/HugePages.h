// A hint for large buffers: back them with huge pages where the system offers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quorel::detail {

// Below this a buffer gains too little to be worth a system call.
inline constexpr std::size_t HugePageWorthy = 8u << 20;

// Asks that the untouched pages of a large buffer come as huge pages when first written: a
// buffer of many megabytes otherwise takes a page fault every 4 KiB. Only whole 2 MiB pages
// inside the buffer are named; nothing changes where the system does not support it.
inline void AdviseHugePages(const void* Data, std::size_t Size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (Size < HugePageWorthy) return;
  constexpr std::uintptr_t Huge = 2u << 20;
  const auto Begin = (reinterpret_cast<std::uintptr_t>(Data) + Huge - 1) & ~(Huge - 1);
  const auto End = (reinterpret_cast<std::uintptr_t>(Data) + Size) & ~(Huge - 1);
  if (End > Begin) madvise(reinterpret_cast<void*>(Begin), End - Begin, MADV_HUGEPAGE);
#else
  (void)Data;
  (void)Size;
#endif
}

inline constexpr std::size_t HugePageSize = 2u << 20;

inline std::size_t WholeHugePages(std::size_t Bytes) {
  return (Bytes + HugePageSize - 1) & ~(HugePageSize - 1);
}

// Mappings of huge pages given back, kept for the next store of the process: a store loaded
// afresh again and again (or made and destroyed) would otherwise fault in and clear every huge
// page each time, where the heap it replaced hands back memory already in place. At most
// KeptHugeBytes are kept; every store shares them, so they are taken under a lock.
class THugePageCache {
public:
  static THugePageCache& Process() {
    static THugePageCache* const Cache = new THugePageCache; // never destroyed: stores may
    return *Cache;                                           // outlive static destruction
  }

  void* Take(std::size_t Bytes) {
    const std::lock_guard<std::mutex> Lock(FLock);
    for (std::size_t I = 0; I < FCount; ++I)
      if (FKept[I].Bytes == Bytes) {
        void* Data = FKept[I].Data;
        FKept[I] = FKept[--FCount];
        FBytes -= Bytes;
        return Data;
      }
    return nullptr;
  }

  bool Keep(void* Data, std::size_t Bytes) {
    const std::lock_guard<std::mutex> Lock(FLock);
    if (FCount == MaxKept || FBytes + Bytes > KeptHugeBytes) return false;
    FKept[FCount++] = {Data, Bytes};
    FBytes += Bytes;
    return true;
  }

private:
  static constexpr std::size_t KeptHugeBytes = 64u << 20;
  static constexpr std::size_t MaxKept = 32;
  struct TKept {
    void* Data;
    std::size_t Bytes;
  };
  std::mutex FLock;
  std::array<TKept, MaxKept> FKept{};
  std::size_t FCount = 0;
  std::size_t FBytes = 0;
};

// Bytes, rounded up to whole huge pages, aligned to HugePageSize and asked to come as huge pages;
// null when memory runs out. Mapped on its own, apart from the heap. Freed with
// FreeHugePages(Data, Bytes).
inline void* AllocateHugePages(std::size_t Bytes) {
  Bytes = WholeHugePages(Bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (void* Kept = THugePageCache::Process().Take(Bytes)) return Kept;
  // Map one huge page more than needed and cut the ends off at the alignment.
  void* Mapped = mmap(nullptr, Bytes + HugePageSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapped == MAP_FAILED) return nullptr;
  const auto Start = reinterpret_cast<std::uintptr_t>(Mapped);
  const std::uintptr_t Begin = (Start + HugePageSize - 1) & ~(HugePageSize - 1);
  if (Begin > Start) munmap(Mapped, Begin - Start);
  const std::uintptr_t Tail = Start + Bytes + HugePageSize - (Begin + Bytes);
  if (Tail) munmap(reinterpret_cast<void*>(Begin + Bytes), Tail);
  madvise(reinterpret_cast<void*>(Begin), Bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(Begin);
#else
  return std::aligned_alloc(HugePageSize, Bytes);
#endif
}

inline void FreeHugePages(void* Data, std::size_t Bytes) {
  if (!Data) return;
  Bytes = WholeHugePages(Bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (!THugePageCache::Process().Keep(Data, Bytes)) munmap(Data, Bytes);
#else
  std::free(Data);
#endif
}

} // namespace quorel::detail
