// Files: the name rules of LoadFromFile and SaveToFile, auto-save, the protection of a file whose
// load failed, and the atomic replacement (permissions, owner, extended attributes, symbolic
// links, long names, targets that are not regular files, failures).
#include "../helpers/Sanitizers.h"
#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace quorel {
namespace {

namespace fs = std::filesystem;
using test::Entries;
using test::ReadBytes;
using test::TEntries;
using test::WriteBytes;

class Files : public test::TTempDirTest {
protected:
  // What a fresh store reads from the file, with auto-save off so that reading changes nothing.
  TEntries Stored(const std::string& File) {
    TQuorel Store;
    Store.SetAutoSave(false);
    EXPECT_TRUE(Store.LoadFromFile(File)) << Store.LastError();
    return Entries(Store);
  }

  // Writes a store holding Section/Key = Value to File with an independent store.
  void Make(const std::string& File, const std::string& Value) {
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("k", Value);
    ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
  }

  std::set<std::string> Listing(const fs::path& Folder) {
    std::set<std::string> Names;
    for (const auto& Entry : fs::directory_iterator(Folder))
      if (!test::IsWritersLock(Entry.path().filename().string()))
        Names.insert(Entry.path().filename().string());
    return Names;
  }

  // Every path below Folder, relative to it.
  std::set<std::string> AllNames(const fs::path& Folder) {
    std::set<std::string> Names;
    for (const auto& Entry : fs::recursive_directory_iterator(Folder))
      if (!test::IsWritersLock(Entry.path().filename().string()))
        Names.insert(Entry.path().lexically_relative(Folder).string());
    return Names;
  }

#if !defined(_WIN32)
  static mode_t ModeOf(const std::string& File) {
    struct stat St {};
    EXPECT_EQ(::stat(File.c_str(), &St), 0);
    return St.st_mode & 07777;
  }
#endif
};

TEST_F(Files, EmptyNameMeansTheCurrentFileAndNothingIsSuccess) {
  TQuorel Store;
  Store.Section("S").WriteString("k", "v");
  EXPECT_TRUE(Store.SaveToFile(""));
  EXPECT_EQ(Store.LastError(), "");
  EXPECT_TRUE(Store.LoadFromFile(""));
  EXPECT_EQ(Store.SectionCount(), 0); // just empties a store without a file
  EXPECT_TRUE(fs::is_empty(Dir.Path()));

  const std::string File = Dir.File("a.quorel");
  Store.Section("S").WriteString("k", "1");
  ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
  EXPECT_EQ(Store.FileName(), File);
  Store.Section("S").WriteString("k", "2");
  ASSERT_TRUE(Store.SaveToFile(""));
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=2"}));

  // "" reloads, discarding changes.
  Store.Section("S").WriteString("k", "unsaved");
  Store.Section("T").WriteString("t", "unsaved");
  EXPECT_TRUE(Store.LoadFromFile(""));
  EXPECT_EQ(Entries(Store), (TEntries{"[S]", "k=2"}));

  // A load by name moves the store to that file.
  const std::string Other = Dir.File("b.quorel");
  Make(Other, "other");
  EXPECT_TRUE(Store.LoadFromFile(Other));
  EXPECT_EQ(Store.FileName(), Other);
  Store.SetAutoSave(false);
  TQuorel Opened(Other);
  Opened.SetAutoSave(false);
  EXPECT_EQ(Opened.FileName(), Other);
  EXPECT_EQ(Entries(Opened), (TEntries{"[S]", "k=other"}));
  EXPECT_EQ(Opened.LastError(), "");
}

TEST_F(Files, MissingFileStartsANewStore) {
  const std::string File = Dir.File("new.quorel");
  {
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetCompress(true);
    Store.Section("old").WriteString("k", "v");
    EXPECT_FALSE(Store.LoadFromFile(File));
    EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
    EXPECT_EQ(Store.SectionCount(), 0);
    EXPECT_EQ(Store.FileName(), File);
    EXPECT_TRUE(Store.Compress()); // unchanged by a missing file
  }
  EXPECT_FALSE(fs::exists(File));
  {
    TQuorel Store(File);
    EXPECT_NE(Store.LastError(), "");
    Store.Section("S").WriteString("k", "created");
  }
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=created"}));
}

// A file whose folder is gone is missing like any other: a load says so and leaves the store
// unprotected, and a Sync or save fails naming the file, creating nothing.
TEST_F(Files, FileInAFolderThatIsGoneIsMissing) {
  const std::string Folder = Dir.File("gone");
  fs::create_directory(Folder);
  const std::string File = Folder + "/s.quorel";
  Make(File, "old");
  TQuorel Store(File);
  Store.SetAutoSave(false);
  Store.Section("S").WriteString("k", "new");
  fs::remove_all(Folder);
  for (const bool Sync : {true, false}) {
    SCOPED_TRACE(Sync ? "Sync" : "SaveToFile");
    EXPECT_FALSE(Sync ? Store.Sync() : Store.SaveToFile(""));
    EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
    EXPECT_NE(Store.LastError().find("gone"), std::string::npos) << Store.LastError();
  }
  TQuorel Fresh;
  Fresh.SetAutoSave(false);
  EXPECT_FALSE(Fresh.LoadFromFile(File));
  EXPECT_NE(Fresh.LastError().find("no such file"), std::string::npos) << Fresh.LastError();
  EXPECT_FALSE(fs::exists(Folder));
}

TEST_F(Files, AutoSaveWritesWhenSwitchedOnAndOnDestruction) {
  const std::string File = Dir.File("a.quorel");
  Make(File, "0");
  {
    TQuorel Store(File);
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("k", "1");
    EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=0"}));
    Store.SetAutoSave(true); // writes at once
    EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=1"}));
    Store.Section("S").WriteString("k", "2");
    Store.SetAutoSave(false); // writes nothing
    EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=1"}));
  }
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=1"})); // destroyed with auto-save off
  {
    TQuorel Store(File);
    Store.Section("S").WriteString("k", "3");
  }
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=3"})); // destroyed with auto-save on
}

// A store whose load failed on something that exists never overwrites that file by itself.
TEST_F(Files, FailedLoadProtectsTheFile) {
  const std::string Good =
      "<?xml version=\"1.0\"?><quorel><section name=\"A\"><key name=\"a\">1</key></section>";
  const std::pair<const char*, std::string> Cases[] = {
      {"not XML", "just some text"},
      {"empty file", ""},
      {"wrong root", "<?xml version=\"1.0\"?><config><section name=\"S\"/></config>"},
      {"partial load", Good + "<section name=\"B\"><key name=\"b\"><!--x--></key></section>"
                              "</quorel>"},
      {"rubbish container", std::string("ZL\x10\0\0\0rubbish rubbish", 21)},
      {"bad UTF-8", test::Fixture("bad-utf8.xml")},
  };
  for (const auto& [Name, Bytes] : Cases) {
    SCOPED_TRACE(Name);
    const std::string File = Dir.File("damaged.quorel");
    WriteBytes(File, Bytes);
    {
      TQuorel Store(File);
      EXPECT_NE(Store.LastError(), "");
      Store.Section("new").WriteString("k", "v");
      Store.SetAutoSave(true);
      Store.SetCompress(!Store.Compress());
      Store.SetCompress(!Store.Compress());
    }
    EXPECT_EQ(ReadBytes(File), Bytes);
    EXPECT_EQ(Listing(Dir.Path()).size(), 1u);

    // An explicit save writes it, with what the partial load read and the new entry.
    TEntries Saved;
    {
      TQuorel Store(File);
      Store.Section("new").WriteString("k", "v");
      EXPECT_TRUE(Store.SaveToFile("")) << Store.LastError();
      EXPECT_EQ(Store.LastError(), "");
      Saved = Entries(Store);
    }
    EXPECT_EQ(Saved.back(), "k=v");
    EXPECT_EQ(Stored(File), Saved);
    fs::remove(File);
  }
}

TEST_F(Files, ProtectionEndsWithTheNextGoodOrMissingLoad) {
  const std::string File = Dir.File("a.quorel");
  const std::string Damaged = "not a store";
  {
    WriteBytes(File, Damaged);
    TQuorel Store(File);
    Make(Dir.File("fixed.quorel"), "fixed");
    // Written over in place: the mingw build of copy_file refuses to overwrite under Wine.
    WriteBytes(File, ReadBytes(Dir.File("fixed.quorel")));
    EXPECT_TRUE(Store.LoadFromFile(""));
    Store.Section("S").WriteString("k", "after good load");
  }
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=after good load"}));
  {
    WriteBytes(File, Damaged);
    TQuorel Store(File);
    const std::string Missing = Dir.File("missing.quorel");
    EXPECT_FALSE(Store.LoadFromFile(Missing));
    Store.Section("S").WriteString("k", "after missing load");
  }
  EXPECT_EQ(ReadBytes(File), Damaged);
  EXPECT_EQ(Stored(Dir.File("missing.quorel")), (TEntries{"[S]", "k=after missing load"}));
}

TEST_F(Files, DirectoryOfThatNameIsAFailedLoad) {
  const std::string Folder = Dir.File("folder.quorel");
  fs::create_directory(Folder);
  {
    TQuorel Store(Folder);
    EXPECT_NE(Store.LastError(), "");
    Store.Section("S").WriteString("k", "v");
    Store.SetAutoSave(true);
    // Replacing a directory fails and leaves nothing behind.
    EXPECT_FALSE(Store.SaveToFile(""));
    EXPECT_NE(Store.LastError(), "");
  }
  EXPECT_TRUE(fs::is_directory(Folder));
  EXPECT_TRUE(fs::is_empty(Folder));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"folder.quorel"}));
}

// (A read-only file is refused instead: see ReadOnlyFileIsRefused.)
TEST_F(Files, ReplaceKeepsPermissionBits) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX permission bits; the Windows tests check the read-only attribute, "
                  "attributes and access rights instead";
#else
  for (mode_t Mode : {0600, 0640, 0604, 0200, 0755}) {
    SCOPED_TRACE(Mode);
    const std::string File = Dir.File("perm.quorel");
    Make(File, "old");
    ASSERT_EQ(::chmod(File.c_str(), Mode), 0);
    Make(File, "new");
    EXPECT_EQ(ModeOf(File), Mode);
    EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=new"}));
    fs::remove(File);
  }
#endif
}

TEST_F(Files, NewFileTakesTheUmask) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs the umask, which Windows has not";
#else
  for (mode_t Mask : {022, 027, 077}) {
    SCOPED_TRACE(Mask);
    const std::string File = Dir.File("new" + std::to_string(Mask) + ".quorel");
    const mode_t Old = ::umask(Mask);
    Make(File, "v");
    ::umask(Old);
    EXPECT_EQ(ModeOf(File), 0666 & ~Mask);
  }
#endif
}

// The file is replaced by a new one, never rewritten in place: a reader holding the old file (here
// a second hard link) keeps seeing the old content whole.
TEST_F(Files, ReplaceIsAtomic) {
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  const std::string Before = ReadBytes(File);
  fs::create_hard_link(File, Dir.File("old-view"));
  Make(File, "new");
  EXPECT_EQ(ReadBytes(Dir.File("old-view")), Before);
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=new"}));
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"a.quorel", "old-view"}));
}

#if defined(__linux__)
// The descriptors of this process that name a file no longer in any folder.
std::multiset<std::string> HeldDeletedFiles() {
  std::multiset<std::string> Out;
  for (const auto& Entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code Error;
    const std::string Target = fs::read_symlink(Entry.path(), Error).string();
    if (!Error && Target.ends_with(" (deleted)")) Out.insert(Target);
  }
  return Out;
}
#endif

// A large file that a save replaces is closed away from the save, where freeing its blocks takes
// the system a while; it must still be let go, by a store that saves again and again as by
// stores that save once each, and nothing else may be closed with it.
TEST_F(Files, ReplacedFilesAreLetGo) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads the process's descriptors from /proc/self/fd";
#else
  const auto Before = HeldDeletedFiles();
  const std::string File = Dir.File("large.quorel");
  const std::string Filler(1000, 'x');
  auto Fill = [&](TQuorel& Store, int Generation) {
    for (int K = 0; K < 1500; ++K)
      Store.Section("S").WriteString("k" + std::to_string(K), std::to_string(Generation) + Filler);
  };
  // A file of this test's own, open throughout: the closing of others must leave it alone.
  const std::string Own = Dir.File("own");
  WriteBytes(Own, "mine");
  const int Kept = ::open(Own.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Kept, 0);
  {
    TQuorel Store;
    Store.SetAutoSave(false);
    for (int Generation = 0; Generation < 8; ++Generation) {
      Fill(Store, Generation);
      ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    }
  }
  for (int Generation = 8; Generation < 16; ++Generation) {
    TQuorel Store;
    Store.SetAutoSave(false);
    Fill(Store, Generation);
    ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
  }
  // A hang guard, not a measure: the closing takes milliseconds.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (HeldDeletedFiles() != Before && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto After = HeldDeletedFiles();
  EXPECT_EQ(After.size(), Before.size()) << "still held: " << *After.rbegin();
  char Byte = 0;
  EXPECT_EQ(::pread(Kept, &Byte, 1, 0), 1) << std::strerror(errno);
  ::close(Kept);
  TQuorel Loaded;
  Loaded.SetAutoSave(false);
  ASSERT_TRUE(Loaded.LoadFromFile(File)) << Loaded.LastError();
  EXPECT_EQ(Loaded.Section("S").ReadString("k1499"), "15" + Filler);
#endif
}

#if !defined(_WIN32)
struct TLinkCase {
  const char* Name;
  const char* Link;       // relative to the folder
  const char* LinkTarget; // what the link holds
  const char* Real;       // the file that must be written, relative to the folder
  bool RealExists;
};
#endif

TEST_F(Files, SaveThroughSymbolicLinkReplacesTheTarget) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX symbolic links (Windows grants making them to few)";
#else
  const TLinkCase Cases[] = {
      {"relative", "settings.quorel", "real.quorel", "real.quorel", true},
      {"relative to the link's folder", "links/settings.quorel", "../data/real.quorel",
       "data/real.quorel", true},
      {"chain", "settings.quorel", "middle.quorel", "real.quorel", true},
      {"dangling", "links/settings.quorel", "../data/created.quorel", "data/created.quorel", false},
  };
  for (const TLinkCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    test::TTempDir Root;
    fs::create_directories(Root.Path() / "links");
    fs::create_directories(Root.Path() / "data");
    const std::string Link = Root.File(C.Link);
    const std::string Real = Root.File(C.Real);
    if (std::string(C.Name) == "chain") {
      fs::create_symlink("real.quorel", Root.File("middle.quorel"));
    }
    if (C.RealExists) {
      Make(Real, "old");
      ASSERT_EQ(::chmod(Real.c_str(), 0640), 0);
    }
    fs::create_symlink(C.LinkTarget, Link);

    // The working folder is elsewhere, so a relative link must resolve against its own folder.
    {
      TQuorel Store(Link);
      EXPECT_EQ(Entries(Store), C.RealExists ? (TEntries{"[S]", "k=old"}) : TEntries{});
      Store.Section("S").WriteString("k", "new");
      EXPECT_TRUE(Store.SaveToFile("")) << Store.LastError();
      Store.SetAutoSave(false);
    }
    EXPECT_TRUE(fs::is_symlink(Link));
    EXPECT_EQ(fs::read_symlink(Link), fs::path(C.LinkTarget));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Real)));
    EXPECT_EQ(Stored(Real), (TEntries{"[S]", "k=new"}));
    if (C.RealExists) {
      EXPECT_EQ(ModeOf(Real), 0640u);
    }
    std::set<std::string> Expected = {"links", "data", C.Link, C.Real};
    if (std::string(C.Name) == "chain") Expected.insert("middle.quorel");
    EXPECT_EQ(AllNames(Root.Path()), Expected); // no temporary file anywhere
  }
#endif
}

// A failed save returns false, says why, leaves the old file as it was and no temporary file.
TEST_F(Files, FailedSaveLeavesOldFileAndNoTemporary) {
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  const std::string Before = ReadBytes(File);
  const auto Names = Listing(Dir.Path());

  TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("S").WriteString("k", "bad \xFF value");
  EXPECT_FALSE(Store.SaveToFile(File));
  EXPECT_NE(Store.LastError(), "");
  Store.Section("S").WriteString("k", std::string("nul \0 value", 11));
  EXPECT_FALSE(Store.SaveToFile(File));
  EXPECT_NE(Store.LastError(), "");
  EXPECT_EQ(ReadBytes(File), Before);
  EXPECT_EQ(Listing(Dir.Path()), Names);

  // The error is cleared by the next save.
  Store.Section("S").WriteString("k", "good");
  EXPECT_TRUE(Store.SaveToFile(File));
  EXPECT_EQ(Store.LastError(), "");
  EXPECT_EQ(Listing(Dir.Path()), Names);

  // Folders that cannot hold the file.
  WriteBytes(Dir.File("plain"), "x");
  for (const std::string& Bad : {Dir.File("missing/a.quorel"), Dir.File("plain/a.quorel")}) {
    SCOPED_TRACE(Bad);
    EXPECT_FALSE(Store.SaveToFile(Bad));
    EXPECT_NE(Store.LastError().find(Bad), std::string::npos) << Store.LastError();
  }
  EXPECT_FALSE(fs::exists(Dir.File("missing")));
  EXPECT_EQ(ReadBytes(Dir.File("plain")), "x");
}

// A file's save checks names and values as it writes them: one refused after megabytes went
// out still leaves the old file byte for byte and no temporary file, plain or compressed.
TEST_F(Files, TextRefusedLateInALargeSaveLeavesTheOldFile) {
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  const std::string Before = ReadBytes(File);
  const auto Names = Listing(Dir.Path());
  const std::string Bad = "late \xFF text";
  const struct {
    const char* Place;
    std::string Section, Key, Value, Says;
  } Cases[] = {
      {"section name", Bad, "k", "v", "section \"late \\xff text\""},
      {"key name", "Last", Bad, "v", "section \"Last\", key \"late \\xff text\""},
      {"value", "Last", "k", Bad, "section \"Last\", key \"k\": the value"},
  };
  for (const bool Compress : {false, true}) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(C.Place) + (Compress ? ", compressed" : ", plain"));
      TQuorel Store;
      Store.SetAutoSave(false);
      Store.SetCompress(Compress);
      for (int K = 0; K < 3000; ++K)
        Store.Section("Good").WriteString("k" + std::to_string(K), std::string(1000, 'v'));
      Store.Section(C.Section).WriteString(C.Key, C.Value);
      EXPECT_FALSE(Store.SaveToFile(File));
      EXPECT_NE(Store.LastError().find(C.Says), std::string::npos) << Store.LastError();
      EXPECT_EQ(ReadBytes(File), Before);
      EXPECT_EQ(Listing(Dir.Path()), Names);
      EXPECT_EQ(Store.Section("Good").KeyCount(), 3000);
    }
  }
}

// Writing stops half way, as on a full disk: the size limit makes the write itself fail.
TEST_F(Files, WriteFailingHalfWayLeavesOldFileAndNoTemporary) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs RLIMIT_FSIZE, which Windows has not, to make a write fail half way";
#else
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  const std::string Before = ReadBytes(File);
  const auto Names = Listing(Dir.Path());

  TQuorel Store;
  Store.SetAutoSave(false);
  for (int I = 0; I < 5000; ++I) Store.Section("S").WriteString("key" + std::to_string(I), "value");

  const auto OldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit Old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Old), 0);
  rlimit Small = Old;
  Small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Small), 0);
  const bool Saved = Store.SaveToFile(File);
  ::setrlimit(RLIMIT_FSIZE, &Old);
  std::signal(SIGXFSZ, OldHandler);

  EXPECT_FALSE(Saved);
  EXPECT_NE(Store.LastError(), "");
  EXPECT_EQ(ReadBytes(File), Before);
  EXPECT_EQ(Listing(Dir.Path()), Names);
#endif
}

TEST_F(Files, SaveIntoReadOnlyFolderFails) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX folder permissions";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path Folder = Dir.Path() / "ro";
  fs::create_directory(Folder);
  const std::string File = (Folder / "a.quorel").string();
  Make(File, "old");
  const std::string Before = ReadBytes(File);
  fs::permissions(Folder, fs::perms::owner_read | fs::perms::owner_exec);

  TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("S").WriteString("k", "new");
  EXPECT_FALSE(Store.SaveToFile(File));
  EXPECT_NE(Store.LastError().find(File), std::string::npos) << Store.LastError();
  fs::permissions(Folder, fs::perms::owner_all);
  EXPECT_EQ(ReadBytes(File), Before);
  EXPECT_EQ(Listing(Folder), (std::set<std::string>{"a.quorel"}));
#endif
}

// A temporary name longer than the target's would fail where the target's name still fits.
TEST_F(Files, NamesUpToTheLimitSave) {
  for (const test::TTemporaryKind Kind : test::TemporaryKinds) {
    for (const std::size_t Length : {200u, 236u, 250u, 255u}) {
      SCOPED_TRACE(std::string(Kind.Name) + ", " + std::to_string(Length) + " bytes");
      test::TTempDir Folder;
      const std::string Name = std::string(Length - 7, 'n') + ".quorel";
      const std::string File = Folder.File(Name);
      const int Status = test::InChild([&] {
#if !defined(_WIN32)
        if (Kind.Named && !test::WithoutUnnamedFiles()) return 4;
#endif
        for (const char* Value : {"first", "second"}) {
          TQuorel Store;
          Store.SetAutoSave(false);
          Store.Section("S").WriteString("k", Value);
          if (!Store.SaveToFile(File)) {
            std::cerr << Store.LastError() << '\n';
            return 1;
          }
        }
        return 0;
      });
      EXPECT_EQ(Status, 0);
      if (Status == 0) {
        EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=second"}));
      }
      EXPECT_EQ(Listing(Folder.Path()), (std::set<std::string>{Name}));
    }
  }
}

// Every save purges first, also one that cannot even create its file.
TEST_F(Files, FailedSavePurgesTheStoreToo) {
  WriteBytes(Dir.File("plain"), "x");
  fs::create_directory(Dir.File("folder.quorel"));
  for (const std::string& Bad :
       {Dir.File("missing/a.quorel"), Dir.File("plain/a.quorel"), Dir.File("folder.quorel")}) {
    SCOPED_TRACE(Bad);
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.Section("Kept").WriteString("k", "v");
    Store.Section("Empty").WriteString("gone", "");
    Store.Section("Kept").WriteString("empty", "");
    EXPECT_FALSE(Store.SaveToFile(Bad));
    EXPECT_EQ(Entries(Store), (TEntries{"[Kept]", "k=v"}));
  }
}

#if !defined(_WIN32)
// What stands at the target when it is not a regular file.
struct TNodeCase {
  const char* Name;
  mode_t Type;  // S_IFIFO or S_IFCHR
  bool ViaLink; // the target is a symbolic link to the node
};
const TNodeCase NodeCases[] = {
    {"FIFO", S_IFIFO, false},
    {"link to a FIFO", S_IFIFO, true},
    {"character device", S_IFCHR, false},
    {"link to a character device", S_IFCHR, true},
};

// Makes the node Case names at Path (a FIFO, or a character device like /dev/null); false when
// this user cannot make it.
bool MakeNode(const TNodeCase& Case, const fs::path& Folder, std::string& Path) {
  const fs::path Node = Folder / "node";
  if (::mknod(Node.c_str(), Case.Type | 0666, Case.Type == S_IFCHR ? ::makedev(1, 3) : 0) != 0)
    return false;
  Path = Node.string();
  if (Case.ViaLink) {
    fs::create_symlink("node", Folder / "link");
    Path = (Folder / "link").string();
  }
  return true;
}

#endif
// The store saves only into regular files: a node is refused, named in the reason, and left.
TEST_F(Files, StoreSaveRefusesTargetsThatAreNotRegularFiles) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs and device nodes, which Windows has not";
#else
  for (const TNodeCase& Case : NodeCases) {
    SCOPED_TRACE(Case.Name);
    test::TTempDir Folder;
    std::string Path;
    if (!MakeNode(Case, Folder.Path(), Path)) {
      if (Case.Type == S_IFCHR) continue; // only root makes devices
      FAIL() << "cannot make a FIFO";
    }
    const auto Before = AllNames(Folder.Path());
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("k", "v");
    EXPECT_FALSE(Store.SaveToFile(Path));
    EXPECT_NE(Store.LastError().find("not a regular file"), std::string::npos) << Store.LastError();
    struct stat St {};
    ASSERT_EQ(::stat(Path.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & S_IFMT, Case.Type) << "the node was replaced";
    EXPECT_EQ(AllNames(Folder.Path()), Before);
  }
#endif
}

// Refusing a FIFO must not open it: a writer's open would wake a reader on it (and opening a
// device can act on it). A FIFO's reader sees a hang-up only after a writer came and went.
TEST_F(Files, StoreSaveNeverOpensAFifoItRefuses) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs, which Windows has not";
#else
  test::TTempDir Folder;
  const std::string Path = Folder.File("fifo");
  ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0) << std::strerror(errno);
  const int Reader = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0) << std::strerror(errno);
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("S").WriteString("k", "v");
  EXPECT_FALSE(Store.SaveToFile(Path));
  EXPECT_FALSE(Store.Sync());
  pollfd Watch{Reader, POLLIN, 0};
  EXPECT_EQ(::poll(&Watch, 1, 0), 0) << "the save opened the FIFO for writing";
  ::close(Reader);
#endif
}

// A memory stream writes into a FIFO or a device as a plain stream, as "cat > OUT" would.
TEST_F(Files, StreamSaveWritesIntoFifosAndDevices) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs and device nodes, which Windows has not";
#else
  const std::string Content = "bytes\0\r\n for the reader" + std::string(100000, 'x');
  TMemoryStream Stream;
  test::Fill(Stream, Content);
  for (const TNodeCase& Case : NodeCases) {
    SCOPED_TRACE(Case.Name);
    test::TTempDir Folder;
    std::string Path;
    if (!MakeNode(Case, Folder.Path(), Path)) {
      if (Case.Type == S_IFCHR) continue;
      FAIL() << "cannot make a FIFO";
    }
    // The reader is connected before the save, and a second writer held here lets it see the
    // end only once the save is over, whatever the save did.
    std::string Received;
    std::thread Reader;
    int Hold = -1;
    if (Case.Type == S_IFIFO) {
      const int In = ::open((Folder.Path() / "node").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(In, 0);
      Hold = ::open((Folder.Path() / "node").c_str(), O_WRONLY);
      ASSERT_GE(Hold, 0);
      ::fcntl(In, F_SETFL, 0);
      Reader = std::thread([&Received, In] {
        char Buffer[8192];
        ssize_t N;
        while ((N = ::read(In, Buffer, sizeof Buffer)) > 0)
          Received.append(Buffer, static_cast<std::size_t>(N));
        ::close(In);
      });
    }
    try {
      Stream.SaveToFile(Path);
    } catch (const std::exception& Error) {
      ADD_FAILURE() << Error.what();
    }
    if (Hold >= 0) ::close(Hold);
    if (Reader.joinable()) Reader.join();
    if (Case.Type == S_IFIFO) {
      EXPECT_TRUE(Received == Content) << Received.size() << " bytes";
    }
    struct stat St {};
    ASSERT_EQ(::stat(Path.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & S_IFMT, Case.Type) << "the node was replaced";
    EXPECT_EQ(AllNames(Folder.Path()).size(), Case.ViaLink ? 2u : 1u);
  }
#endif
}

// "/dev/stdout" is the descriptor the program was given: a log opened for appending keeps what it
// held, and gets the bytes after it.
TEST_F(Files, StreamSaveToStandardOutputAppendsToItsFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs /dev/stdout, which Windows has not";
#else
  const std::string Log = Dir.File("app.log");
  WriteBytes(Log, "earlier lines\n");
  const int Status = test::InChild([&] {
    const int Fd = ::open(Log.c_str(), O_WRONLY | O_APPEND);
    if (Fd < 0 || ::dup2(Fd, 1) != 1) return 3;
    TMemoryStream Stream;
    test::Fill(Stream, "the content\n");
    try {
      Stream.SaveToFile("/dev/stdout");
    } catch (const std::exception& Error) {
      std::cerr << Error.what() << '\n';
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(ReadBytes(Log), "earlier lines\nthe content\n");
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"app.log"}));
#endif
}

// Reading a memory stream from something endless stops with a reason instead of taking all memory.
TEST_F(Files, StreamLoadFromEndlessSourceStopsWithAReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs /dev/zero, which Windows has not";
#else
#if defined(QUOREL_TEST_SHADOW_MEMORY)
  GTEST_SKIP() << QUOREL_TEST_SHADOW_MEMORY
      " reserves more address space than the cap this test sets";
#else
  const int Status = test::InChild([] {
    const rlimit Cap{1u << 30, 1u << 30};
    if (::setrlimit(RLIMIT_AS, &Cap) != 0) return 3;
    TMemoryStream Stream;
    try {
      Stream.LoadFromFile("/dev/zero");
    } catch (const std::runtime_error& Error) {
      const std::string What = Error.what();
      std::cerr << What << '\n';
      return What.starts_with("/dev/zero: ") && What.find("bad_alloc") == std::string::npos ? 0 : 1;
    } catch (...) {
      return 2;
    }
    return 4;
  });
  EXPECT_EQ(Status, 0) << "1: a poor reason, 2: not a runtime_error, 4: no failure";
#endif
#endif
}

// The temporary file takes owner, group, all permission bits and extended attributes (an ACL
// among them) of the file it replaces, setuid and setgid included.
TEST_F(Files, ReplaceKeepsOwnerModeBitsAndExtendedAttributes) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX owners, mode bits and extended attributes; the Windows tests check "
                  "the read-only attribute, attributes and access rights instead";
#else
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  const bool Root = ::geteuid() == 0;
  if (Root) {
    ASSERT_EQ(::chown(File.c_str(), test::OtherUserId(), test::OtherUserId()), 0);
  }
  ASSERT_EQ(::chmod(File.c_str(), 06750), 0);
  const bool HaveXattr = ::setxattr(File.c_str(), "user.origin", "test", 4, 0) == 0;
  const bool HaveAcl = HaveXattr && test::HaveTool("setfacl") &&
                       test::RunShell("setfacl -m u:12345:r " + test::ShellQuote(File)) == 0;
  Make(File, "new");
  EXPECT_EQ(Stored(File), (TEntries{"[S]", "k=new"}));
  struct stat St {};
  ASSERT_EQ(::stat(File.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 06750u) << std::oct << (St.st_mode & 07777);
  if (Root) {
    EXPECT_EQ(St.st_uid, test::OtherUserId());
    EXPECT_EQ(St.st_gid, test::OtherUserId());
  }
  if (!HaveXattr) GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
#if defined(QUOREL_PORTABLE_POSIX)
  GTEST_SKIP() << "built with portable POSIX calls only, which carry no extended attributes over";
#endif
  char Value[16] = {};
  EXPECT_EQ(::getxattr(File.c_str(), "user.origin", Value, sizeof Value), 4);
  EXPECT_STREQ(Value, "test");
  if (HaveAcl) {
    std::string Acl;
    EXPECT_EQ(test::RunShell("getfacl -n " + test::ShellQuote(File), &Acl), 0);
    EXPECT_NE(Acl.find("user:12345:r--"), std::string::npos) << Acl;
  }
#endif
}

// A file its owner made read-only is refused and left as it is.
TEST_F(Files, ReadOnlyFileIsRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs POSIX permission bits; the Windows tests check the read-only attribute, "
                  "attributes and access rights instead";
#else
  const std::string File = Dir.File("a.quorel");
  Make(File, "old");
  ASSERT_EQ(::chmod(File.c_str(), 0444), 0);
  const std::string Before = ReadBytes(File);
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("S").WriteString("k", "new");
  EXPECT_FALSE(Store.SaveToFile(File));
  EXPECT_NE(Store.LastError().find("read-only"), std::string::npos) << Store.LastError();
  EXPECT_EQ(ReadBytes(File), Before);
  EXPECT_EQ(ModeOf(File), 0444u);
  EXPECT_EQ(Listing(Dir.Path()), (std::set<std::string>{"a.quorel"}));
#endif
}

} // namespace
} // namespace quorel
