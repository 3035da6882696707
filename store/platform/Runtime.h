// What the store needs of the system beyond files: processors, heap blocks and the conversion
// of text in the 8-bit encodings a document may declare. Each system has its half in a file of
// its own, beside the halves of Platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorel::platform {

// The processors this process may run on, which a container or an affinity mask may limit
// below the machine's; at least 1.
unsigned UsableProcessors();

// The bytes the heap block Block (from malloc) really holds, at least what was asked for.
std::size_t UsableSize(void* Block);

// Size bytes aligned to Alignment (a power of two), freed with AlignedFree; null when memory
// runs out.
void* AlignedAllocate(std::size_t Alignment, std::size_t Size);
void AlignedFree(void* Block);

enum class TConversion {
  Done,    // Out holds the text as UTF-8
  Unknown, // the system cannot convert from an encoding of that name
  Invalid  // BadAt is the offset of the first byte that is not valid in the encoding
};
// Appends the UTF-8 form of Bytes, text in the encoding called Name (as a document declares
// it, any letter case), to Out. Throws std::bad_alloc when memory runs out.
TConversion ConvertToUtf8(const std::string& Name, std::span<const std::uint8_t> Bytes,
                          std::string& Out, std::size_t& BadAt);

} // namespace quorel::platform
