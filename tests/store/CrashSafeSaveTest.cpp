// Saving survives being killed, running out of room or threads, and other users: a save killed at
// any moment leaves the file as the old store or the new one, nothing in between, and the next
// save cleans up after it; a save that fails on a full file system leaves the old file byte for
// byte and nothing else; no other user ever sees a temporary file of a private store.
#include "../helpers/Sanitizers.h"
#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#if defined(_WIN32)
#include "../helpers/WindowsProcesses.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorel {
namespace {

namespace fs = std::filesystem;
using test::Entries;
using test::ReadBytes;
using test::TEntries;

// A store of a few megabytes whose every value names its generation, so that two generations
// differ everywhere and a file mixing them cannot pass for either.
void FillGeneration(TQuorel& Store, int Generation) {
  const std::string Filler(300, static_cast<char>('a' + Generation % 26));
  for (int S = 0; S < 100; ++S) {
    TQuorelSection& Section = Store.Section("section " + std::to_string(S));
    for (int K = 0; K < 60; ++K)
      Section.WriteString("key " + std::to_string(K),
                          "generation " + std::to_string(Generation) + " " + Filler);
  }
}

TEntries GenerationEntries(int Generation) {
  TQuorel Store;
  Store.SetAutoSave(false);
  FillGeneration(Store, Generation);
  return Entries(Store);
}

std::set<std::string> Listing(const fs::path& Folder) {
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(Folder))
    if (!test::IsWritersLock(Entry.path().filename().string()))
      Names.insert(Entry.path().filename().string());
  return Names;
}

#if defined(_WIN32)
// The save of a child started for one kill: "FILE\nGENERATION\nCOMPRESS\nEVENT" in this
// variable, set only in that child.
constexpr const wchar_t* KilledSaveVariable = L"QUOREL_KILLED_SAVE";

// In that child: sets the event once the store is built (a wait on it costs the parent nothing,
// where polling for a line would slow every Wine process), saves, and ends with 0 for a save
// done.
void RunKilledSaveIfChild() {
  wchar_t Job[4096] = {};
  const DWORD Length = ::GetEnvironmentVariableW(KilledSaveVariable, Job, 4096);
  if (Length == 0 || Length >= 4096) return;
  std::istringstream In(fs::path(Job).string());
  std::string File;
  std::string Event;
  int Generation = 0, Compress = 0;
  std::getline(In, File);
  In >> Generation >> Compress >> Event;
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.SetCompress(Compress != 0);
  FillGeneration(Store, Generation);
  const HANDLE Ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, sharing::WideOf(Event).c_str());
  if (!Ready || !::SetEvent(Ready)) std::_Exit(3);
  std::_Exit(Store.SaveToFile(File) ? 0 : 1);
}
#else
mode_t ModeOf(const std::string& File) {
  struct stat St {};
  EXPECT_EQ(::stat(File.c_str(), &St), 0);
  return St.st_mode & 07777;
}
#endif

class CrashSafeSave : public test::TTempDirTest {};

// Kills (SIGKILL and SIGTERM) spread over the whole save, with either kind of temporary file;
// after all of them one more save must succeed and leave the folder holding the store alone.
TEST_F(CrashSafeSave, KilledAtAnyMomentLeavesTheOldOrTheNewStoreAndNoJam) {
#if defined(_WIN32)
  RunKilledSaveIfChild();
#endif
  for (const test::TTemporaryKind Kind : test::TemporaryKinds) {
    SCOPED_TRACE(Kind.Name);
#if defined(_WIN32)
    // Every temporary file is named there.
    if (!Kind.Named) continue;
#endif
    test::TTempDir Folder;
    const std::string File = Folder.File("big.quorel");
    {
      TQuorel Store;
      Store.SetAutoSave(false);
      FillGeneration(Store, 0);
      ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    }
    TEntries Current = GenerationEntries(0);

    // The first save of each form runs to its end, which tells how long a save takes here; the
    // kills are then spread from its start to a little past that.
    constexpr int Kills = 32;
    std::chrono::microseconds Duration[2] = {};
    int Old = 0, New = 0, Finished = 0, Killed[2] = {};
    int Left[2] = {};                // kills that left a temporary file, plain and compressed
    std::set<std::string> Leftovers; // every one of them
    for (int I = 0; I < Kills + 2; ++I) {
      const int Generation = I + 1;
      const bool Compress = I % 2 == 1;
      const bool Calibrating = I < 2;
      const int Signal = I % 5 == 4 ? SIGTERM : SIGKILL;
      const auto Delay = Duration[Compress] * ((I - 2) / 2) * 6 / (Kills / 2) / 5;
      SCOPED_TRACE(testing::Message()
                   << "save " << I << (Compress ? ", compressed" : ", plain")
                   << (Calibrating ? ", not killed"
                                   : ", killed after " + std::to_string(Delay.count()) + " us"));

#if defined(_WIN32)
      // This program started again for the one save, killed with TerminateProcess: what fork
      // and a signal do on POSIX.
      (void)Signal;
      wchar_t Self[MAX_PATH] = {};
      ASSERT_GT(::GetModuleFileNameW(nullptr, Self, MAX_PATH), 0u);
      const std::string Event = "Local\\quorel-killed-save-" +
                                std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(I);
      const HANDLE Ready = ::CreateEventW(nullptr, TRUE, FALSE, sharing::WideOf(Event).c_str());
      ASSERT_NE(Ready, nullptr);
      const std::string Job = File + "\n" + std::to_string(Generation) + "\n" +
                              std::to_string(Compress ? 1 : 0) + "\n" + Event;
      ASSERT_TRUE(::SetEnvironmentVariableW(KilledSaveVariable, sharing::WideOf(Job).c_str()));
      sharing::TProcess Child(fs::path(Self).string(),
                              {"--gtest_filter=CrashSafeSave.KilledAtAnyMomentLeavesTheOldOrTheNew"
                               "StoreAndNoJam"},
                              Dir.File("child.out"));
      ::SetEnvironmentVariableW(KilledSaveVariable, nullptr);
      // A hang guard only: building the store takes a second at most.
      const DWORD Waited = ::WaitForSingleObject(Ready, 120000);
      ::CloseHandle(Ready);
      ASSERT_EQ(Waited, WAIT_OBJECT_0) << "the child could not start";
      const auto Start = std::chrono::steady_clock::now();
      if (!Calibrating) {
        std::this_thread::sleep_for(Delay);
        Child.Kill();
      }
      const int Status = Child.Wait();
      if (Calibrating)
        Duration[Compress] = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - Start);
      const bool WasKilled = !Calibrating && Status == 128 + SIGKILL;
      if (!WasKilled) {
        ASSERT_EQ(Status, 0) << "the save failed";
        ++Finished;
      } else {
        ++Killed[Compress];
      }
#else
      int Ready[2];
      ASSERT_EQ(::pipe(Ready), 0);
      const pid_t Child = ::fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        ::close(Ready[0]);
        if (Kind.Named && !test::WithoutUnnamedFiles()) ::_exit(4);
        TQuorel Store;
        Store.SetAutoSave(false);
        Store.SetCompress(Compress);
        FillGeneration(Store, Generation);
        const char Go = 'g';
        if (::write(Ready[1], &Go, 1) != 1) ::_exit(3);
        ::_exit(Store.SaveToFile(File) ? 0 : 1);
      }
      ::close(Ready[1]);
      char Go = 0;
      ASSERT_EQ(::read(Ready[0], &Go, 1), 1) << "the child could not start";
      ::close(Ready[0]);
      const auto Start = std::chrono::steady_clock::now();
      if (!Calibrating) {
        std::this_thread::sleep_for(Delay);
        ::kill(Child, Signal);
      }
      int Status = 0;
      ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
      if (Calibrating)
        Duration[Compress] = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - Start);
      const bool WasKilled = WIFSIGNALED(Status);
      if (!WasKilled) {
        ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the save failed";
        ++Finished;
      } else {
        ++Killed[Compress];
      }
#endif
      // Leftovers stay where they are: the saves after them have to cope.
      bool LeftOne = false;
      for (const std::string& Name : Listing(Folder.Path()))
        if (Name != "big.quorel" && Leftovers.insert(Name).second) LeftOne = true;
      Left[Compress] += LeftOne;

      TQuorel Loaded;
      Loaded.SetAutoSave(false);
      ASSERT_TRUE(Loaded.LoadFromFile(File)) << Loaded.LastError();
      const TEntries Now = Entries(Loaded);
      if (Now == Current) {
        EXPECT_TRUE(WasKilled) << "a save that ended by itself left the old store";
        ++Old;
      } else {
        const TEntries Expected = GenerationEntries(Generation);
        ASSERT_TRUE(Now == Expected) << "the file holds neither the old nor the new store";
        EXPECT_EQ(Loaded.Compress(), Compress);
        Current = Expected;
        ++New;
      }
    }
    // However many kills came before, the next save succeeds and cleans up after them.
    {
      TQuorel Store;
      Store.SetAutoSave(false);
      FillGeneration(Store, 99);
      ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    }
    EXPECT_EQ(Listing(Folder.Path()), (std::set<std::string>{"big.quorel"}));
    // Where the kills land depends on the machine; the counts only tell how varied they were.
    std::cout << "[          ] " << Kind.Name << ": " << Kills << " killed saves after "
              << Duration[0].count() / 1000 << " ms (plain) and " << Duration[1].count() / 1000
              << " ms (compressed) ones: " << Old << " left the old store, " << New - 2
              << " the new one (" << Finished - 2
              << " finished before the kill); leftovers: " << Left[0] << " of " << Killed[0]
              << " plain and " << Left[1] << " of " << Killed[1]
              << " compressed kills, all removed by the next save\n";
  }
}

// A program killed while saving and started again gets the same process id when it runs in a
// fresh PID namespace (a container's first program); its next save must not trip over what the
// killed one left. The kill is SIGXFSZ from a small file size limit, which lands mid-write.
TEST_F(CrashSafeSave, RestartWithTheSameProcessIdSavesAgain) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs PID namespaces and RLIMIT_FSIZE, which Windows has not";
#elif defined(QUOREL_TEST_THREAD_SANITIZER)
  GTEST_SKIP() << "under ThreadSanitizer the first program of a PID namespace is not id 2: the "
                  "sanitizer's own thread takes an id first";
#else
  if (::geteuid() != 0)
    GTEST_SKIP() << "a fresh PID namespace needs root (running as uid " << ::geteuid() << ")";
  for (const test::TTemporaryKind Kind : test::TemporaryKinds) {
    SCOPED_TRACE(Kind.Name);
    test::TTempDir Folder;
    const std::string File = Folder.File("big.quorel");
    // Each run is the first program (id 2, below the namespace's init, which signals cannot
    // kill) of its own namespace: 0 saved, 1 failed, 2 killed.
    auto Run = [&](bool Kill) {
      return test::InChild([&] {
        if (::unshare(CLONE_NEWPID) != 0) return 77;
        const int Status = test::InChild([&] {
          return test::InChild([&] {
            if (::getpid() != 2) return 5;
            if (Kind.Named && !test::WithoutUnnamedFiles()) return 4;
            if (Kill) {
              const rlimit NoCore{0, 0}, Small{64 * 1024, 64 * 1024};
              ::setrlimit(RLIMIT_CORE, &NoCore);
              ::setrlimit(RLIMIT_FSIZE, &Small);
              std::signal(SIGXFSZ, SIG_DFL);
            }
            TQuorel Store;
            Store.SetAutoSave(false);
            FillGeneration(Store, Kill ? 1 : 2);
            if (Store.SaveToFile(File)) return 0;
            std::cerr << Store.LastError() << '\n';
            return 1;
          });
        });
        return Status == 128 + SIGXFSZ ? 2 : Status;
      });
    };
    const int First = Run(true);
    if (First == 77) GTEST_SKIP() << "cannot make a PID namespace here: " << std::strerror(errno);
    ASSERT_EQ(First, 2) << "the first save was to be killed by the file size limit";
    for (int Restart = 0; Restart < 3; ++Restart) {
      SCOPED_TRACE("restart " + std::to_string(Restart));
      EXPECT_EQ(Run(false), 0) << "the save after the restart failed";
      EXPECT_EQ(Listing(Folder.Path()), (std::set<std::string>{"big.quorel"}));
      EXPECT_EQ(Run(true), 2);
    }
  }
#endif
}

// A process of another user that watches the folder and tries to open every file appearing in it
// must never get at a temporary file of a store only its owner may read.
TEST_F(CrashSafeSave, AnotherUserNeverOpensTheTemporaryFileOfAPrivateStore) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs another POSIX user and inotify; the Windows tests check the access rights "
                  "of the temporary file";
#else
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another user needs root (running as uid " << ::geteuid() << ")";
  for (const test::TTemporaryKind Kind : test::TemporaryKinds) {
    SCOPED_TRACE(Kind.Name);
    test::TTempDir Folder;
    ASSERT_EQ(::chmod(Folder.Path().c_str(), 0755), 0);
    const std::string File = Folder.File("private.quorel");
    const std::string Secret = "the secret " + std::string(200000, 's');
    {
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.Section("S").WriteString("k", Secret);
      ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    }
    ASSERT_EQ(::chmod(File.c_str(), 0600), 0);

    int Stop[2], Report[2];
    ASSERT_EQ(::pipe(Stop), 0);
    ASSERT_EQ(::pipe(Report), 0);
    const pid_t Watcher = ::fork();
    ASSERT_GE(Watcher, 0);
    if (Watcher == 0) {
      ::close(Stop[1]);
      ::close(Report[0]);
      if (!test::BecomeOtherUser()) ::_exit(3);
      // Told of each new name at once, it opens the file while the save may still be writing it.
      const int Notify = ::inotify_init1(IN_CLOEXEC);
      if (Notify < 0 ||
          ::inotify_add_watch(Notify, Folder.Path().c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        ::_exit(4);
      long Seen = 0, Opened = 0, StoreOpened = 0;
      for (;;) {
        pollfd Waiting[2] = {{Notify, POLLIN, 0}, {Stop[0], POLLIN, 0}};
        if (::poll(Waiting, 2, -1) < 0) ::_exit(6);
        if (Waiting[1].revents) break;
        alignas(inotify_event) char Events[16384];
        const ssize_t N = ::read(Notify, Events, sizeof Events);
        for (ssize_t At = 0; At < N;) {
          const auto* Event = reinterpret_cast<const inotify_event*>(Events + At);
          At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
          if (Event->len == 0) continue;
          const std::string Name = Event->name;
          const int Fd = ::open((Folder.Path() / Name).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
          if (Name == "private.quorel") {
            StoreOpened += Fd >= 0;
          } else {
            ++Seen;
            Opened += Fd >= 0;
          }
          if (Fd >= 0) ::close(Fd);
        }
      }
      const long Counts[3] = {Seen, Opened, StoreOpened};
      ::_exit(::write(Report[1], Counts, sizeof Counts) == sizeof Counts ? 0 : 5);
    }
    ::close(Stop[0]);
    ::close(Report[1]);

    constexpr int Saves = 200;
    int Saved = 0;
    for (int I = 0; I < Saves; ++I) {
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.Section("S").WriteString("k", Secret + std::to_string(I));
      Saved += Store.SaveToFile(File);
    }
    ::close(Stop[1]);
    long Counts[3] = {-1, -1, -1};
    EXPECT_EQ(::read(Report[0], Counts, sizeof Counts), static_cast<ssize_t>(sizeof Counts));
    ::close(Report[0]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Watcher, &Status, 0), Watcher);
    ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the watcher failed";
    EXPECT_EQ(Saved, Saves);
    EXPECT_EQ(Counts[2], 0) << "the store itself was readable";
    EXPECT_EQ(Counts[1], 0) << "the other user opened " << Counts[1] << " of " << Counts[0]
                            << " temporary files";
    EXPECT_EQ(ModeOf(File), 0600u);
    std::cout << "[          ] " << Kind.Name << ": watcher of uid " << test::OtherUserId()
              << " during " << Saved << " saves of a 0600 store: " << Counts[0]
              << " temporary names appeared, it opened " << Counts[1] << "\n";
  }
#endif
}

// A large save runs on threads besides the caller's: a compressed one deflates on several, a
// plain one flushes what is written while the rest is made. When the process may not start them
// all (a small process limit), it uses those it got or the calling thread alone, and the file is
// correct either way.
TEST_F(CrashSafeSave, LargeSaveCopesWhenThreadsCannotBeStarted) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs RLIMIT_NPROC, which Windows has not, to refuse threads";
#else
  if (::geteuid() != 0)
    GTEST_SKIP() << "a process limit binds only another user, and switching users needs root "
                    "(running as uid "
                 << ::geteuid() << ")";
  cpu_set_t Cores;
  ASSERT_EQ(::sched_getaffinity(0, sizeof Cores, &Cores), 0);
  const bool Parallel = CPU_COUNT(&Cores) >= 3;
  ASSERT_EQ(::chown(Dir.Path().c_str(), test::OtherUserId(), test::OtherUserId()), 0);
  const TEntries Expected = GenerationEntries(7);
  for (const bool Compress : {true, false}) {
    if (Compress && !Parallel) {
      std::cout << "a compressed save runs on one thread here (" << CPU_COUNT(&Cores)
                << " cores): only the plain one is tried\n";
      continue;
    }
    // The limit counts this process itself: 1 allows no other thread, 2 one, 3 two.
    for (const rlim_t Limit : {1, 2, 3}) {
      SCOPED_TRACE(std::string(Compress ? "compressed" : "plain") + ", process limit " +
                   std::to_string(Limit));
      const std::string File = Dir.File(std::string(Compress ? "packed-" : "plain-") +
                                        std::to_string(Limit) + ".quorel");
      const int Status = test::InChild([&] {
        if (!test::BecomeOtherUser()) return 3;
        const rlimit Few{Limit, Limit};
        if (::setrlimit(RLIMIT_NPROC, &Few) != 0) return 4;
        TQuorel Store;
        Store.SetAutoSave(false);
        Store.SetCompress(Compress);
        FillGeneration(Store, 7);
        if (!Store.SaveToFile(File)) {
          std::cerr << Store.LastError() << '\n';
          return 1;
        }
        return 0;
      });
      ASSERT_EQ(Status, 0) << "the save failed or ended the process";
      TQuorel Loaded;
      Loaded.SetAutoSave(false);
      ASSERT_TRUE(Loaded.LoadFromFile(File)) << Loaded.LastError();
      EXPECT_EQ(Loaded.Compress(), Compress);
      EXPECT_TRUE(Entries(Loaded) == Expected);
    }
  }
#endif
}

#if !defined(_WIN32)
// Mounts a tmpfs of a few KiB for the test's life.
class TSmallFileSystem {
public:
  explicit TSmallFileSystem(const fs::path& Where) : FWhere(Where) {
    fs::create_directory(Where);
    if (::mount("tmpfs", Where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755") == 0)
      FMounted = true;
    else
      FError = std::strerror(errno);
  }
  ~TSmallFileSystem() {
    if (FMounted) ::umount2(FWhere.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }

private:
  fs::path FWhere;
  bool FMounted = false;
  std::string FError;
};
#endif

TEST_F(CrashSafeSave, FullFileSystemLeavesTheOldFileAndNothingElse) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a small tmpfs mounted for the test, which Windows has not";
#else
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small tmpfs to fill up needs root (running as uid " << ::geteuid()
                 << ")";
  const fs::path Folder = Dir.Path() / "small";
  TSmallFileSystem Small(Folder);
  if (!Small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << Small.Error();

  for (const bool Compress : {false, true}) {
    SCOPED_TRACE(Compress ? "compressed" : "plain");
    const std::string File = (Folder / "a.quorel").string();
    {
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.SetCompress(Compress);
      Store.Section("S").WriteString("k", "old");
      ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    }
    const std::string Before = ReadBytes(File);

    // Far more than the file system holds, compressed or not.
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetCompress(Compress);
    std::mt19937 Random(1);
    std::string Noise(64 * 1024, '\0');
    for (char& C : Noise) C = static_cast<char>('!' + Random() % 90);
    Store.Section("S").WriteString("k", Noise);
    EXPECT_FALSE(Store.SaveToFile(File));
    EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
    EXPECT_NE(Store.LastError().find(std::strerror(ENOSPC)), std::string::npos)
        << Store.LastError();

    EXPECT_EQ(ReadBytes(File), Before);
    EXPECT_EQ(Listing(Folder), (std::set<std::string>{"a.quorel"}));
    // What was refused is still there to save elsewhere.
    EXPECT_EQ(Store.Section("S").ReadString("k"), Noise);
    fs::remove(File);
  }
#endif
}

} // namespace
} // namespace quorel
