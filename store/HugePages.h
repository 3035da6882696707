// A hint for large buffers: back them with huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

// Bytes, rounded up to whole huge pages, aligned to HugePageSize and asked to come as huge pages;
// null when memory runs out. Mapped on its own, so that freeing it gives the memory back at once.
// Freed with FreeHugePages(Data, Bytes).
inline std::size_t WholeHugePages(std::size_t Bytes) {
  return (Bytes + HugePageSize - 1) & ~(HugePageSize - 1);
}

inline void* AllocateHugePages(std::size_t Bytes) {
  Bytes = WholeHugePages(Bytes);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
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
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (Data) munmap(Data, WholeHugePages(Bytes));
#else
  (void)Bytes;
  std::free(Data);
#endif
}

} // namespace quorel::detail
