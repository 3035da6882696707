// A buffer's pages faulted in ahead of its writer.
#include "PagesAhead.h"

#include "HugePages.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace quorel::detail {

TPagesAhead::TPagesAhead(char* Data, std::size_t Size) : FData(Data), FSize(Size) {
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::exception&) {
    // No thread to be had: the writer faults its pages in itself.
  }
}

void TPagesAhead::Written(std::size_t Bytes) {
  {
    const std::lock_guard Lock(FMutex);
    FWritten = Bytes;
  }
  FChanged.notify_one();
}

void TPagesAhead::Stop() noexcept {
  if (!FThread.joinable()) return;
  {
    const std::lock_guard Lock(FMutex);
    FStop = true;
  }
  FChanged.notify_one();
  FThread.join();
}

void TPagesAhead::Run() {
  // Whole pages inside the buffer, in steps that end on huge-page boundaries.
  const auto Begin = (reinterpret_cast<std::uintptr_t>(FData) + 4095) & ~std::uintptr_t{4095};
  const auto End = (reinterpret_cast<std::uintptr_t>(FData) + FSize) & ~std::uintptr_t{4095};
  for (std::uintptr_t At = Begin; At < End;) {
    const std::uintptr_t Next = std::min<std::uintptr_t>((At + Step) & ~(HugePageSize - 1), End);
    {
      std::unique_lock Lock(FMutex);
      const auto Ahead = [&] {
        return Next - reinterpret_cast<std::uintptr_t>(FData) <= FWritten + Lead;
      };
      FChanged.wait(Lock, [&] { return FStop || Ahead(); });
      if (FStop) return;
    }
    if (!platform::PopulatePages(reinterpret_cast<void*>(At), Next - At)) return;
    At = Next;
  }
}

} // namespace quorel::detail
