// What another local user can do to a save: links and files planted in a sticky folder anyone may
// write to, locks taken on a store only readable to them, a FIFO swapped in for the store, and a
// folder flooded with names like a save's leftovers. These run as root, the other user being a
// child that switched to an unused uid.
#include "../helpers/OtherUser.h"
#include "TestSupport.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

namespace quorel::test {
namespace {

using sharing::TOtherUserProcess;
using namespace std::chrono_literals;

// A folder tree for one test: "tmp" sticky and writable by anyone as /tmp is, "home" the caller's
// own 0755 folder, "private" the caller's 0700 folder with a file another user would like to get
// at or overwrite.
class OtherUsers : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "acting as another user needs root (running as uid " << ::geteuid() << ")";
    ASSERT_EQ(::chmod(Root.Path().c_str(), 0755), 0);
    for (const char* Name : {"tmp", "home", "private"}) fs::create_directory(Root.Path() / Name);
    ASSERT_EQ(::chmod(Sticky().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(Home().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Private().c_str(), 0700), 0);
    WriteBytes(Victim(), VictimBytes);
    ASSERT_EQ(::chmod(Victim().c_str(), 0640), 0);
  }

  std::string Sticky(const std::string& Name = "") const { return Under("tmp", Name); }
  std::string Home(const std::string& Name = "") const { return Under("home", Name); }
  std::string Private(const std::string& Name = "") const { return Under("private", Name); }
  std::string Victim() const { return Private("victim"); }

  // Makes a link at Path owned by the other user, as if they had made it.
  void PlantLink(const std::string& Target, const std::string& Path) {
    fs::create_symlink(Target, Path);
    ASSERT_EQ(::lchown(Path.c_str(), OtherUserId(), OtherUserId()), 0) << std::strerror(errno);
  }
  // A store of the other user's, so that a Sync reads it without fault before it is refused.
  void PlantFile(const std::string& Path, mode_t Mode) {
    TQuorel Theirs("");
    Theirs.SetAutoSave(false);
    Theirs.Section("Theirs").WriteString("k", "planted");
    ASSERT_TRUE(Theirs.SaveToFile(Path)) << Theirs.LastError();
    PlantedBytes = ReadBytes(Path);
    ASSERT_EQ(::chown(Path.c_str(), OtherUserId(), OtherUserId()), 0);
    ASSERT_EQ(::chmod(Path.c_str(), Mode), 0);
  }

  TTempDir Root;
  const std::string VictimBytes = "the caller's own secret";
  std::string PlantedBytes = "planted";

private:
  std::string Under(const char* Folder, const std::string& Name) const {
    return Name.empty() ? (Root.Path() / Folder).string() : (Root.Path() / Folder / Name).string();
  }
};

// The three ways a file is written: a store's save, a Sync, and a stream written to a file (as the
// tool does when it writes a key's bytes to a file).
enum class TWrite { Save, Sync, Stream };
constexpr TWrite Writes[] = {TWrite::Save, TWrite::Sync, TWrite::Stream};
const char* NameOf(TWrite Write) {
  return Write == TWrite::Save ? "SaveToFile" : Write == TWrite::Sync ? "Sync" : "stream";
}

// Writes something to Path the given way; false with the reason in Reason when it failed.
bool WriteTo(TWrite Write, const std::string& Path, std::string& Reason) {
  if (Write == TWrite::Stream) {
    TMemoryStream Stream;
    Fill(Stream, "the caller's bytes");
    try {
      Stream.SaveToFile(Path);
      return true;
    } catch (const std::exception& Error) {
      Reason = Error.what();
      return false;
    }
  }
  TQuorel Store("");
  Store.SetAutoSave(false);
  if (Write == TWrite::Sync) Store.LoadFromFile(Path);
  Store.Section("S").WriteString("k", "the caller's value");
  const bool Done = Write == TWrite::Save ? Store.SaveToFile(Path) : Store.Sync();
  Reason = Store.LastError();
  return Done;
}

// ----- Links

struct TLinkCase {
  const char* Name;
  const char* Link;   // made in the sticky folder by the other user
  const char* Target; // what it holds; "@" stands for the private folder
  const char* Path;   // what the caller names, in the sticky folder
};

// A link of another user in a sticky folder anyone may write to is never followed, whatever the
// kernel's protected_symlinks says: nothing is written where it points, nothing is created there,
// and the reason names the link.
TEST_F(OtherUsers, TheirLinksInAStickyFolderAreNotFollowed) {
  const TLinkCase Cases[] = {
      {"to the caller's file", "report.quorel", "@/victim", "report.quorel"},
      {"dangling, into the caller's folder", "extract.bin", "@/pwned", "extract.bin"},
      {"to a folder on the way", "folder", "@", "folder/victim"},
  };
  for (const TLinkCase& C : Cases)
    for (const TWrite Write : Writes) {
      SCOPED_TRACE(std::string(C.Name) + ", " + NameOf(Write));
      std::string Target = C.Target;
      if (Target.starts_with("@")) Target = Private() + Target.substr(1);
      PlantLink(Target, Sticky(C.Link));
      std::string Reason;
      EXPECT_FALSE(WriteTo(Write, Sticky(C.Path), Reason));
      EXPECT_NE(Reason.find("symbolic link of another user"), std::string::npos) << Reason;
      EXPECT_EQ(ReadBytes(Victim()), VictimBytes);
      EXPECT_EQ(fs::exists(Private("pwned")), false);
      EXPECT_TRUE(fs::is_symlink(Sticky(C.Link)));
      EXPECT_EQ((std::set<std::string>{"victim"}), [&] {
        std::set<std::string> Names;
        for (const auto& Entry : fs::directory_iterator(Private()))
          Names.insert(Entry.path().filename().string());
        return Names;
      }());
      // A load through it reads nothing of the caller's file either.
      TQuorel Reader("");
      Reader.SetAutoSave(false);
      EXPECT_FALSE(Reader.LoadFromFile(Sticky(C.Path)));
      fs::remove(Sticky(C.Link));
    }
}

// The links the kernel would follow are followed: the caller's own in a sticky folder, one of the
// sticky folder's owner, and another user's in a folder only its owner may write.
TEST_F(OtherUsers, LinksTheKernelWouldFollowAreFollowed) {
  struct TCase {
    const char* Name;
    std::string Folder;
    bool TheirLink;
    bool TheirFolder;
  };
  const TCase Cases[] = {
      {"the caller's link in a sticky folder", Sticky(), false, false},
      {"the folder owner's link in its sticky folder", Sticky(), true, true},
      {"another user's link in the caller's folder", Home(), true, false},
  };
  for (const TCase& C : Cases)
    for (const TWrite Write : Writes) {
      SCOPED_TRACE(std::string(C.Name) + ", " + NameOf(Write));
      const uid_t FolderOwner = C.TheirFolder ? OtherUserId() : 0;
      ASSERT_EQ(::chown(C.Folder.c_str(), FolderOwner, FolderOwner), 0);
      const std::string Target = Private("target.quorel");
      const std::string Link = C.Folder + "/link.quorel";
      fs::create_symlink(Target, Link);
      if (C.TheirLink) {
        ASSERT_EQ(::lchown(Link.c_str(), OtherUserId(), OtherUserId()), 0);
      }
      std::string Reason;
      EXPECT_TRUE(WriteTo(Write, Link, Reason)) << Reason;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Target)));
      EXPECT_TRUE(fs::is_symlink(Link));
      fs::remove(Link);
      fs::remove(Target);
      ASSERT_EQ(::chown(C.Folder.c_str(), 0, 0), 0);
    }
}

// ----- Planted files

// In a sticky folder anyone may write to, another user's file under the name is refused as the
// kernel's protected_regular would refuse it: the caller's data never goes into a file its planter
// owns (and so may read and change, or run with setuid). It stays as it was.
TEST_F(OtherUsers, TheirFilesInAStickyFolderAreNotTakenOver) {
  for (const mode_t Mode : {mode_t{0666}, mode_t{06777}, mode_t{0644}})
    for (const TWrite Write : Writes) {
      char Octal[8];
      std::snprintf(Octal, sizeof Octal, "%04o", static_cast<unsigned>(Mode));
      SCOPED_TRACE(NameOf(Write) + std::string(", mode ") + Octal);
      const std::string Path = Sticky("cache.quorel");
      PlantFile(Path, Mode);
      std::string Reason;
      EXPECT_FALSE(WriteTo(Write, Path, Reason));
      EXPECT_NE(Reason.find("belongs to another user"), std::string::npos) << Reason;
      struct stat Info {};
      ASSERT_EQ(::stat(Path.c_str(), &Info), 0);
      EXPECT_EQ(Info.st_uid, OtherUserId());
      EXPECT_EQ(Info.st_mode & 07777, Mode);
      EXPECT_EQ(ReadBytes(Path), PlantedBytes);
      fs::remove(Path);
    }
}

// Elsewhere, and for the caller's own file in a sticky folder, a save replaces the file and keeps
// its owner and mode as always.
TEST_F(OtherUsers, FilesOutsideTheRuleAreReplacedKeepingOwnerAndMode) {
  struct TCase {
    const char* Name;
    std::string Path;
    uid_t Owner;
  };
  const TCase Cases[] = {
      {"another user's file in the caller's folder", Home("s.quorel"), OtherUserId()},
      {"the caller's file in a sticky folder", Sticky("s.quorel"), 0}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteBytes(C.Path, PlantedBytes);
    ASSERT_EQ(::chown(C.Path.c_str(), C.Owner, C.Owner), 0);
    ASSERT_EQ(::chmod(C.Path.c_str(), 0640), 0);
    std::string Reason;
    EXPECT_TRUE(WriteTo(TWrite::Save, C.Path, Reason)) << Reason;
    struct stat Info {};
    ASSERT_EQ(::stat(C.Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_uid, C.Owner);
    EXPECT_EQ(Info.st_mode & 07777, 0640u);
    EXPECT_NE(ReadBytes(C.Path), PlantedBytes);
  }
}

// A FIFO of another user in a sticky folder is not written into by a stream save (it could be
// there to catch the bytes), and is never opened: its reader sees no writer come and go.
TEST_F(OtherUsers, TheirFifoInAStickyFolderIsNotOpened) {
  const std::string Path = Sticky("extract.bin");
  ASSERT_EQ(::mkfifo(Path.c_str(), 0666), 0);
  ASSERT_EQ(::chown(Path.c_str(), OtherUserId(), OtherUserId()), 0);
  const int Reader = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  std::string Reason;
  EXPECT_FALSE(WriteTo(TWrite::Stream, Path, Reason));
  EXPECT_NE(Reason.find("belongs to another user"), std::string::npos) << Reason;
  pollfd Watch{Reader, POLLIN, 0};
  EXPECT_EQ(::poll(&Watch, 1, 0), 0) << "the FIFO was opened for writing";
  ::close(Reader);
}

// ----- Locks

// The name of the lock file a writer of Path makes, found by holding the lock of a store of that
// name in a folder of its own.
std::string LockNameFor(const std::string& Base) {
  TTempDir Scratch;
  TQuorel Store("");
  Store.SetAutoSave(false);
  EXPECT_TRUE(Store.LockFile(Scratch.File(Base))) << Store.LastError();
  std::string Name;
  for (const auto& Entry : fs::directory_iterator(Scratch.Path()))
    Name = Entry.path().filename().string();
  EXPECT_FALSE(Name.empty()) << "no lock file beside the store";
  return Name;
}

// Holds a lock of the kind Kind on the open file Fd; 0 when it is held.
int HoldLock(int Fd, const std::string& Kind) {
  if (Fd < 0) return 10;
  if (Kind == "flock") return ::flock(Fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 11;
  struct flock Range {};
  Range.l_type = F_RDLCK;
  Range.l_whence = SEEK_SET;
  if (Kind == "fcntl") return ::fcntl(Fd, F_SETLK, &Range) == 0 ? 0 : 12;
  return ::fcntl(Fd, F_OFD_SETLK, &Range) == 0 ? 0 : 13;
}

struct TAttack {
  const char* Name;
  bool InSticky;      // the store is in the sticky folder, else in the caller's 0755 folder
  bool FileExists;    // the store exists (0644: the other user may read it)
  const char* Target; // what the other user opens: "store", "folder" or "lockfile"
  const char* Kind;   // "flock", "fcntl" or "ofd"
};

// Whatever lock another user who may only read the store (or only write the sticky folder) takes,
// the caller's save, Sync and LockFile go through at once: a lock that no writer can get within
// two seconds is a failure here.
TEST_F(OtherUsers, NoLockTheyCanTakeHoldsOffTheCallersSave) {
  const TAttack Attacks[] = {
      {"flock on the store", false, true, "store", "flock"},
      {"fcntl read lock on the store", false, true, "store", "fcntl"},
      {"OFD read lock on the store", false, true, "store", "ofd"},
      {"flock on the store's folder", false, true, "folder", "flock"},
      {"flock on the folder of a new store", false, false, "folder", "flock"},
      {"flock on the sticky folder of a new store", true, false, "folder", "flock"},
      {"flock on the store in a sticky folder", true, true, "store", "flock"},
      {"a lock file made first and held", true, true, "lockfile", "flock"},
      {"a lock file made first for a new store", true, false, "lockfile", "flock"},
      {"a FIFO under the lock file's name", true, true, "lockfifo", "flock"},
  };
  const std::string LockName = LockNameFor("s.quorel");
  for (const TAttack& A : Attacks) {
    SCOPED_TRACE(A.Name);
    const std::string Folder = A.InSticky ? Sticky() : Home();
    const std::string File = Folder + "/s.quorel";
    const std::string Target = A.Target;
    const bool OnLockFile = Target == "lockfile" || Target == "lockfifo";
    if (OnLockFile && LockName.empty()) {
      ADD_FAILURE() << "no lock file name to plant";
      continue;
    }
    const std::string Lock = Folder + "/" + LockName;
    if (A.FileExists) {
      {
        TQuorel Seed(File);
        Seed.Section("Old").WriteString("k", "kept");
      }
      ASSERT_EQ(::chmod(File.c_str(), 0644), 0);
    }
    TOtherUserProcess Other(OtherUserId(), [&] {
      if (Target == "store") return HoldLock(::open(File.c_str(), O_RDONLY), A.Kind);
      if (Target == "folder") return HoldLock(::open(Folder.c_str(), O_RDONLY), A.Kind);
      if (Target == "lockfifo") return ::mkfifo(Lock.c_str(), 0666) == 0 ? 0 : 14;
      return HoldLock(::open(Lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666), A.Kind);
    });
    ASSERT_TRUE(Other.Ready()) << "the other user's part failed with " << Other.Status();

    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.SetLockTimeout(2s);
    Store.LoadFromFile(File);
    Store.Section("New").WriteString("k", "saved");
    EXPECT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    Store.Section("New").WriteString("k2", "synced");
    EXPECT_TRUE(Store.Sync()) << Store.LastError();
    EXPECT_TRUE(Store.LockFile(File)) << Store.LastError();
    Store.UnlockFile();

    TQuorel Check("");
    Check.SetAutoSave(false);
    EXPECT_TRUE(Check.LoadFromFile(File)) << Check.LastError();
    EXPECT_EQ(Check.Section("New").ReadString("k2"), "synced");
    EXPECT_EQ(Check.Section("Old").ReadString("k"), A.FileExists ? "kept" : "");
    if (OnLockFile) {
      struct stat Info {};
      EXPECT_EQ(::lstat(Lock.c_str(), &Info), 0) << "the planted lock file was removed";
      EXPECT_EQ(Info.st_uid, OtherUserId());
    }
    fs::remove(File);
    if (OnLockFile) fs::remove(Lock);
  }
}

// A lock file made by another user who may write the store (here its owner) is a writer's lock
// like any: the caller waits for it, and fails once the wait is over, leaving the file as it was.
TEST_F(OtherUsers, ALockOfAnotherWriterOfTheStoreIsWaitedFor) {
  const std::string Folder = (Root.Path() / "shared").string();
  fs::create_directory(Folder);
  ASSERT_EQ(::chmod(Folder.c_str(), 0777), 0);
  const std::string File = Folder + "/s.quorel";
  {
    TQuorel Seed(File);
    Seed.Section("Theirs").WriteString("k", "v");
  }
  ASSERT_EQ(::chown(File.c_str(), OtherUserId(), OtherUserId()), 0);
  ASSERT_EQ(::chmod(File.c_str(), 0666), 0);
  const std::string Before = ReadBytes(File);
  TOtherUserProcess Other(OtherUserId(), [&] {
    // Kept for the child's life: the lock goes with the store.
    auto* Holder = new TQuorel("");
    Holder->SetAutoSave(false);
    return Holder->LockFile(File) ? 0 : 30;
  });
  ASSERT_TRUE(Other.Ready()) << "the other writer could not lock: " << Other.Status();
  TQuorel Store("");
  Store.SetAutoSave(false);
  Store.SetLockTimeout(300ms);
  Store.Section("Mine").WriteString("k", "v");
  EXPECT_FALSE(Store.SaveToFile(File));
  EXPECT_NE(Store.LastError().find("being saved by another process"), std::string::npos)
      << Store.LastError();
  EXPECT_EQ(ReadBytes(File), Before);
}

// ----- Swaps and floods

// Another process exchanges the store and a FIFO by name over and over. No load or save may hang
// on the FIFO (a child that takes longer than the guard is killed), and none opens it for writing.
TEST_F(OtherUsers, AFifoSwappedInForTheStoreNeverHangsOrIsWrittenTo) {
  const std::string File = Home("s.quorel"), Fifo = Home("fifo");
  {
    TQuorel Seed(File);
    Seed.Section("S").WriteString("k", "v");
  }
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0666), 0);
  const int Reader = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  std::fflush(nullptr);
  const pid_t Swapper = ::fork();
  ASSERT_GE(Swapper, 0);
  if (Swapper == 0)
    for (;;) ::renameat2(AT_FDCWD, File.c_str(), AT_FDCWD, Fifo.c_str(), RENAME_EXCHANGE);
  const int Status = InChild([&] {
    ::alarm(30); // the hang guard
    for (int I = 0; I < 300; ++I) {
      TQuorel Store("");
      Store.SetAutoSave(false);
      Store.LoadFromFile(File);
      Store.Section("S").WriteString("k" + std::to_string(I), "v");
      if (I % 2) {
        Store.Sync();
      } else {
        Store.SaveToFile(File);
      }
    }
    return 0;
  });
  ::kill(Swapper, SIGKILL);
  ::waitpid(Swapper, nullptr, 0);
  EXPECT_EQ(Status, 0) << (Status == 128 + SIGALRM ? "a load or save hung on the FIFO" : "");
  pollfd Watch{Reader, POLLIN, 0};
  EXPECT_EQ(::poll(&Watch, 1, 0), 0) << "a save opened the FIFO for writing";
  ::close(Reader);
}

// What the names of a save's temporary files of File start with, seen by a save in a child that
// cannot make unnamed files.
std::string TemporaryPrefixFor(const std::string& File) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) return "";
  const int Status = InChild([&] {
    const int Notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (Notify < 0 ||
        ::inotify_add_watch(Notify, fs::path(File).parent_path().c_str(), IN_CREATE) < 0 ||
        !WithoutUnnamedFiles())
      return 1;
    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("k", "v");
    if (!Store.SaveToFile(File)) return 2;
    alignas(inotify_event) char Events[4096];
    const ssize_t N = ::read(Notify, Events, sizeof Events);
    for (ssize_t At = 0; At < N;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Events + At);
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
      const std::string Name = Event->len ? Event->name : "";
      if (Name.ends_with(".tmp") && Name.size() > 14) {
        const std::string Prefix = Name.substr(0, Name.size() - 14);
        return ::write(Pipe[1], Prefix.data(), Prefix.size()) == static_cast<ssize_t>(Prefix.size())
                   ? 0
                   : 3;
      }
    }
    return 4;
  });
  ::close(Pipe[1]);
  char Buffer[512];
  const ssize_t N = Status == 0 ? ::read(Pipe[0], Buffer, sizeof Buffer) : -1;
  ::close(Pipe[0]);
  fs::remove(File);
  return N > 0 ? std::string(Buffer, static_cast<std::size_t>(N)) : "";
}

// Another user fills a sticky folder with 200,000 FIFOs named like leftovers of killed saves of
// the caller's store. A save opens none of them (each open of a FIFO shows as an open event on
// the folder) and removes none, nor their regular files of such names; only the caller's own
// regular files are the sweep's to open.
TEST_F(OtherUsers, PlantedLeftoversAreNeitherOpenedNorRemoved) {
  constexpr int Planted = 200000;
  // Leftovers are named like the temporary file a save makes where it cannot make an unnamed
  // one: a prefix, ten of [0-9a-z], then ".tmp". These use digits only, which a save's own
  // random part almost never is.
  const std::string Prefix = TemporaryPrefixFor(Home("x.quorel"));
  ASSERT_FALSE(Prefix.empty());
  auto PlantedName = [&](int I) {
    char Digits[11];
    std::snprintf(Digits, sizeof Digits, "%010d", I);
    return Prefix + Digits + ".tmp";
  };
  TOtherUserProcess Other(OtherUserId(), [&] {
    for (int I = 0; I < Planted; ++I)
      if (::mkfifo(Sticky(PlantedName(I)).c_str(), 0666) != 0) return 20;
    // And a few regular files of theirs: not the caller's to remove either.
    for (int I = Planted; I < Planted + 3; ++I) {
      const int Fd = ::open(Sticky(PlantedName(I)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (Fd < 0) return 21;
      ::close(Fd);
    }
    return 0;
  });
  ASSERT_TRUE(Other.Ready()) << "planting failed with " << Other.Status();

  const int Notify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(Notify, 0);
  ASSERT_GE(::inotify_add_watch(Notify, Sticky().c_str(), IN_OPEN), 0);
  for (int Save = 0; Save < 3; ++Save) {
    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.Section("S").WriteInteger("save", Save);
    ASSERT_TRUE(Store.SaveToFile(Sticky("x.quorel"))) << Store.LastError();
  }
  long Opened = 0;
  bool Overflow = false;
  alignas(inotify_event) char Events[65536];
  for (ssize_t N; (N = ::read(Notify, Events, sizeof Events)) > 0;)
    for (ssize_t At = 0; At < N;) {
      const auto* Event = reinterpret_cast<const inotify_event*>(Events + At);
      At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
      Overflow |= (Event->mask & IN_Q_OVERFLOW) != 0;
      const std::string_view Name = Event->len ? Event->name : "";
      if (Name.starts_with(Prefix) && Name.ends_with(".tmp") &&
          Name.substr(Prefix.size(), 10).find_first_not_of("0123456789") == std::string::npos)
        ++Opened;
    }
  ::close(Notify);
  EXPECT_FALSE(Overflow) << "more opens in the folder than the kernel could report";
  EXPECT_EQ(Opened, 0) << "planted FIFOs opened by three saves";
  long Fifos = 0, Files = 0;
  for (const auto& Entry : fs::directory_iterator(Sticky()))
    if (Entry.path().filename().string().starts_with(Prefix)) {
      Fifos += Entry.is_fifo();
      Files += Entry.is_regular_file();
    }
  EXPECT_EQ(Fifos, Planted);
  EXPECT_EQ(Files, 3);
}

} // namespace
} // namespace quorel::test
