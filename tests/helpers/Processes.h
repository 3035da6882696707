// Programs run side by side on one file for the sharing tests: started with their standard
// output in a file, waited for or killed, and what they printed read back as lines.
#pragma once

#if defined(_WIN32)
#include "WindowsProcesses.h"
#else

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorel::sharing {

class TProcess {
public:
  // Starts Program with Args, its standard output going to the file Out.
  TProcess(const std::string& Program, const std::vector<std::string>& Args, const std::string& Out)
      : FOut(Out) {
    std::vector<char*> Argv{const_cast<char*>(Program.c_str())};
    for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
    Argv.push_back(nullptr);
    // Emptied before the start, so that nothing an earlier run left there is read as this one's.
    const int Fd = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::fflush(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      if (Fd < 0 || ::dup2(Fd, 1) < 0) ::_exit(126);
      ::execv(Program.c_str(), Argv.data());
      ::_exit(127);
    }
    if (Fd >= 0) ::close(Fd);
  }
  ~TProcess() {
    if (FPid > 0 && !FDone) {
      ::kill(FPid, SIGKILL);
      Wait();
    }
  }
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // The exit status, or 128 + the signal that ended it.
  int Wait() {
    if (FDone) return FStatus;
    int Status = 0;
    while (::waitpid(FPid, &Status, 0) < 0) {
    }
    FDone = true;
    FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return FStatus;
  }
  int Kill() {
    ::kill(FPid, SIGKILL);
    return Wait();
  }
  // Whether it has not ended yet.
  bool Running() {
    if (FDone) return false;
    int Status = 0;
    if (::waitpid(FPid, &Status, WNOHANG) != FPid) return true;
    FDone = true;
    FStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return false;
  }
  // The lines printed so far.
  std::vector<std::string> Lines() const {
    std::ifstream In(FOut);
    std::vector<std::string> Out;
    for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
    return Out;
  }
  // Waits until the program printed Line, or ended; true when it printed it.
  bool AwaitLine(const std::string& Line) {
    for (;;) {
      for (const std::string& Got : Lines())
        if (Got == Line) return true;
      if (!Running()) {
        for (const std::string& Got : Lines())
          if (Got == Line) return true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

private:
  std::string FOut;
  pid_t FPid = -1;
  bool FDone = false;
  int FStatus = -1;
};

} // namespace quorel::sharing

#endif
