// A fresh buffer's pages faulted in by several threads: what it holds stays as it was, wherever
// the buffer starts and however its size falls on the pages.
#include "PagesTogether.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace quorel::detail {
namespace {

TEST(PagesTogether, LeaveWhatTheBufferHoldsAsItWas) {
  constexpr std::size_t Mib = 1u << 20, Page = 4096;
  for (const std::size_t Size :
       {std::size_t{1}, 3 * Page + 5, 2 * Mib, 9 * Mib + 1, 33 * Mib + 4095}) {
    const std::unique_ptr<unsigned char, decltype(&std::free)> Block(
        static_cast<unsigned char*>(std::calloc(1, Size + 1)), &std::free);
    ASSERT_TRUE(Block);
    unsigned char* const Data = Block.get() + 1; // off every page boundary
    // Some pages written before, the rest not yet touched.
    for (std::size_t At = 0; At < Size; At += 3 * 4096 + 1)
      Data[At] = static_cast<unsigned char>(At % 251 + 1);
    FaultInTogether(Data, Size);
    for (std::size_t At = 0; At < Size; ++At) {
      const unsigned char Expected =
          At % (3 * 4096 + 1) ? 0 : static_cast<unsigned char>(At % 251 + 1);
      ASSERT_EQ(Data[At], Expected) << "byte " << At << " of " << Size;
    }
  }
}

} // namespace
} // namespace quorel::detail
