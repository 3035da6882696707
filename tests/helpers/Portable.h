// What tests need of the system in one form for POSIX and Windows: a hang guard, a memory cap,
// the memory a process holds, and the cores a test process runs on.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// The memory this process holds now: its address space in use on POSIX, its committed memory
// on Windows (what the caps below count).
inline std::size_t MemoryInUse() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS_EX Counters = {};
  Counters.cb = sizeof Counters;
  ::GetProcessMemoryInfo(::GetCurrentProcess(),
                         reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&Counters), sizeof Counters);
  return Counters.PrivateUsage;
#else
  std::ifstream Statm("/proc/self/statm");
  std::size_t Pages = 0;
  Statm >> Pages;
  return Pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// Caps this process's memory at what it holds now plus Extra, so that a runaway allocation fails
// (as std::bad_alloc) instead of taking the machine: RLIMIT_AS on POSIX, a job's process memory
// limit on Windows. False when the system refused.
inline bool CapMemory(std::size_t Extra) {
  const std::size_t Cap = MemoryInUse() + Extra;
#if defined(_WIN32)
  const HANDLE Job = ::CreateJobObjectW(nullptr, nullptr);
  if (!Job) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION Limits = {};
  Limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  Limits.ProcessMemoryLimit = Cap;
  // The handle is never closed: the job and its cap last as long as this process.
  return ::SetInformationJobObject(Job, JobObjectExtendedLimitInformation, &Limits,
                                   sizeof Limits) &&
         ::AssignProcessToJobObject(Job, ::GetCurrentProcess());
#else
  rlimit Limit{};
  Limit.rlim_cur = Limit.rlim_max = Cap;
  return ::setrlimit(RLIMIT_AS, &Limit) == 0;
#endif
}

// The most memory this process has held resident so far.
inline std::size_t PeakResident() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS Counters = {};
  Counters.cb = sizeof Counters;
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &Counters, sizeof Counters);
  return Counters.PeakWorkingSetSize;
#else
  rusage Usage{};
  ::getrusage(RUSAGE_SELF, &Usage);
  return static_cast<std::size_t>(Usage.ru_maxrss) * 1024;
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
