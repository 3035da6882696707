// A hint for large buffers: back them with huge pages where the system offers them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"
#include "platform/Runtime.h"

namespace quorel::detail {

// Below this a buffer gains too little to be worth a system call.
inline constexpr std::size_t HugePageWorthy = 8u << 20;

// Asks that the untouched pages of a large buffer come as huge pages when first written: a
// buffer of many megabytes otherwise takes a page fault every 4 KiB. Only whole 2 MiB pages
// inside the buffer are named; nothing changes where the system does not support it.
inline void AdviseHugePages(const void* Data, std::size_t Size) {
  if (Size < HugePageWorthy) return;
  constexpr std::uintptr_t Huge = 2u << 20;
  const auto Begin = (reinterpret_cast<std::uintptr_t>(Data) + Huge - 1) & ~(Huge - 1);
  const auto End = (reinterpret_cast<std::uintptr_t>(Data) + Size) & ~(Huge - 1);
  if (End > Begin) platform::AdviseHugePages(reinterpret_cast<void*>(Begin), End - Begin);
}

inline constexpr std::size_t HugePageSize = 2u << 20;

inline std::size_t WholeHugePages(std::size_t Bytes) {
  return (Bytes + HugePageSize - 1) & ~(HugePageSize - 1);
}

// Bytes, rounded up to whole huge pages, aligned to HugePageSize and asked to come as huge pages;
// null when memory runs out. Taken from the heap, which hands memory given back to the next
// store of the process already in place (a mapping of its own would be faulted in and cleared
// afresh every time). Freed with FreeHugePages(Data, Bytes).
inline void* AllocateHugePages(std::size_t Bytes) {
  Bytes = WholeHugePages(Bytes);
  void* Data = platform::AlignedAllocate(HugePageSize, Bytes);
  if (Data) platform::AdviseHugePages(Data, Bytes);
  return Data;
}

inline void FreeHugePages(void* Data, std::size_t) {
  platform::AlignedFree(Data);
}

} // namespace quorel::detail
