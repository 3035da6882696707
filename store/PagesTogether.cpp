// A fresh buffer's pages faulted in by several threads.
#include "PagesTogether.h"

#include "HugePages.h"
#include "platform/Platform.h"
#include "platform/Runtime.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace quorel::detail {

namespace {

// Clearing pages is bound by memory, which a few threads fill as fast as it goes.
constexpr unsigned MostThreads = 4;

} // namespace

void FaultInTogether(void* Data, std::size_t Size) noexcept {
  // Whole huge pages, so that no two threads fault in the same one.
  const auto Begin = (reinterpret_cast<std::uintptr_t>(Data) + HugePageSize - 1) &
                     ~std::uintptr_t{HugePageSize - 1};
  const auto End =
      (reinterpret_cast<std::uintptr_t>(Data) + Size) & ~std::uintptr_t{HugePageSize - 1};
  if (End <= Begin) return;
  const std::size_t Pages = (End - Begin) / HugePageSize;
  const std::size_t Shares =
      std::min<std::size_t>({platform::UsableProcessors(), MostThreads, Pages});
  const std::size_t PerShare = (Pages + Shares - 1) / Shares;
  const auto Populate = [](std::uintptr_t From, std::uintptr_t To) {
    return To <= From || platform::PopulatePages(reinterpret_cast<void*>(From), To - From);
  };
  const auto Share = [&](std::size_t I) {
    const std::uintptr_t From = Begin + I * PerShare * HugePageSize;
    Populate(From, std::min(End, From + PerShare * HugePageSize));
  };
  // One page first: a system that cannot do it is not asked again, and no thread is started.
  if (!Populate(Begin, Begin + HugePageSize)) return;
  std::vector<std::thread> Helpers;
  try {
    Helpers.reserve(Shares - 1);
    for (std::size_t I = 1; I < Shares; ++I) Helpers.emplace_back([&Share, I] { Share(I); });
  } catch (const std::exception&) {
    // Fewer threads than shares: the writes fault in the rest.
  }
  Populate(Begin + HugePageSize, std::min(End, Begin + PerShare * HugePageSize));
  for (std::thread& Helper : Helpers) Helper.join();
}

} // namespace quorel::detail
