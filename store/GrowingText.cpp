// The conversion of a text on a thread of its own, published a piece at a time.
#include "GrowingText.h"

#include <stdexcept>
#include <utility>

namespace quorel::detail {

TGrowingText::TGrowingText(TDocumentText& Text, std::vector<std::uint8_t>& First,
                           const TDocumentText::TReader& Read, const TDocumentText::TWatch& Watch)
    : FText(Text), FThread([this, &First, &Read, &Watch] { Run(First, Read, Watch); }) {}

TGrowingText::~TGrowingText() {
  FStopping.store(true, std::memory_order_relaxed);
  Join();
}

void TGrowingText::Run(std::vector<std::uint8_t>& First, const TDocumentText::TReader& Read,
                       const TDocumentText::TWatch& Watch) {
  std::exception_ptr Failure;
  try {
    // First is moved from on the new thread only, so a failed thread start leaves it intact.
    FText.Convert(std::move(First), Read, [&](const TDocumentText& Text, bool Final) {
      // Nobody reads on: what is left need not be converted.
      if (FStopping.load(std::memory_order_relaxed))
        throw std::runtime_error("the load was given up before its text was converted");
      // Watch runs before the piece is published; if it throws, the piece stays unpublished and
      // the conversion ends as failed.
      if (Watch) Watch(Text, Final);
      {
        // The size is atomic, yet stored under the mutex: otherwise the notification could fall
        // between a waiter's test and its sleep and be lost.
        std::lock_guard Lock(FMutex);
        FLatest.store(Text.Size(), std::memory_order_release);
      }
      FArrived.notify_one();
    });
  } catch (...) {
    Failure = std::current_exception();
  }
  std::lock_guard Lock(FMutex);
  FEnded = true;
  FFailure = Failure;
  FArrived.notify_one();
}

void TGrowingText::WaitFor(std::size_t Bytes) {
  if (!FWhole) {
    std::unique_lock Lock(FMutex);
    FArrived.wait(Lock, [&] { return FEnded || Latest() >= Bytes; });
    FWhole = FEnded;
    FSize = Latest();
  }
  if (!FWhole) return;
  // After the join the converting thread can no longer touch FFailure or FText, so both are read
  // without the lock; later calls skip the wait and rethrow the same failure.
  Join();
  if (FFailure) std::rethrow_exception(FFailure);
  FSize = FText.Size();
}

void TGrowingText::Join() noexcept {
  if (FThread.joinable()) FThread.join();
}

} // namespace quorel::detail
