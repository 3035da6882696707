// The container reader with the detail a load needs to say what is wrong.
#pragma once

#include "Quorel.h"

namespace quorel::detail {

enum class TInflateResult {
  NoContainer, // no header, or one that declares no content: Dest untouched
  Complete,    // the zlib stream ended, or the declared length was reached
  Truncated    // the data ran out before either
};

// DecompressStream, telling a complete container from a truncated one.
TInflateResult InflateContainer(TStream& Source, TMemoryStream& Dest);

} // namespace quorel::detail
