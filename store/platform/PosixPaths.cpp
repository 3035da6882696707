// Following a path from descriptor to descriptor, links only as protected_symlinks allows
// (POSIX).
#include "Posix.h"

#include <vector>

namespace quorel::platform::posix {

namespace {

// The limit counts links over the whole walk, not per name: the 40th is still followed and the
// 41st fails with ELOOP, which also ends a link that points to itself.
constexpr int MaxLinks = 40;

#if defined(O_PATH) && !defined(QUOREL_PORTABLE_POSIX)
// A folder passed through, opened without needing the right to list it.
constexpr int PassFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int PassFlags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
// Here every folder on the way must be readable too, not merely searchable.
constexpr int PassFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// The names of Path from its last to its first, for a stack.
void PushNames(const std::string& Path, std::vector<std::string>& Stack) {
  std::size_t End = Path.size();
  while (End > 0) {
    // Runs of slashes give no names: "/a//b" pushes "b", then "a", so "a" is popped first.
    const std::size_t Slash = Path.rfind('/', End - 1);
    const std::size_t Begin = Slash == std::string::npos ? 0 : Slash + 1;
    if (End > Begin) Stack.push_back(Path.substr(Begin, End - Begin));
    if (Slash == std::string::npos) break;
    End = Slash;
  }
}

THandle OpenRoot(const char* Where, const std::string& FileName) {
  THandle Dir = Own(::open(Where, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder the caller may enter but not list refuses O_RDONLY; PassFlags asks for less where the
  // system offers such an open.
  if (!Dir.Valid()) Dir = Own(::open(Where, PassFlags & ~O_NOFOLLOW));
  if (!Dir.Valid()) Fail(FileName, std::string("cannot open the folder ") + Where + ": ", errno);
  return Dir;
}

std::string Join(const std::string& Folder, const std::string& Name) {
  // Leaves out the "." of a relative walk, so messages say "a/b" rather than "./a/b".
  if (Folder.empty() || Folder == ".") return Name;
  // Appended piece by piece: g++ 12 sees an overlap that is not there in "/" + ... (-Wrestrict).
  std::string Path;
  Path.reserve(Folder.size() + 1 + Name.size());
  Path += Folder;
  if (Folder != "/") Path += '/';
  Path += Name;
  return Path;
}

} // namespace

THandle OpenFolder(const TResolved& Resolved, const std::string& FileName) {
  // The walk's own handle may be an O_PATH one, which can be neither listed nor flushed; opening
  // "." through it gives a readable handle on that same folder, even if its path was renamed
  // since.
  THandle Folder = Own(::openat(Fd(Resolved.Folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Folder.Valid())
    Fail(FileName, "cannot save in the folder " + Resolved.FolderName + ": ", errno);
  return Folder;
}

bool SharedSticky(const struct stat& Folder) {
  // Both bits are needed: mode 1777 counts, 0777 and 1755 do not.
  return (Folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Walks the path one name at a time, with the next name on top of Stack. Dir, DirInfo and DirName
// describe the folder reached so far and must change together, since the link check relies on
// DirInfo. A missing last name is a normal result with Exists false; a missing earlier one throws
// TFolderMissing. A final link is followed too, so the result names the place it leads to.
TResolved Resolve(const std::string& FileName) {
  if (FileName.empty()) throw TFileError("no file name given");
  const bool Absolute = FileName.front() == '/';
  THandle Dir = OpenRoot(Absolute ? "/" : ".", FileName);
  std::string DirName = Absolute ? "/" : ".";
  struct stat DirInfo;
  if (::fstat(Fd(Dir), &DirInfo) != 0) Fail(FileName, "cannot examine a folder: ", errno);
  std::vector<std::string> Stack;
  PushNames(FileName, Stack);
  // A path that ends in a slash names a folder.
  if (FileName.back() == '/' || Stack.empty()) Stack.insert(Stack.begin(), ".");
  int Links = 0;
  while (!Stack.empty()) {
    std::string Name = std::move(Stack.back());
    Stack.pop_back();
    const bool Last = Stack.empty();
    // A last "." is kept, as the walk needs a final name to examine. ".." is never cut out of the
    // text but opened like any folder, so after a link it leads to the real parent.
    if (Name == "." && !Last) continue;
    struct stat Info;
    if (::fstatat(Fd(Dir), Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && Last) {
        TResolved Resolved{std::move(Dir), DirInfo, DirName, Name, false, {}};
        return Resolved;
      }
      if (errno == ENOENT)
        throw TFolderMissing(FileName + ": the folder " + Join(DirName, Name) + " does not exist");
      Fail(FileName, "cannot examine " + Join(DirName, Name) + ": ", errno);
    }
    if (S_ISLNK(Info.st_mode)) {
      if (SharedSticky(DirInfo) && Info.st_uid != ::geteuid() && Info.st_uid != DirInfo.st_uid)
        throw TLinkRefused(FileName + ": " + Join(DirName, Name) +
                           " is a symbolic link of another user (uid " +
                           std::to_string(Info.st_uid) +
                           ") in a folder anyone may write to; it was not followed (name the file "
                           "it points to instead, if it is meant)");
      if (++Links > MaxLinks) Fail(FileName, "cannot follow the symbolic links: ", ELOOP);
      // Some file systems, /proc among them, report size 0 for a link.
      std::string Target(static_cast<std::size_t>(Info.st_size > 0 ? Info.st_size : 4096), '\0');
      const ssize_t N = ::readlinkat(Fd(Dir), Name.c_str(), Target.data(), Target.size());
      if (N < 0)
        Fail(FileName, "cannot read the symbolic link " + Join(DirName, Name) + ": ", errno);
      Target.resize(static_cast<std::size_t>(N));
      if (Target.empty()) Fail(FileName, "cannot follow the symbolic link: ", ENOENT);
      // Names below this mark are what remains after the link. With "l/x" and l pointing to "d/",
      // the stack goes from [x] to [x, ., d]. The "." also ensures that a target of "/" alone adds
      // a name, so the loop still ends at a last one.
      const std::size_t Before = Stack.size();
      PushNames(Target, Stack);
      if (Target.back() == '/' || Stack.size() == Before)
        Stack.insert(Stack.begin() + static_cast<std::ptrdiff_t>(Before), ".");
      // A relative target continues from the folder holding the link, so Dir stays as it is.
      if (Target.front() == '/') {
        Dir = OpenRoot("/", FileName);
        DirName.assign(1, '/');
        if (::fstat(Fd(Dir), &DirInfo) != 0) Fail(FileName, "cannot examine a folder: ", errno);
      }
      continue;
    }
    if (Last) {
      if (S_ISDIR(Info.st_mode) && (Name == "." || Name == "..")) {
        // The path names a folder: what stands there is that folder.
        TResolved Resolved{std::move(Dir), DirInfo, DirName, Name, true, Info};
        return Resolved;
      }
      TResolved Resolved{std::move(Dir), DirInfo, DirName, Name, true, Info};
      return Resolved;
    }
    if (!S_ISDIR(Info.st_mode)) Fail(FileName, "cannot follow the path: ", ENOTDIR);
    // O_NOFOLLOW makes this fail if the name became a link after it was examined, instead of
    // passing the checks above by.
    THandle Next = Own(::openat(Fd(Dir), Name.c_str(), PassFlags));
    if (!Next.Valid())
      Fail(FileName, "cannot open the folder " + Join(DirName, Name) + ": ", errno);
    // Taken from the opened handle, not from Info, so that it describes the folder actually
    // entered.
    if (::fstat(Fd(Next), &DirInfo) != 0) Fail(FileName, "cannot examine a folder: ", errno);
    Dir = std::move(Next);
    DirName = Join(DirName, Name);
  }
  Fail(FileName, "cannot follow the path: ", ENOENT);
}

} // namespace quorel::platform::posix
