// A document's text read while a thread of its own converts the rest.
#pragma once

#include "Encoding.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorel::detail {

// Converts a text (whose room is fixed, see TDocumentText::FixRoom) on a thread of its own, so
// that the thread that made this reads what has arrived while the rest is converted. The
// converting thread only writes past what it has published; the reader only reads what was.
class TGrowingText {
public:
  // Starts converting First and what Read delivers into Text; Watch sees each piece on the
  // converting thread. All four must outlive this. Throws std::system_error, with nothing
  // started and First as it was, when no thread is to be had.
  TGrowingText(TDocumentText& Text, std::vector<std::uint8_t>& First,
               const TDocumentText::TReader& Read, const TDocumentText::TWatch& Watch);
  // Stops the conversion at its next piece, should it still run, and waits for its end.
  ~TGrowingText();
  TGrowingText(const TGrowingText&) = delete;
  TGrowingText& operator=(const TGrowingText&) = delete;

  // The text the reader may read: as it stood at the last wait, all of it once Whole.
  std::size_t Size() const { return FSize; }
  bool Whole() const { return FWhole; }
  // How much text there is now, without waiting.
  std::size_t Latest() const { return FLatest.load(std::memory_order_acquire); }
  // Waits until there are at least Bytes of text or the conversion has ended. Once it has ended
  // the thread is gone, the text is whole (Text's own sizes may be read) and what the conversion
  // failed with is thrown here, each time.
  void WaitFor(std::size_t Bytes);

private:
  void Run(std::vector<std::uint8_t>& First, const TDocumentText::TReader& Read,
           const TDocumentText::TWatch& Watch);
  void Join() noexcept;

  TDocumentText& FText;
  std::mutex FMutex;
  std::condition_variable FArrived;
  std::atomic<std::size_t> FLatest{0};
  std::atomic<bool> FStopping{false};
  bool FEnded = false; // under FMutex
  std::exception_ptr FFailure;
  std::size_t FSize = 0;
  bool FWhole = false;
  std::thread FThread; // last, to start once the rest is there
};

} // namespace quorel::detail
