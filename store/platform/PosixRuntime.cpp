// Processors, heap blocks and 8-bit encodings (POSIX, with iconv from the C library).
#include "Runtime.h"

#include "../Quorel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iconv.h>
#include <malloc.h>
#include <sched.h>
#include <thread>

namespace quorel::platform {

// The affinity mask comes first since it reflects limits set on this process. If the call fails,
// the count falls back to hardware_concurrency, which may return 0 when unknown, hence the second
// max.
unsigned UsableProcessors() {
#if defined(__linux__)
  cpu_set_t Set;
  if (sched_getaffinity(0, sizeof Set, &Set) == 0) return std::max(1, CPU_COUNT(&Set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t UsableSize(void* Block) {
  return ::malloc_usable_size(Block);
}

void* AlignedAllocate(std::size_t Alignment, std::size_t Size) {
  return std::aligned_alloc(Alignment, Size);
}

void AlignedFree(void* Block) {
  std::free(Block);
}

TConversion ConvertToUtf8(const std::string& Name, std::span<const std::uint8_t> Bytes,
                          std::string& Out, std::size_t& BadAt) {
  iconv_t Converter = ::iconv_open("UTF-8", Name.c_str());
  if (Converter == reinterpret_cast<iconv_t>(-1)) return TConversion::Unknown;
  // Closes the converter on every way out, including a bad_alloc thrown by a resize below.
  struct TClose {
    iconv_t C;
    ~TClose() { ::iconv_close(C); }
  } Close{Converter};
  const std::size_t Start = Out.size();
  // A guess, not a bound: one input byte can need three in UTF-8. With Out empty, 100 euro signs
  // in windows-1252 get 216 bytes, room for 72; the rest follow after the buffer doubles to 432.
  Out.resize(Start + Bytes.size() * 2 + 16);
  std::size_t Have = Start;
  auto* In = reinterpret_cast<char*>(const_cast<std::uint8_t*>(Bytes.data()));
  std::size_t InLeft = Bytes.size();
  for (;;) {
    // Taken anew in each round, because resize may move the buffer. In and InLeft keep their
    // place, so conversion resumes where it stopped.
    char* To = Out.data() + Have;
    std::size_t OutLeft = Out.size() - Have;
    const std::size_t Result = ::iconv(Converter, &In, &InLeft, &To, &OutLeft);
    Have = static_cast<std::size_t>(To - Out.data());
    if (Result != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) {
      BadAt = static_cast<std::size_t>(In - reinterpret_cast<const char*>(Bytes.data()));
      // Text converted before the bad byte stays in Out.
      Out.resize(Have);
      return TConversion::Invalid;
    }
    Out.resize(Out.size() * 2);
  }
  Out.resize(Have);
  return TConversion::Done;
}

} // namespace quorel::platform

namespace quorel {

std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
  return std::vector<std::string>(Argv, Argv + Argc);
}

// POSIX streams carry bytes as they are.
void UseBinaryStandardStreams() {}

} // namespace quorel
