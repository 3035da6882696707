// A program of the library for the sharing tests, run as several processes on one file.
//   sync-writer write FILE PREFIX SECONDS   sets PREFIX0, PREFIX1, ... in section "W" (the value
//                                           is the key's number), Sync() after each; prints each
//                                           key whose Sync succeeded, one a line; goes on past
//                                           SECONDS until two have (ten times SECONDS at most),
//                                           so that a slow machine still shares the file
//   sync-writer hold FILE SECONDS           takes the writers' lock, prints "locked", waits
#include <quorel/Quorel.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

int main(int Argc, char** Argv) {
  using namespace std::chrono;
  const std::string Mode = Argc > 1 ? Argv[1] : "";
  if (Mode == "write" && Argc == 5) {
    quorel::TQuorel Store(Argv[2]);
    Store.SetAutoSave(false);
    const auto Start = steady_clock::now();
    const auto End = Start + duration<double>(std::stod(Argv[4]));
    const auto Latest = Start + 10 * duration<double>(std::stod(Argv[4]));
    int Saved = 0;
    for (long I = 0; steady_clock::now() < (Saved < 2 ? Latest : End); ++I) {
      const std::string Name = Argv[3] + std::to_string(I);
      Store.Section("W").WriteInteger(Name, I);
      if (Store.Sync()) {
        std::printf("%s\n", Name.c_str());
        ++Saved;
      } else {
        std::fprintf(stderr, "%s\n", Store.LastError().c_str());
        Store.Section("W").WriteString(Name, ""); // not counted, so not kept either
      }
    }
    return 0;
  }
  if (Mode == "hold" && Argc == 4) {
    quorel::TQuorel Store("");
    Store.SetAutoSave(false);
    if (!Store.LockFile(Argv[2])) {
      std::fprintf(stderr, "%s\n", Store.LastError().c_str());
      return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(duration<double>(std::stod(Argv[3])));
    return 0;
  }
  std::fprintf(stderr, "usage: sync-writer write FILE PREFIX SECONDS | hold FILE SECONDS\n");
  return 2;
}
