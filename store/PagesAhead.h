// The pages of a large buffer faulted in on a thread of their own, ahead of the one writing it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace quorel::detail {

// The first write to each page of a fresh buffer waits for the system to clear it: half the time
// of turning a large document into text. While this lives, the pages of [Data, Data + Size) are
// faulted in, their content untouched, a few megabytes ahead of what the writer says it wrote,
// so that the writer finds them ready; the two never need to agree on more, since faulting a
// page in changes nothing the writer sees. A thread that cannot be had, or a system that cannot
// do it, only means no help.
class TPagesAhead {
public:
  TPagesAhead(char* Data, std::size_t Size);
  // Stop() first: the buffer must outlive the thread.
  ~TPagesAhead() { Stop(); }
  TPagesAhead(const TPagesAhead&) = delete;
  TPagesAhead& operator=(const TPagesAhead&) = delete;

  // The writer has written the first Bytes of the buffer.
  void Written(std::size_t Bytes);
  // Ends the thread; from then on the buffer may move or go.
  void Stop() noexcept;

private:
  void Run();

  static constexpr std::size_t Step = 2u << 20;
  static constexpr std::size_t Lead = 32u << 20; // ahead of the writer at most

  char* const FData;
  const std::size_t FSize;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::size_t FWritten = 0;
  bool FStop = false;
  std::thread FThread; // last, to start once the rest is there
};

} // namespace quorel::detail
