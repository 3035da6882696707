// Windows sends a console program's requests to end through a control handler, not as signals on
// a descriptor an event loop could watch; the desktop program that watches them does not run
// there, so the requests end the process as the system does by default.
#include "Quorel.h"

namespace quorel {

int WatchStopRequests() {
  return -1;
}

int TakeStopRequest() {
  return 0;
}

} // namespace quorel
