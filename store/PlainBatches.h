// Section elements of the plain shape read on a thread of their own, a batch at a time.
#pragma once

#include "PlainDocument.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorel::detail {

class TGrowingText;

// Reads section elements with a plain reader on a thread of its own, while the thread that made
// this fills the store from the batches read before. Only the reading thread touches the reader
// and waits for a growing text; the batches it hands over point into the text, or hold what the
// reader decoded. A few batches are read ahead at most.
class TPlainBatches {
public:
  // What follows the sections of a batch.
  enum class TStop {
    More,   // more batches
    Whole,  // the text is whole from here on; more batches follow
    End,    // the root's end tag and nothing but blanks after it: the last batch
    Other,  // what the plain reader cannot read, at OtherAt: the last batch
    Failed, // the reading, or the conversion of a growing text, failed with Failure: the last
  };
  // A section element of a batch, its keys after those of the ones before it.
  struct TSection {
    std::string_view Name;
    bool NameHasAmpersand;
    std::uint32_t Keys; // how many
    std::size_t End;    // where its text ends
  };
  // Kept whole in one place each, read in order once by the other thread.
  struct TBatch {
    std::vector<TSection> Sections; // the first Count are this batch's
    std::vector<TPlainKey> Keys;
    std::size_t Count = 0;
    std::deque<std::string> Decoded; // names and values the reader decoded
    TStop Stop = TStop::More;
    std::size_t OtherAt = 0;
    std::exception_ptr Failure;
  };

  // Reads on from where Plain stands. Growing, when not null,
  // is the text's conversion, which grows it: what is cut short at the end of the text so far is
  // read again with more, and while Doubtful says the conversion may yet refuse the text, nothing
  // more is read until it is whole. Throws std::system_error when no thread is to be had.
  TPlainBatches(TPlainReader& Plain, TGrowingText* Growing, const std::atomic<bool>* Doubtful);
  // Stops the reading and waits for its thread.
  ~TPlainBatches();
  TPlainBatches(const TPlainBatches&) = delete;
  TPlainBatches& operator=(const TPlainBatches&) = delete;

  // The next batch, once it is read; the one returned before goes back to be read into again.
  // Nothing after a last batch.
  const TBatch& Next();
  // What the batches and the reader hold.
  std::size_t Bytes() const { return FBytes.load(std::memory_order_relaxed); }

private:
  static constexpr std::size_t Depth = 4;
  static constexpr std::size_t MostSections = 1024;
  static constexpr std::size_t MostKeys = 4096;

  void Run();
  void Fill(TBatch& Batch);
  // Waits for more of a growing text; true once it is whole.
  bool More();
  void Put(TBatch& Batch, const TPlainSection& Section);

  TPlainReader& FPlain;
  TGrowingText* const FGrowing;
  const std::atomic<bool>* const FDoubtful;
  bool FWhole;
  TPlainSection FSection;
  TBatch FBatches[Depth];
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::size_t FFilled = 0;   // batches read, in order
  std::size_t FReturned = 0; // batches given back
  std::size_t FTaken = 0;    // batches handed over
  bool FStopping = false;
  std::atomic<std::size_t> FBytes{0};
  std::thread FThread; // last, to start once the rest is there
};

} // namespace quorel::detail
