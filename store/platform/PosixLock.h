// The POSIX writers' lock as the other POSIX files see it.
#pragma once

#include "Platform.h"

namespace quorel::platform {

struct TLock::TState {
  THandle Fd;
  bool Folder = false; // the folder is locked while there is no file yet
};

namespace posix {

// Lock now holds what NewFile holds, the lock of the new file of a replacement.
void AdoptLock(TLock& Lock, THandle NewFile);

} // namespace posix

} // namespace quorel::platform
