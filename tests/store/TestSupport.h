// Helpers shared by the store tests: temporary folders, file bytes, UTF-16 decoding, and running
// independent tools (python3, xmllint) on files the store wrote.
#pragma once

#include <quorel/Quorel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <cstddef>
#include <fcntl.h>
#if !defined(_WIN32)
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#endif

namespace quorel::test {

namespace fs = std::filesystem;

// Whether Name is the file beside a store that Windows keeps its writers' lock in (POSIX locks
// the store's folder and leaves nothing).
inline bool IsWritersLock(const std::string& Name) {
#if defined(_WIN32)
  return Name.starts_with(".") && Name.ends_with("-lock");
#else
  (void)Name;
  return false;
#endif
}

// A fresh folder under the system's temporary folder, removed with everything in it afterwards.
class TTempDir {
public:
  TTempDir() {
    static std::atomic<unsigned> Counter{0};
    std::random_device Random;
    const std::string Name = "quorel-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(Counter++) + "-" + std::to_string(Random());
    FPath = fs::temp_directory_path() / Name;
    fs::create_directories(FPath);
  }
  ~TTempDir() {
    std::error_code Ignored;
    // A test may leave a folder read-only; give the owner its rights back so that removal works.
    for (auto It = fs::recursive_directory_iterator(FPath, Ignored);
         It != fs::recursive_directory_iterator(); It.increment(Ignored)) {
      if (It->is_directory(Ignored) && !It->is_symlink(Ignored))
        fs::permissions(It->path(), fs::perms::owner_all, fs::perm_options::add, Ignored);
    }
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, Ignored);
    fs::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const fs::path& Path() const { return FPath; }
  // The full name of a file in this folder, as the store's API takes it.
  std::string File(std::string_view Name) const { return (FPath / Name).string(); }

private:
  fs::path FPath;
};

// Base of fixtures that want a temporary folder per test.
class TTempDirTest : public ::testing::Test {
protected:
  TTempDir Dir;
};

inline std::string ReadBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path.string());
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& Path, std::string_view Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out) throw std::runtime_error("cannot write " + Path.string());
}

inline std::string FixturePath(std::string_view Name) {
  return (fs::path(QUOREL_FIXTURES) / Name).string();
}

inline std::string Fixture(std::string_view Name) {
  return ReadBytes(FixturePath(Name));
}

// The whole content of a store in order: "[section]" for each section, then "key=value" for each of
// its keys. Compared as a whole, it shows order, duplicates and leftovers at once.
inline std::vector<std::string> Entries(TQuorel& Store) {
  std::vector<std::string> Out;
  for (int I = 0; I < Store.SectionCount(); ++I) {
    TQuorelSection& Section = Store.Sections(I);
    Out.push_back("[" + Section.Name() + "]");
    for (int J = 0; J < Section.KeyCount(); ++J)
      Out.push_back(Section.Keys(J).Name() + "=" + Section.Keys(J).AsString());
  }
  return Out;
}

using TEntries = std::vector<std::string>;

inline void Fill(TMemoryStream& Stream, std::string_view Bytes) {
  Stream.Clear();
  Stream.Write(Bytes.data(), Bytes.size());
  Stream.SetPosition(0);
}

// What SaveToStream writes into a memory stream, as bytes.
inline std::string SavedBytes(TQuorel& Store) {
  TMemoryStream Stream;
  Store.SaveToStream(Stream);
  return std::string(Stream.View());
}

// Loads Bytes as a stream; returns what LoadFromStream returned.
inline bool LoadBytes(TQuorel& Store, std::string_view Bytes) {
  TMemoryStream Stream;
  Fill(Stream, Bytes);
  return Store.LoadFromStream(Stream);
}

// Decodes UTF-16 little-endian (no byte-order mark expected) into UTF-8, surrogate pairs included.
inline std::string Utf16LeToUtf8(std::string_view Bytes) {
  if (Bytes.size() % 2 != 0) throw std::runtime_error("odd UTF-16 length");
  std::string Out;
  auto Unit = [&](std::size_t I) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(Bytes[I])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(Bytes[I + 1])) << 8;
  };
  for (std::size_t I = 0; I < Bytes.size(); I += 2) {
    std::uint32_t C = Unit(I);
    if (C >= 0xD800 && C < 0xDC00) {
      if (I + 2 >= Bytes.size()) throw std::runtime_error("lone high surrogate");
      const std::uint32_t Low = Unit(I + 2);
      if (Low < 0xDC00 || Low >= 0xE000) throw std::runtime_error("bad surrogate pair");
      C = 0x10000 + ((C - 0xD800) << 10) + (Low - 0xDC00);
      I += 2;
    } else if (C >= 0xDC00 && C < 0xE000) {
      throw std::runtime_error("lone low surrogate");
    }
    if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char>(0xE0 | (C >> 12));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (C >> 18));
      Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

inline constexpr std::string_view Utf16LeBom = "\xFF\xFE";

// The text of a saved plain document: checks the byte-order mark and decodes the rest.
inline std::string DocumentText(std::string_view Bytes) {
  EXPECT_EQ(Bytes.substr(0, 2), Utf16LeBom) << "no UTF-16 LE byte-order mark";
  if (Bytes.substr(0, 2) != Utf16LeBom) return {};
  return Utf16LeToUtf8(Bytes.substr(2));
}

// A little-endian 32-bit signed integer at Offset.
inline std::int32_t Int32At(std::string_view Bytes, std::size_t Offset) {
  std::uint32_t V = 0;
  for (int I = 3; I >= 0; --I)
    V = V << 8 | static_cast<unsigned char>(Bytes.at(Offset + static_cast<std::size_t>(I)));
  return static_cast<std::int32_t>(V);
}

inline std::string Int32Bytes(std::int32_t Value) {
  const auto V = static_cast<std::uint32_t>(Value);
  std::string Out(4, '\0');
  for (int I = 0; I < 4; ++I) Out[static_cast<std::size_t>(I)] = static_cast<char>(V >> (8 * I));
  return Out;
}

// Quotes a word for the shell.
inline std::string ShellQuote(std::string_view S) {
  std::string Out = "'";
  for (char C : S) {
    if (C == '\'')
      Out += "'\\''";
    else
      Out += C;
  }
  return Out + "'";
}

#if defined(_WIN32)
// The independent tools (python3, xmllint) belong to the machine that builds; the tests that
// need them are skipped on Windows.
inline int RunShell(const std::string&, std::string* Output = nullptr) {
  if (Output) Output->clear();
  return -1;
}
inline bool HaveTool(const std::string&) {
  return false;
}
// Windows has no fork: the body runs in this process, a writer of the file like another.
template <class TBody> int InChild(TBody Body) {
  return Body();
}
#else // what follows is POSIX's alone; Windows tests skip what needs it

// Runs a shell command; returns its exit status (-1 when it did not run) and fills Output with
// what it wrote on stdout and stderr.
inline int RunShell(const std::string& Command, std::string* Output = nullptr) {
  std::FILE* Pipe = ::popen((Command + " 2>&1").c_str(), "r");
  if (!Pipe) return -1;
  std::string Text;
  char Buffer[4096];
  std::size_t N;
  while ((N = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0) Text.append(Buffer, N);
  const int Status = ::pclose(Pipe);
  if (Output) *Output = Text;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

inline bool HaveTool(const std::string& Name) {
  return RunShell("command -v " + Name + " >/dev/null") == 0;
}

// Makes this process see a file system without unnamed temporary files: every open with
// O_TMPFILE fails with EOPNOTSUPP, as it does where the file system lacks them. Lasts for the
// process's life, so call it in a child only. False when it could not be set up.
inline bool WithoutUnnamedFiles() {
#if defined(__x86_64__) && defined(O_TMPFILE)
  constexpr std::uint32_t TmpFileBit = O_TMPFILE & ~O_DIRECTORY;
  sock_filter Filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])), // low half of flags
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, TmpFileBit),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TmpFileBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog Program{static_cast<unsigned short>(sizeof Filter / sizeof Filter[0]), Filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &Program) == 0;
#else
  return false;
#endif
}

// A user and group id no account and no other test process uses, for acting as another user;
// fixed when the test program starts, so that its children agree on it.
inline const uid_t OtherUserIdValue = static_cast<uid_t>(61000 + ::getpid() % 3000);
inline uid_t OtherUserId() {
  return OtherUserIdValue;
}

// Turns this process into the other user, for good; call it in a child only.
inline bool BecomeOtherUser() {
  const uid_t Id = OtherUserId();
  return ::setgroups(0, nullptr) == 0 && ::setgid(Id) == 0 && ::setuid(Id) == 0;
}

// Runs Body in a child process and returns its exit status, or 128 + the signal that ended it.
template <class TBody> int InChild(TBody Body) {
  std::fflush(nullptr);
  const pid_t Child = ::fork();
  if (Child < 0) return -1;
  if (Child == 0) ::_exit(Body());
  int Status = 0;
  if (::waitpid(Child, &Status, 0) != Child) return -1;
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

#endif

// The two ways a save makes its temporary file: unnamed where the file system can, and the named
// fallback everywhere else.
struct TTemporaryKind {
  const char* Name;
  bool Named;
};
inline constexpr TTemporaryKind TemporaryKinds[] = {{"unnamed temporary", false},
                                                    {"named temporary", true}};

} // namespace quorel::test
