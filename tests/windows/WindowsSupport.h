// What the Windows tests share: a temporary folder named in UTF-8, wide names, and files read
// and listed through the wide calls, so that nothing of the store's own path handling is used to
// check it.
#pragma once

#include <quorel/Quorel.h>

#include "../helpers/WindowsProcesses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

namespace quorel::windows_test {

namespace fs = std::filesystem;
using sharing::WideOf;

inline std::string Utf8Of(const std::wstring& Text) {
  if (Text.empty()) return {};
  const int Length = ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string Out(static_cast<std::size_t>(Length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Out.data(), Length,
                        nullptr, nullptr);
  return Out;
}

// The "\\?\" form of a full path, for checks past 260 characters.
inline std::wstring Long(const std::string& Path) {
  std::wstring Wide = WideOf(Path);
  for (wchar_t& C : Wide)
    if (C == L'/') C = L'\\';
  return L"\\\\?\\" + Wide;
}

// The names in the folder Path (no "." or ".."), but the hidden lock files of stores kept there.
inline std::set<std::string> NamesIn(const std::string& Path) {
  std::set<std::string> Out;
  WIN32_FIND_DATAW Entry;
  const HANDLE Search = ::FindFirstFileW((Long(Path) + L"\\*").c_str(), &Entry);
  if (Search == INVALID_HANDLE_VALUE) return Out;
  do {
    const std::wstring Name = Entry.cFileName;
    if (Name != L"." && Name != L".." && !Name.ends_with(L"-lock")) Out.insert(Utf8Of(Name));
  } while (::FindNextFileW(Search, &Entry));
  ::FindClose(Search);
  return Out;
}

// Removes Path and everything in it, however long the names.
inline void RemoveAll(const std::wstring& Path) {
  WIN32_FIND_DATAW Entry;
  const HANDLE Search = ::FindFirstFileW((Path + L"\\*").c_str(), &Entry);
  if (Search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring Name = Entry.cFileName;
      if (Name == L"." || Name == L"..") continue;
      const std::wstring Child = Path + L"\\" + Name;
      ::SetFileAttributesW(Child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        RemoveAll(Child);
      else
        ::DeleteFileW(Child.c_str());
    } while (::FindNextFileW(Search, &Entry));
    ::FindClose(Search);
  }
  ::RemoveDirectoryW(Path.c_str());
}

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class TFolder {
public:
  TFolder() {
    std::random_device Random;
    FPath = Utf8Of(
        (fs::temp_directory_path() /
         ("quorel-win-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(Random())))
            .wstring());
    ::CreateDirectoryW(Long(FPath).c_str(), nullptr);
  }
  ~TFolder() { RemoveAll(Long(FPath)); }
  TFolder(const TFolder&) = delete;
  TFolder& operator=(const TFolder&) = delete;

  // The UTF-8 name of Name in this folder, as the store's API takes it.
  std::string File(const std::string& Name) const { return FPath + "\\" + Name; }
  const std::string& Path() const { return FPath; }
  std::set<std::string> Names() const { return NamesIn(FPath); }

private:
  std::string FPath;
};

// The bytes of a file, read through the wide calls; "" for none.
inline std::string Bytes(const std::string& Path) {
  const HANDLE File = ::CreateFileW(Long(Path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (File == INVALID_HANDLE_VALUE) return {};
  std::string Out;
  char Buffer[65536];
  DWORD Got = 0;
  while (::ReadFile(File, Buffer, sizeof Buffer, &Got, nullptr) && Got > 0) Out.append(Buffer, Got);
  ::CloseHandle(File);
  return Out;
}

inline void WriteBytes(const std::string& Path, const std::string& Bytes) {
  const HANDLE File =
      ::CreateFileW(Long(Path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE) << Path;
  DWORD Done = 0;
  ASSERT_TRUE(::WriteFile(File, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Done, nullptr));
  ::CloseHandle(File);
}

inline DWORD Attributes(const std::string& Path) {
  return ::GetFileAttributesW(Long(Path).c_str());
}

} // namespace quorel::windows_test
