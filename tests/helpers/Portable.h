// What tests need of the system in one form for POSIX and Windows: a hang guard and the cores a
// test process runs on.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorel::test {

// Ends this process (a death test's child) with a failure after Seconds: what a hang of
// quadratic work looks like becomes a failed test instead of a stuck run.
inline void HangGuard(unsigned Seconds) {
#if defined(_WIN32)
  std::thread([Seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    std::fputs("hang guard: still running after the time allowed\n", stderr);
    std::_Exit(124);
  }).detach();
#else
  ::alarm(Seconds);
#endif
}

// The cores this process may run on, kept when made and given back when destroyed; UseOne keeps
// it on the first of them meanwhile.
class TCores {
public:
  TCores() {
#if defined(_WIN32)
    DWORD_PTR System = 0;
    ::GetProcessAffinityMask(::GetCurrentProcess(), &FSaved, &System);
#else
    sched_getaffinity(0, sizeof FSaved, &FSaved);
#endif
  }
  ~TCores() {
#if defined(_WIN32)
    ::SetProcessAffinityMask(::GetCurrentProcess(), FSaved);
#else
    sched_setaffinity(0, sizeof FSaved, &FSaved);
#endif
  }
  TCores(const TCores&) = delete;
  TCores& operator=(const TCores&) = delete;

  void UseOne() {
#if defined(_WIN32)
    ::SetProcessAffinityMask(::GetCurrentProcess(), FSaved & (~FSaved + 1));
#else
    cpu_set_t One;
    CPU_ZERO(&One);
    for (int C = 0; C < CPU_SETSIZE; ++C)
      if (CPU_ISSET(C, &FSaved)) {
        CPU_SET(C, &One);
        break;
      }
    sched_setaffinity(0, sizeof One, &One);
#endif
  }
  // How many there were when this was made.
  int Count() const {
#if defined(_WIN32)
    int N = 0;
    for (DWORD_PTR Mask = FSaved; Mask != 0; Mask &= Mask - 1) ++N;
    return N;
#else
    return CPU_COUNT(&FSaved);
#endif
  }

private:
#if defined(_WIN32)
  DWORD_PTR FSaved = 0;
#else
  cpu_set_t FSaved{};
#endif
};

} // namespace quorel::test
