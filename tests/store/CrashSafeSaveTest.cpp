// Saving survives being killed and running out of room: a save killed at any moment leaves the
// file as the old store or the new one, nothing in between, and at most its own plainly named
// temporary file; a save that fails on a full file system leaves the old file byte for byte and
// nothing else.
#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
    Names.insert(Entry.path().filename().string());
  return Names;
}

class CrashSafeSave : public test::TTempDirTest {};

TEST_F(CrashSafeSave, KilledAtAnyMomentLeavesTheOldOrTheNewStore) {
  const std::string File = Dir.File("big.quorel");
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
  int Old = 0, New = 0, TemporaryLeft = 0, Finished = 0;
  for (int I = 0; I < Kills + 2; ++I) {
    const int Generation = I + 1;
    const bool Compress = I % 2 == 1;
    const bool Calibrating = I < 2;
    const auto Delay = Duration[Compress] * ((I - 2) / 2) * 6 / (Kills / 2) / 5;
    SCOPED_TRACE(testing::Message()
                 << "save " << I << (Compress ? ", compressed" : ", plain")
                 << (Calibrating ? ", not killed"
                                 : ", killed after " + std::to_string(Delay.count()) + " us"));

    int Ready[2];
    ASSERT_EQ(::pipe(Ready), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ::close(Ready[0]);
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
    ASSERT_EQ(::read(Ready[0], &Go, 1), 1);
    ::close(Ready[0]);
    const auto Start = std::chrono::steady_clock::now();
    if (!Calibrating) {
      std::this_thread::sleep_for(Delay);
      ::kill(Child, SIGKILL);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    if (Calibrating)
      Duration[Compress] = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - Start);
    const bool Killed = WIFSIGNALED(Status);
    if (!Killed) {
      ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the save failed";
      ++Finished;
    }

    // Whatever is left beside the file is this child's temporary file, plainly named so.
    const std::string Prefix = ".big.quorel.saving-" + std::to_string(Child) + "-";
    auto IsTemporary = [&](const std::string& Name) {
      if (!Name.starts_with(Prefix) || !Name.ends_with(".tmp")) return false;
      const std::string Counter = Name.substr(Prefix.size(), Name.size() - Prefix.size() - 4);
      return !Counter.empty() && Counter.find_first_not_of("0123456789") == std::string::npos;
    };
    for (const std::string& Name : Listing(Dir.Path())) {
      if (Name == "big.quorel") continue;
      EXPECT_TRUE(Killed) << "a save that ended by itself left " << Name;
      EXPECT_TRUE(IsTemporary(Name)) << "left beside the file: " << Name;
      ++TemporaryLeft;
      fs::remove(Dir.Path() / Name);
    }

    TQuorel Loaded;
    Loaded.SetAutoSave(false);
    ASSERT_TRUE(Loaded.LoadFromFile(File)) << Loaded.LastError();
    const TEntries Now = Entries(Loaded);
    if (Now == Current) {
      EXPECT_TRUE(Killed) << "a save that ended by itself left the old store";
      ++Old;
    } else {
      const TEntries Expected = GenerationEntries(Generation);
      ASSERT_TRUE(Now == Expected) << "the file holds neither the old nor the new store";
      EXPECT_EQ(Loaded.Compress(), Compress);
      Current = Expected;
      ++New;
    }
  }
  // Where the kills land depends on the machine; the counts only tell how varied they were.
  std::cout << "[          ] " << Kills << " killed saves after " << Duration[0].count() / 1000
            << " ms (plain) and " << Duration[1].count() / 1000 << " ms (compressed) ones: " << Old
            << " left the old store, " << New - 2 << " the new one (" << Finished - 2
            << " finished before the kill), " << TemporaryLeft << " left a temporary file\n";
}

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

TEST_F(CrashSafeSave, FullFileSystemLeavesTheOldFileAndNothingElse) {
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
}

} // namespace
} // namespace quorel
