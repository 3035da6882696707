// Requests to end the process, turned into bytes on a pipe that an event loop can watch: the
// signal handler only writes one byte, the one thing it may safely do.
#include "Quorel.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace quorel {

namespace {

int Pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int Signal) {
  const int Saved = errno;
  const unsigned char Byte = static_cast<unsigned char>(Signal);
  // A full pipe already holds requests enough: this one may be dropped.
  [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], &Byte, 1);
  errno = Saved;
}

int MakeWatch() {
  if (::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  for (const int Signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(Signal, &Action, nullptr);
  return Pipe[0];
}

} // namespace

int WatchStopRequests() {
  static std::once_flag Once;
  static int Fd = -1;
  std::call_once(Once, [] { Fd = MakeWatch(); });
  return Fd;
}

int TakeStopRequest() {
  if (Pipe[0] < 0) return 0;
  unsigned char Byte = 0;
  for (;;) {
    const ssize_t N = ::read(Pipe[0], &Byte, 1);
    if (N == 1) return Byte;
    if (N < 0 && errno == EINTR) continue;
    return 0;
  }
}

} // namespace quorel
