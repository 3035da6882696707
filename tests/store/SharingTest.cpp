// Sharing a store file between processes: the writers' lock, and Sync merging this store's
// changes over what other processes saved.
#include "../helpers/Processes.h"
#include "TestSupport.h"

#include <chrono>
#include <memory>
#include <set>

namespace quorel::test {
namespace {

using sharing::TProcess;
using namespace std::chrono_literals;

const std::string Writer = QUOREL_SYNC_WRITER;

std::string Path(const TTempDir& Dir, const std::string& Name) {
  return (Dir.Path() / Name).string();
}

// What a store file holds, loaded afresh.
TEntries FileEntries(const std::string& File) {
  TQuorel Store("");
  Store.SetAutoSave(false);
  EXPECT_TRUE(Store.LoadFromFile(File)) << Store.LastError();
  return Entries(Store);
}

// ----- Many writers

// Writers of the library, each setting its own keys and calling Sync after each, while this
// process loads the file over and over: every key a writer saw saved is in the file, and no
// load ever fails.
TEST(SharingWriters, SyncLosesNoUpdateAndReadersSeeWholeFiles) {
  TTempDir Dir;
  const std::string File = Path(Dir, "shared.quorel");
  {
    TQuorel Seed(File);
    Seed.Section("Base").WriteString("Kept", "yes");
  }
  constexpr int Writers = 3;
  std::vector<std::unique_ptr<TProcess>> Running;
  for (int I = 0; I < Writers; ++I)
    Running.push_back(std::make_unique<TProcess>(
        Writer, std::vector<std::string>{"write", File, "w" + std::to_string(I) + "-", "2"},
        Path(Dir, "out" + std::to_string(I))));
  int Loads = 0, Failed = 0;
  std::string FirstFailure;
  const auto End = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < End) {
    TQuorel Reader("");
    Reader.SetAutoSave(false);
    ++Loads;
    if (!Reader.LoadFromFile(File) && Failed++ == 0) FirstFailure = Reader.LastError();
  }
  std::set<std::string> Saved;
  for (auto& Process : Running) {
    ASSERT_EQ(Process->Wait(), 0);
    for (const std::string& Line : Process->Lines()) Saved.insert(Line);
  }
  EXPECT_EQ(Failed, 0) << "of " << Loads << " loads; the first: " << FirstFailure;
  ASSERT_GT(Saved.size(), static_cast<std::size_t>(Writers));
  TQuorel Final("");
  Final.SetAutoSave(false);
  ASSERT_TRUE(Final.LoadFromFile(File)) << Final.LastError();
  std::size_t Lost = 0;
  for (const std::string& Name : Saved)
    if (!Final.FindSection("W") || !Final.FindSection("W")->FindKey(Name)) ++Lost;
  EXPECT_EQ(Lost, 0u) << "of " << Saved.size() << " saved keys";
  EXPECT_EQ(Final.Section("Base").ReadString("Kept"), "yes");
  // Nothing of the lock is left in the folder (but the hidden lock file Windows keeps there).
  std::set<std::string> Names;
  for (const auto& Entry : fs::directory_iterator(Dir.Path()))
    if (!Entry.path().filename().string().starts_with("out") &&
        !Entry.path().filename().string().ends_with("-lock"))
      Names.insert(Entry.path().filename().string());
  EXPECT_EQ(Names, std::set<std::string>{"shared.quorel"});
}

// ----- The lock

// A folder with the store file (or none yet, when the folder is what is locked), and another
// process holding the file's writers' lock.
struct TLockedFile {
  explicit TLockedFile(bool FileExists) {
    if (FileExists) {
      TQuorel Seed(File);
      Seed.Section("S").WriteString("K", "old");
    }
    Hold();
  }
  void Hold() {
    Holder = std::make_unique<TProcess>(Writer, std::vector<std::string>{"hold", File, "60"},
                                        Path(Dir, "holder"));
    ASSERT_TRUE(Holder->AwaitLine("locked"));
  }
  TTempDir Dir;
  const std::string File = Path(Dir, "s.quorel");
  std::unique_ptr<TProcess> Holder;
};

// A holder of the lock that is killed lets the next writer in at once: a save that may not wait
// at all succeeds, and one that was waiting finishes.
TEST(SharingLock, KilledHolderReleasesAtOnce) {
  for (const bool FileExists : {true, false}) {
    SCOPED_TRACE(FileExists ? "existing file (the file is locked)" : "new file (the folder is)");
    TLockedFile Locked(FileExists);
    EXPECT_EQ(Locked.Holder->Kill(), 128 + SIGKILL);
    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.SetLockTimeout(0ms);
    Store.Section("S").WriteString("Now", "1");
    EXPECT_TRUE(Store.SaveToFile(Locked.File)) << Store.LastError();

    Locked.Hold();
    TProcess Waiting(Writer, {"write", Locked.File, "waiting-", "0.3"},
                     Path(Locked.Dir, "waiting"));
    EXPECT_EQ(Locked.Holder->Kill(), 128 + SIGKILL);
    ASSERT_EQ(Waiting.Wait(), 0);
    EXPECT_FALSE(Waiting.Lines().empty());
    EXPECT_EQ(FileEntries(Locked.File).front(), "[S]");
  }
}

// While another process holds the lock, a save and a Sync wait only as long as they are told,
// then fail saying why, leaving the file as it was.
TEST(SharingLock, BoundedWaitFailsAndLeavesTheFile) {
  for (const bool FileExists : {true, false}) {
    SCOPED_TRACE(FileExists ? "existing file" : "new file");
    TLockedFile Locked(FileExists);
    const std::string& File = Locked.File;
    const std::string Before = FileExists ? ReadBytes(File) : "";
    TQuorel Store(File);
    Store.SetAutoSave(false);
    Store.SetLockTimeout(150ms);
    EXPECT_EQ(Store.LockTimeout(), 150ms);
    Store.Section("S").WriteString("K", "new");
    using TSave = bool (*)(TQuorel&);
    for (const TSave Save :
         {+[](TQuorel& S) { return S.SaveToFile(""); }, +[](TQuorel& S) { return S.Sync(); },
          +[](TQuorel& S) { return S.LockFile(""); }}) {
      EXPECT_FALSE(Save(Store));
      EXPECT_NE(Store.LastError().find("the store is being saved by another process"),
                std::string::npos)
          << Store.LastError();
      EXPECT_TRUE(Store.LastError().starts_with(File + ": ")) << Store.LastError();
      EXPECT_EQ(FileExists ? ReadBytes(File) : "", Before);
      EXPECT_EQ(fs::exists(File), FileExists);
    }
    Locked.Holder->Kill();
    // The changes were kept for the next attempt.
    EXPECT_TRUE(Store.Sync()) << Store.LastError();
    EXPECT_EQ(FileEntries(File), (TEntries{"[S]", "K=new"}));
  }
}

// A symbolic link and the file it names share one lock, whichever of the two names is used.
TEST(SharingLock, LinkAndTargetAreOneLock) {
  for (const bool HoldTheLink : {true, false}) {
    SCOPED_TRACE(HoldTheLink ? "held through the link" : "held through the file");
    TTempDir Dir;
    const std::string File = Path(Dir, "s.quorel"), Link = Path(Dir, "link.quorel");
    {
      TQuorel Seed(File);
      Seed.Section("S").WriteString("K", "old");
    }
    std::error_code Unsupported;
    fs::create_symlink("s.quorel", Link, Unsupported);
    if (Unsupported) GTEST_SKIP() << "no symbolic links here: " << Unsupported.message();
    TProcess Holder(Writer, {"hold", HoldTheLink ? Link : File, "60"}, Path(Dir, "holder"));
    ASSERT_TRUE(Holder.AwaitLine("locked"));
    TQuorel Store(HoldTheLink ? File : Link);
    Store.SetAutoSave(false);
    Store.SetLockTimeout(100ms);
    Store.Section("S").WriteString("K", "new");
    EXPECT_FALSE(Store.Sync());
    EXPECT_NE(Store.LastError().find("the store is being saved by another process"),
              std::string::npos)
        << Store.LastError();
    Holder.Kill();
    EXPECT_TRUE(Store.Sync()) << Store.LastError();
    EXPECT_TRUE(fs::is_symlink(Link));
    EXPECT_EQ(FileEntries(File), (TEntries{"[S]", "K=new"}));
  }
}

TEST(SharingLock, DefaultWaitIsTenSeconds) {
  TQuorel Store("");
  EXPECT_EQ(Store.LockTimeout(), 10s);
}

// ----- Sync's merge

// One store loaded the file, another process then saved it: what each side did, and what the
// file holds after the first store's Sync.
struct TMergeCase {
  const char* Name;
  void (*Ours)(TQuorel& Store);
  void (*Theirs)(TQuorel& Store);
  TEntries Expected;
};

const TMergeCase MergeCases[] = {
    {"different keys: both kept, new ones appended",
     [](TQuorel& S) { S.Section("A").WriteString("Mine", "1"); },
     [](TQuorel& S) { S.Section("B").WriteString("Theirs", "2"); },
     {"[A]", "X=x", "Mine=1", "[B]", "Y=y", "Theirs=2"}},
    {"the same key: this store's change wins",
     [](TQuorel& S) { S.Section("A").WriteString("X", "mine"); },
     [](TQuorel& S) { S.Section("A").WriteString("X", "theirs"); },
     {"[A]", "X=mine", "[B]", "Y=y"}},
    {"a key the other side changed and this store did not is theirs",
     [](TQuorel& S) { S.Section("A").WriteString("New", "1"); },
     [](TQuorel& S) { S.Section("B").WriteString("Y", "changed"); },
     {"[A]", "X=x", "New=1", "[B]", "Y=changed"}},
    {"a key this store emptied is removed, even after a Pack",
     [](TQuorel& S) {
       S.Section("A").WriteString("X", "");
       S.Pack();
     },
     [](TQuorel& S) { S.Section("B").WriteString("Z", "z"); },
     {"[B]", "Y=y", "Z=z"}},
    {"a key the other side removed stays removed",
     [](TQuorel& S) { S.Section("B").WriteString("New", "1"); },
     [](TQuorel& S) { S.Section("A").WriteString("X", ""); },
     {"[B]", "Y=y", "New=1"}},
    {"a cleared section loses the other side's keys too; keys written after the clear stay",
     [](TQuorel& S) {
       S.Section("B").Clear();
       S.Section("B").WriteString("After", "1");
     },
     [](TQuorel& S) { S.Section("B").WriteString("Theirs", "2"); },
     {"[A]", "X=x", "[B]", "After=1"}},
    {"binary content written through the stream",
     [](TQuorel& S) { S.Section("A").Key("Bin").AsStream().Write("\x01\x02\x03", 3); },
     [](TQuorel& S) { S.Section("B").WriteString("Theirs", "2"); },
     {"[A]", "X=x", "Bin=?BASE64?AQID", "[B]", "Y=y", "Theirs=2"}},
    {"a key only read is no change",
     [](TQuorel& S) {
       (void)S.Section("A").ReadString("X");
       (void)S.Section("A").Key("X").AsStream();
     },
     [](TQuorel& S) { S.Section("A").WriteString("X", "theirs"); },
     {"[A]", "X=theirs", "[B]", "Y=y"}},
    {"after Clear this store's content replaces the file's",
     [](TQuorel& S) {
       S.Clear();
       S.Section("C").WriteString("Only", "1");
     },
     [](TQuorel& S) { S.Section("B").WriteString("Theirs", "2"); },
     {"[C]", "Only=1"}},
};

class SyncMerge : public ::testing::TestWithParam<TMergeCase> {};

TEST_P(SyncMerge, AppliesThisStoresChangesOverTheFile) {
  const TMergeCase& Case = GetParam();
  for (const bool Compressed : {false, true}) {
    SCOPED_TRACE(Compressed ? "compressed" : "plain");
    TTempDir Dir;
    const std::string File = Path(Dir, "s.quorel");
    {
      TQuorel Seed(File);
      Seed.SetCompress(Compressed);
      Seed.Section("A").WriteString("X", "x");
      Seed.Section("B").WriteString("Y", "y");
    }
    TQuorel Ours(File);
    Ours.SetAutoSave(false);
    Case.Ours(Ours);
    // The other process: the tool would do the same; a store of this one is as real a writer.
    ASSERT_EQ(InChild([&] {
                TQuorel Theirs(File);
                Theirs.SetAutoSave(false);
                Case.Theirs(Theirs);
                return Theirs.SaveToFile("") ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(Ours.Sync()) << Ours.LastError();
    EXPECT_EQ(FileEntries(File), Case.Expected);
    // The store holds what it wrote, and a second Sync with nothing new changes nothing.
    EXPECT_EQ(Entries(Ours), Case.Expected);
    EXPECT_EQ(Ours.Compress(), Compressed);
    const std::string Written = ReadBytes(File);
    ASSERT_TRUE(Ours.Sync()) << Ours.LastError();
    EXPECT_EQ(ReadBytes(File), Written);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncMerge, ::testing::ValuesIn(MergeCases),
                         [](const auto& Info) { return "Case" + std::to_string(Info.index); });

// A store of its own file, which does not exist yet.
class SyncOwnStore : public TTempDirTest {
protected:
  void SetUp() override { Ours.SetAutoSave(false); }
  const std::string File = Path(Dir, "s.quorel");
  TQuorel Ours{File};
};

// Changes are forgotten by a save and by a Sync: a later Sync does not undo what another
// process changed since.
TEST_F(SyncOwnStore, ChangesAreForgottenOnceSaved) {
  Ours.Section("A").WriteString("X", "mine");
  ASSERT_TRUE(Ours.SaveToFile(""));
  ASSERT_EQ(InChild([&] {
              TQuorel Theirs(File);
              Theirs.Section("A").WriteString("X", "theirs");
              return 0;
            }),
            0);
  Ours.Section("A").WriteString("Other", "1");
  ASSERT_TRUE(Ours.Sync()) << Ours.LastError();
  EXPECT_EQ(FileEntries(File), (TEntries{"[A]", "X=theirs", "Other=1"}));
}

// A file that does not load completely is never written by Sync; the store keeps its changes.
TEST_F(SyncOwnStore, DamagedFileIsNotWritten) {
  Ours.Section("A").WriteString("X", "mine");
  WriteBytes(File, "<not a store");
  EXPECT_FALSE(Ours.Sync());
  EXPECT_TRUE(Ours.LastError().starts_with(File + ": ")) << Ours.LastError();
  EXPECT_EQ(ReadBytes(File), "<not a store");
  EXPECT_EQ(Entries(Ours), (TEntries{"[A]", "X=mine"}));
}

// Over an unchanged file, Sync writes exactly what SaveToFile writes.
TEST_F(SyncOwnStore, UnchangedFileIsSavedAsSaveToFileWould) {
  const std::string Other = Path(Dir, "o.quorel");
  Ours.Section("A").WriteString("X", "1");
  Ours.Section("A").WriteString("Empty", "");
  ASSERT_TRUE(Ours.SaveToFile(""));
  Ours.Section("B").WriteString("Y", "2");
  ASSERT_TRUE(Ours.Sync()) << Ours.LastError();
  const std::string Synced = ReadBytes(File);
  ASSERT_TRUE(Ours.SaveToFile(Other));
  EXPECT_EQ(ReadBytes(Other), Synced);
}

} // namespace
} // namespace quorel::test
