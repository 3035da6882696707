// A process of another user that sets something up (takes a lock, plants a file) and then stays
// until the test ends it, for the tests of what another local user can do to a save.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorel::sharing {

class TOtherUserProcess {
public:
  // Runs Body as the user Uid (group Uid too) in a child; Body returns 0 once it is in place, or
  // an exit status saying what failed. Ready() tells which.
  TOtherUserProcess(uid_t Uid, const std::function<int()>& Body) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) return;
    std::fflush(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      ::close(Pipe[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(Uid) != 0 || ::setuid(Uid) != 0) ::_exit(100);
      if (const int Status = Body()) ::_exit(Status);
      const char Ok = 1;
      if (::write(Pipe[1], &Ok, 1) != 1) ::_exit(101);
      for (;;) ::pause();
    }
    ::close(Pipe[1]);
    char Got = 0;
    FReady = FPid > 0 && ::read(Pipe[0], &Got, 1) == 1;
    ::close(Pipe[0]);
    if (!FReady && FPid > 0) {
      int Status = 0;
      ::waitpid(FPid, &Status, 0);
      FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      FPid = -1;
    }
  }
  ~TOtherUserProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TOtherUserProcess(const TOtherUserProcess&) = delete;
  TOtherUserProcess& operator=(const TOtherUserProcess&) = delete;

  bool Ready() const { return FReady; }
  // How the child ended when it was not ready.
  int Status() const { return FStatus; }

private:
  pid_t FPid = -1;
  bool FReady = false;
  int FStatus = -1;
};

} // namespace quorel::sharing
