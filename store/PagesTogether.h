// The pages of a large fresh buffer faulted in by a few threads at once, before it is written.
#pragma once

#include <cstddef>

namespace quorel::detail {

// The first write to each page of a fresh buffer waits for the system to clear it; a large name
// index is written at random all over its table as soon as it is made, so its pages are faulted
// in first, a share by the caller and a share by each of a few threads, all ended before this
// returns. Content is left as it is. Where the system cannot fault pages in, or no thread is to
// be had, the pages are left to the writes.
void FaultInTogether(void* Data, std::size_t Size) noexcept;

} // namespace quorel::detail
