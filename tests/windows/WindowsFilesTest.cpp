// The store's files on Windows: names no code page holds, paths past 260 characters, the
// read-only attribute, attributes kept across a save, and files another program holds open.
#include "WindowsSupport.h"

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::windows_test {
namespace {

using namespace std::chrono_literals;

// The value of a key as the file holds it, loaded afresh.
std::string ValueIn(const std::string& File, const std::string& Section, const std::string& Key) {
  TQuorel Store("");
  Store.SetAutoSave(false);
  EXPECT_TRUE(Store.LoadFromFile(File)) << Store.LastError();
  return Store.Section(Section).ReadString(Key);
}

// Saves a store with one value to File, then loads it, syncs a change and loads again.
void RoundTrip(const std::string& File, const std::string& Section) {
  {
    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.Section(Section).WriteString("K", "1");
    ASSERT_TRUE(Store.SaveToFile(File)) << Store.LastError();
  }
  TQuorel Store(File);
  Store.SetAutoSave(false);
  EXPECT_EQ(Store.Section(Section).ReadString("K"), "1") << Store.LastError();
  Store.Section(Section).WriteString("K", "2");
  ASSERT_TRUE(Store.Sync()) << Store.LastError();
  ASSERT_TRUE(Store.LockFile("")) << Store.LastError();
  Store.Section(Section).WriteString("L", "3");
  ASSERT_TRUE(Store.SaveToFile("")) << Store.LastError();
  Store.UnlockFile();
  EXPECT_EQ(ValueIn(File, Section, "K"), "2");
  EXPECT_EQ(ValueIn(File, Section, "L"), "3");
}

// Names that no single code page holds: each reaches the system whole, in UTF-16, and names the
// file in the folder exactly.
TEST(WindowsNames, OutsideAnyCodePage) {
  const std::string Names[] = {
      "\xE5\x90\x8D\xE5\x89\x8D-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.quorel", // CJK and Cyrillic
      "emoji-\xF0\x9F\x98\x80-\xCE\xB1\xCE\xB2.quorel",                   // beyond the BMP, Greek
      "\xEA\x99\xAE \xC3\xBC\xC3\xB1\xC3\xAF \xD7\xA9.xml",               // spaces, Hebrew
  };
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    TFolder Folder;
    RoundTrip(Folder.File(Name), Name);
    EXPECT_EQ(Folder.Names(), std::set<std::string>{Name});
  }
}

// A path past MAX_PATH works for every file operation of a store, without "\\?\" from the caller.
TEST(WindowsNames, PathBeyond260Characters) {
  TFolder Folder;
  std::string Deep = Folder.Path();
  for (int I = 0; I < 3; ++I) {
    Deep += "\\" + std::string(100, static_cast<char>('a' + I));
    ASSERT_TRUE(::CreateDirectoryW(Long(Deep).c_str(), nullptr)) << ::GetLastError();
  }
  const std::string File = Deep + "\\settings.quorel";
  ASSERT_GT(File.size(), 300u);
  RoundTrip(File, "Deep");
  EXPECT_NE(Bytes(File), "");
  EXPECT_EQ(NamesIn(Deep), std::set<std::string>{"settings.quorel"});
}

// The read-only attribute is respected as the owner's read-only mode is on Linux: every kind of
// save refuses the file, saying so, and leaves it as it was.
TEST(WindowsAttributes, ReadOnlyFileIsNotReplaced) {
  TFolder Folder;
  const std::string File = Folder.File("locked.quorel");
  {
    TQuorel Seed(File);
    Seed.Section("S").WriteString("K", "old");
  }
  ASSERT_TRUE(::SetFileAttributesW(Long(File).c_str(), FILE_ATTRIBUTE_READONLY));
  const std::string Before = Bytes(File);
  using TSave = bool (*)(TQuorel&);
  for (const TSave Save :
       {+[](TQuorel& S) { return S.SaveToFile(""); }, +[](TQuorel& S) { return S.Sync(); }}) {
    TQuorel Store(File);
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("K", "new");
    EXPECT_FALSE(Save(Store));
    EXPECT_NE(Store.LastError().find("read-only"), std::string::npos) << Store.LastError();
    EXPECT_TRUE(Store.LastError().starts_with(File + ": ")) << Store.LastError();
    EXPECT_EQ(Bytes(File), Before);
    EXPECT_EQ(Folder.Names(), std::set<std::string>{"locked.quorel"});
  }
  EXPECT_NE(Attributes(File) & FILE_ATTRIBUTE_READONLY, 0u);
}

// Whether a creation time set on a file reads back (Wine's files on Linux have none to set).
bool KeepsCreationTimes(const TFolder& Folder) {
  const std::string File = Folder.File("probe");
  WriteBytes(File, "x");
  const HANDLE Handle =
      ::CreateFileW(Long(File).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  FILETIME Set{12345678, 30000000}, Got{};
  const bool Kept = ::SetFileTime(Handle, &Set, nullptr, nullptr) &&
                    ::GetFileTime(Handle, &Got, nullptr, nullptr) &&
                    Got.dwLowDateTime == Set.dwLowDateTime &&
                    Got.dwHighDateTime == Set.dwHighDateTime;
  ::CloseHandle(Handle);
  ::DeleteFileW(Long(File).c_str());
  return Kept;
}

// A save keeps what the file's owner set on it (here: hidden, archive) and its creation time,
// as ReplaceFileW would; a new file gets none of the temporary file's hidden attribute.
TEST(WindowsAttributes, SaveKeepsAttributesAndCreationTime) {
  TFolder Folder;
  const std::string File = Folder.File("kept.quorel");
  {
    TQuorel Store(File);
    Store.Section("S").WriteString("K", "1");
  }
  EXPECT_EQ(Attributes(File) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY), 0u);
  ASSERT_TRUE(
      ::SetFileAttributesW(Long(File).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  WIN32_FILE_ATTRIBUTE_DATA Before{};
  ASSERT_TRUE(::GetFileAttributesExW(Long(File).c_str(), GetFileExInfoStandard, &Before));
  std::this_thread::sleep_for(50ms);
  {
    TQuorel Store(File);
    Store.Section("S").WriteString("K", "2");
    ASSERT_TRUE(Store.SaveToFile("")) << Store.LastError();
  }
  EXPECT_EQ(ValueIn(File, "S", "K"), "2");
  WIN32_FILE_ATTRIBUTE_DATA After{};
  ASSERT_TRUE(::GetFileAttributesExW(Long(File).c_str(), GetFileExInfoStandard, &After));
  EXPECT_NE(After.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN, 0u);
  if (!KeepsCreationTimes(Folder)) GTEST_SKIP() << "this file system does not keep creation times";
  EXPECT_EQ(After.ftCreationTime.dwLowDateTime, Before.ftCreationTime.dwLowDateTime);
  EXPECT_EQ(After.ftCreationTime.dwHighDateTime, Before.ftCreationTime.dwHighDateTime);
}

// The SID of the user this process runs as, in the token's own buffer.
std::vector<std::uint8_t> CurrentUser() {
  HANDLE Token = nullptr;
  std::vector<std::uint8_t> Buffer(256);
  DWORD Size = 0;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &Token)) return {};
  const bool Got = ::GetTokenInformation(Token, TokenUser, Buffer.data(),
                                         static_cast<DWORD>(Buffer.size()), &Size);
  ::CloseHandle(Token);
  return Got ? Buffer : std::vector<std::uint8_t>();
}

// The access entries of a file's DACL as (allowed, SID) pairs in order; empty when it cannot be
// read.
std::vector<std::pair<bool, std::string>> AccessOf(const std::string& File) {
  PACL Dacl = nullptr;
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  std::vector<std::pair<bool, std::string>> Out;
  if (::GetNamedSecurityInfoW(Long(File).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &Dacl, nullptr, &Descriptor) != ERROR_SUCCESS)
    return Out;
  for (DWORD I = 0; Dacl && I < Dacl->AceCount; ++I) {
    void* Ace = nullptr;
    if (!::GetAce(Dacl, I, &Ace)) continue;
    const auto* Header = static_cast<ACE_HEADER*>(Ace);
    // Allowed and denied entries share their layout up to the SID.
    auto* Entry = static_cast<ACCESS_ALLOWED_ACE*>(Ace);
    LPWSTR Text = nullptr;
    if (::ConvertSidToStringSidW(&Entry->SidStart, &Text)) {
      Out.emplace_back(Header->AceType == ACCESS_ALLOWED_ACE_TYPE, Utf8Of(Text));
      ::LocalFree(Text);
    }
  }
  ::LocalFree(Descriptor);
  return Out;
}

// A file its owner opened to nobody else stays closed to everybody else across a save: the new
// file has the old one's access entries, not the folder's wider ones.
TEST(WindowsAttributes, SaveKeepsTheAccessRights) {
  TFolder Folder;
  const std::string File = Folder.File("private.quorel");
  {
    TQuorel Seed(File);
    Seed.Section("S").WriteString("K", "1");
  }
  std::vector<std::uint8_t> User = CurrentUser();
  ASSERT_FALSE(User.empty());
  const PSID Sid = reinterpret_cast<TOKEN_USER*>(User.data())->User.Sid;
  EXPLICIT_ACCESSW Owner = {};
  Owner.grfAccessPermissions = GENERIC_ALL;
  Owner.grfAccessMode = SET_ACCESS;
  Owner.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  Owner.Trustee.ptstrName = static_cast<LPWSTR>(Sid);
  PACL Only = nullptr;
  ASSERT_EQ(::SetEntriesInAclW(1, &Owner, nullptr, &Only), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring Name = Long(File);
  const DWORD Set = ::SetNamedSecurityInfoW(
      Name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, Only, nullptr);
  ::LocalFree(Only);
  const auto Before = AccessOf(File);
  if (Set != ERROR_SUCCESS || Before.size() != 1)
    GTEST_SKIP() << "this file system keeps no access rights of a file's own";
  {
    TQuorel Store(File);
    Store.Section("S").WriteString("K", "2");
    ASSERT_TRUE(Store.SaveToFile("")) << Store.LastError();
  }
  EXPECT_EQ(ValueIn(File, "S", "K"), "2");
  EXPECT_EQ(AccessOf(File), Before);
}

// Another program holds the file open and shares nothing, or only reading: a save fails at once
// with a message that says what to do, writes nothing and leaves no temporary file; a load
// fails the same way where reading is not shared. Once the program lets go, both work.
TEST(WindowsSharing, FileHeldOpenWithoutSharing) {
  for (const std::string Share : {"none", "read"}) {
    SCOPED_TRACE("sharing " + Share);
    TFolder Folder;
    const std::string File = Folder.File("held.quorel");
    {
      TQuorel Seed(File);
      Seed.Section("S").WriteString("K", "old");
    }
    const std::string Before = Bytes(File);
    auto Holder = std::make_unique<sharing::TProcess>(
        QUOREL_HOLD_OPEN, std::vector<std::string>{File, Share, "60"}, Folder.File("holder.out"));
    ASSERT_TRUE(Holder->AwaitLine("open"));

    TQuorel Reader("");
    Reader.SetAutoSave(false);
    if (Share == "none") {
      EXPECT_FALSE(Reader.LoadFromFile(File));
      EXPECT_NE(Reader.LastError().find("another program has the file open"), std::string::npos)
          << Reader.LastError();
    } else {
      EXPECT_TRUE(Reader.LoadFromFile(File)) << Reader.LastError();
    }

    TQuorel Store("");
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("K", "new");
    EXPECT_FALSE(Store.SaveToFile(File));
    EXPECT_NE(Store.LastError().find("another program has the file open"), std::string::npos)
        << Store.LastError();
    EXPECT_NE(Store.LastError().find("It was not replaced"), std::string::npos)
        << Store.LastError();
    std::set<std::string> Expected{"held.quorel", "holder.out"};
    EXPECT_EQ(Folder.Names(), Expected);

    Holder->Kill();
    EXPECT_EQ(Bytes(File), Before);
    EXPECT_TRUE(Store.SaveToFile(File)) << Store.LastError();
    EXPECT_EQ(ValueIn(File, "S", "K"), "new");
  }
}

} // namespace
} // namespace quorel::windows_test

namespace quorel::windows_test {
namespace {

// Writers killed at random moments of their saves: the file always loads whole, the next
// writer is never kept waiting by a dead one, and the next save removes the temporary files the
// killed ones left.
TEST(WindowsCrash, KilledWritersLeaveAWholeFileAndNothingBehind) {
  TFolder Folder;
  const std::string File = Folder.File("crash.quorel");
  {
    TQuorel Seed(File);
    Seed.Section("Base").WriteString("Kept", "yes");
  }
  std::mt19937 Random(std::random_device{}());
  for (int Round = 0; Round < 12; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    const std::string Prefix = "r" + std::to_string(Round) + "-";
    sharing::TProcess Writer(QUOREL_SYNC_WRITER, {"write", File, Prefix, "30"},
                             Folder.File("writer.out"));
    ASSERT_TRUE(Writer.AwaitLine(Prefix + "0"));
    std::this_thread::sleep_for(std::chrono::microseconds(Random() % 20000));
    Writer.Kill();
    TQuorel Store("");
    Store.SetAutoSave(false);
    ASSERT_TRUE(Store.LoadFromFile(File)) << Store.LastError();
    EXPECT_EQ(Store.Section("Base").ReadString("Kept"), "yes");
    EXPECT_NE(Store.Section("W").ReadString(Prefix + "0"), "");
  }
  TQuorel Last(File);
  Last.SetAutoSave(false);
  Last.SetLockTimeout(0ms);
  Last.Section("Base").WriteString("Last", "1");
  ASSERT_TRUE(Last.Sync()) << Last.LastError();
  EXPECT_EQ(Folder.Names(), (std::set<std::string>{"crash.quorel", "writer.out"}));
}

} // namespace
} // namespace quorel::windows_test
