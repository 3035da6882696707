// The plain reader on a thread of its own, handing over batches of sections.
#include "PlainBatches.h"

#include "GrowingText.h"

#include <algorithm>

namespace quorel::detail {

// FWhole starts true without a Growing, so Fill never calls More, which would follow the null
// pointer.
TPlainBatches::TPlainBatches(TPlainReader& Plain, TGrowingText* Growing,
                             const std::atomic<bool>* Doubtful)
    : FPlain(Plain), FGrowing(Growing), FDoubtful(Doubtful), FWhole(!Growing || Growing->Whole()),
      FThread([this] { Run(); }) {}

TPlainBatches::~TPlainBatches() {
  {
    std::lock_guard Lock(FMutex);
    FStopping = true;
  }
  // Run looks at FStopping only between batches, so a Fill under way is finished before the join
  // returns.
  FChanged.notify_all();
  FThread.join();
}

const TPlainBatches::TBatch& TPlainBatches::Next() {
  std::unique_lock Lock(FMutex);
  if (FTaken > FReturned) {
    ++FReturned;
    FChanged.notify_all();
  }
  // Must not be called after a batch that stopped at End, Other or Failed: Run has returned and
  // this would wait for good.
  FChanged.wait(Lock, [&] { return FFilled > FTaken; });
  return FBatches[FTaken++ % Depth];
}

void TPlainBatches::Run() {
  for (;;) {
    TBatch* Batch;
    {
      std::unique_lock Lock(FMutex);
      // The batch lent out still counts as filled: with 4 filled and none returned, slot 4 % 4 = 0
      // is the one being read.
      FChanged.wait(Lock, [&] { return FStopping || FFilled - FReturned < Depth; });
      if (FStopping) return;
      Batch = &FBatches[FFilled % Depth];
    }
    // No lock is held here, as Next cannot reach this slot until FFilled is raised.
    Fill(*Batch);
    {
      std::lock_guard Lock(FMutex);
      ++FFilled;
    }
    FChanged.notify_all();
    if (Batch->Stop != TStop::More && Batch->Stop != TStop::Whole) return;
  }
}

bool TPlainBatches::More() {
  const std::size_t Size = FGrowing->Size();
  // Asks for as much again as is unread, at least 1 MiB, so that a long element is not tried again
  // for every little growth: with 6 MiB unread of 10, it asks for 16.
  FGrowing->WaitFor(Size + std::max<std::size_t>(Size - FPlain.At(), 1 << 20));
  FPlain.Extend(FGrowing->Size());
  FWhole = FGrowing->Whole();
  return FWhole;
}

void TPlainBatches::Fill(TBatch& Batch) {
  Batch.Count = 0;
  Batch.Keys.clear();
  Batch.Decoded.clear();
  Batch.Stop = TStop::More;
  Batch.Failure = nullptr;
  std::size_t Keys = 0;
  try {
    while (Batch.Count < MostSections && Keys < MostKeys) {
      // A text the conversion may yet refuse is read no further until it is whole.
      if (!FWhole && FDoubtful && FDoubtful->load(std::memory_order_relaxed)) {
        if (More()) Batch.Stop = TStop::Whole;
        if (FWhole) break;
        continue;
      }
      const TPlainReader::TStep Step = FPlain.Next(FSection);
      // Next moves At() only past a section it has read, so after More the same element is read
      // again from its start.
      if (Step != TPlainReader::TStep::Section && !FWhole) {
        // Maybe only cut short by the end of the text so far.
        if (More()) {
          Batch.Stop = TStop::Whole;
          break;
        }
        continue;
      }
      if (Step != TPlainReader::TStep::Section) {
        Batch.Stop = Step == TPlainReader::TStep::End ? TStop::End : TStop::Other;
        Batch.OtherAt = FPlain.At();
        break;
      }
      Put(Batch, FSection);
      // Counted after the whole section, so one is never split and may exceed MostKeys; 1024
      // sections of 3 keys reach both limits together.
      Keys += FSection.Keys.size() + 1;
    }
  } catch (...) {
    // An exception leaving the thread would end the program; the sections already counted stay in
    // the batch.
    Batch.Stop = TStop::Failed;
    Batch.Failure = std::current_exception();
  }
  std::size_t Bytes = FPlain.Bytes() + FSection.Keys.capacity() * sizeof(TPlainKey);
  for (const TBatch& Each : FBatches)
    Bytes += Each.Sections.capacity() * sizeof(TSection) + Each.Keys.capacity() * sizeof(TPlainKey);
  FBytes.store(Bytes, std::memory_order_relaxed);
}

void TPlainBatches::Put(TBatch& Batch, const TPlainSection& Section) {
  if (Batch.Count == Batch.Sections.size()) Batch.Sections.emplace_back();
  // What the reader decoded lives in its scratch until its next section: it is kept here.
  const auto Keep = [&](std::string_view Text) -> std::string_view {
    // A deque leaves its strings in place as it grows, so earlier views stay valid, even into
    // short strings.
    return Batch.Decoded.emplace_back(Text);
  };
  const std::size_t First = Batch.Keys.size();
  Batch.Keys.insert(Batch.Keys.end(), Section.Keys.begin(), Section.Keys.end());
  for (std::size_t I = First; I < Batch.Keys.size(); ++I) {
    TPlainKey& Key = Batch.Keys[I];
    if (Key.Flags & NameInScratch) Key.Name = Keep(Key.Name);
    if (Key.Flags & ValueInScratch) Key.Value = Keep(Key.Value);
  }
  Batch.Sections[Batch.Count++] = {
      FPlain.SectionNameInScratch() ? Keep(Section.Name) : Section.Name, Section.NameHasAmpersand,
      static_cast<std::uint32_t>(Section.Keys.size()), FPlain.At()};
}

} // namespace quorel::detail
