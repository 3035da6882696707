// The writers' lock of a store file, waited for a bounded time, and versions of a file.
#include "FileLock.h"

#include <random>
#include <thread>

namespace quorel::detail {

namespace {

using TClock = std::chrono::steady_clock;

} // namespace

void TWriterLock::Acquire(const std::string& FileName, std::chrono::milliseconds Timeout) {
  Release();
  const TClock::time_point Deadline = TClock::now() + Timeout;
  // The system's lock cannot wait for a bounded time: the wait polls, from a fraction of a
  // millisecond (a save of a small store is that quick) up to a few, with a random spread so
  // that waiters do not wake in step.
  unsigned Seed = 0;
  platform::RandomBytes(&Seed, sizeof Seed);
  std::minstd_rand Spread(Seed);
  std::chrono::microseconds Pause(100);
  for (;;) {
    if (platform::TryLock(FileName, FLock) != platform::TTry::Busy) return;
    const TClock::time_point Now = TClock::now();
    if (Now >= Deadline)
      throw TFileError(FileName +
                       ": the store is being saved by another process (its lock "
                       "was not free within " +
                       std::to_string(Timeout.count()) + " ms); it was not saved");
    const auto Jitter = std::chrono::microseconds(Spread() % (Pause.count() + 1));
    std::this_thread::sleep_for(std::min<TClock::duration>(Pause / 2 + Jitter, Deadline - Now));
    Pause = std::min(Pause * 2, std::chrono::microseconds(5000));
  }
}

void TFileVersion::Take(platform::THandle File) {
  Forget();
  if (!platform::StampOf(File, FStamp)) return;
  FKnown = true;
  FFile = platform::KeepForIdentity(std::move(File));
}

void TFileVersion::SetMissing() {
  Forget();
  FMissing = true;
}

void TFileVersion::Forget() {
  platform::ReleaseLater(std::move(FFile));
  FKnown = false;
  FMissing = false;
}

bool TFileVersion::SameAs(const std::string& FileName) const {
  platform::TStamp Now;
  switch (platform::StampAt(FileName, Now)) {
  case platform::TKind::Missing:
    return FMissing;
  case platform::TKind::Other:
    return false;
  case platform::TKind::Regular:
    break;
  }
  // The identity is this very file's for as long as it is kept (see KeepForIdentity).
  return FKnown && Now == FStamp;
}

} // namespace quorel::detail
