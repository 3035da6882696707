// Processors, heap blocks and 8-bit encodings (Windows, with the system's code pages).
#include "Runtime.h"
#include "Windows.h"

#include "../Quorel.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <string_view>
#include <thread>

namespace quorel::platform {

unsigned UsableProcessors() {
  DWORD_PTR Process = 0, System = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &Process, &System) && Process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(Process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t UsableSize(void* Block) {
  return ::_msize(Block);
}

void* AlignedAllocate(std::size_t Alignment, std::size_t Size) {
  return ::_aligned_malloc(Size, Alignment);
}

void AlignedFree(void* Block) {
  ::_aligned_free(Block);
}

namespace {

// The code page of an encoding's name, 0 for one Windows does not convert.
UINT CodePageOf(std::string Name) {
  for (char& C : Name) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  struct TName {
    std::string_view Name;
    UINT CodePage;
  };
  static constexpr TName Names[] = {
      {"us-ascii", 20127},  {"ascii", 20127},       {"latin1", 28591},
      {"latin2", 28592},    {"latin9", 28605},      {"koi8-r", 20866},
      {"koi8-u", 21866},    {"shift_jis", 932},     {"shift-jis", 932},
      {"sjis", 932},        {"windows-31j", 932},   {"euc-jp", 20932},
      {"gb2312", 936},      {"gbk", 936},           {"gb18030", 54936},
      {"big5", 950},        {"euc-kr", 949},        {"ks_c_5601-1987", 949},
      {"macintosh", 10000}, {"x-mac-roman", 10000},
  };
  for (const TName& Known : Names)
    if (Name == Known.Name) return Known.CodePage;
  // "iso-8859-N" in its spellings, and the numbered pages: "windows-1252", "cp1252", "ibm850".
  auto Number = [&](std::string_view Prefix) -> UINT {
    if (!Name.starts_with(Prefix) || Name.size() == Prefix.size() ||
        Name.size() > Prefix.size() + 5)
      return 0;
    UINT Value = 0;
    for (const char C : std::string_view(Name).substr(Prefix.size())) {
      if (C < '0' || C > '9') return 0;
      Value = Value * 10 + static_cast<UINT>(C - '0');
    }
    return Value;
  };
  for (const std::string_view Iso : {"iso-8859-", "iso8859-", "iso_8859-", "iso8859_", "iso-8859_"})
    if (const UINT Part = Number(Iso); Part >= 1 && Part <= 16) return 28590 + Part;
  for (const std::string_view Prefix : {"windows-", "cp", "ibm", "x-cp", "ms"})
    if (const UINT Page = Number(Prefix); Page != 0) return Page;
  return 0;
}

int Widen(UINT CodePage, const std::uint8_t* Bytes, std::size_t Count, wchar_t* Out, int Room) {
  return ::MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(Bytes),
                               static_cast<int>(Count), Out, Room);
}

} // namespace

TConversion ConvertToUtf8(const std::string& Name, std::span<const std::uint8_t> Bytes,
                          std::string& Out, std::size_t& BadAt) {
  const UINT CodePage = CodePageOf(Name);
  CPINFO Info;
  if (CodePage == 0 || !::IsValidCodePage(CodePage) || !::GetCPInfo(CodePage, &Info))
    return TConversion::Unknown;
  if (Bytes.empty()) return TConversion::Done;
  if (Bytes.size() > 0x3FFFFFFF) throw std::bad_alloc();
  const int Length = Widen(CodePage, Bytes.data(), Bytes.size(), nullptr, 0);
  if (Length <= 0) {
    // The system does not say where: found character by character.
    BadAt = 0;
    while (BadAt < Bytes.size()) {
      const std::size_t Size =
          Info.MaxCharSize > 1 && ::IsDBCSLeadByteEx(CodePage, Bytes[BadAt]) ? 2 : 1;
      if (BadAt + Size > Bytes.size() ||
          Widen(CodePage, Bytes.data() + BadAt, Size, nullptr, 0) <= 0)
        break;
      BadAt += Size;
    }
    return TConversion::Invalid;
  }
  std::wstring Wide(static_cast<std::size_t>(Length), L'\0');
  Widen(CodePage, Bytes.data(), Bytes.size(), Wide.data(), Length);
  // Windows gives the bytes the Windows code pages leave undefined (0x81 in windows-1252, say)
  // the C1 control of their value; they are not in the encoding, as iconv says elsewhere.
  if (Info.MaxCharSize == 1 && (CodePage == 874 || (CodePage >= 1250 && CodePage <= 1258)))
    for (std::size_t I = 0; I < Wide.size(); ++I)
      if (Wide[I] >= 0x80 && Wide[I] <= 0x9F) {
        BadAt = I;
        return TConversion::Invalid;
      }
  Out += windows::Utf8(Wide);
  return TConversion::Done;
}

} // namespace quorel::platform

namespace quorel {

std::vector<std::string> ProgramArguments(int Argc, char** Argv) {
  int Count = 0;
  wchar_t** Words = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
  if (!Words) return std::vector<std::string>(Argv, Argv + Argc);
  std::vector<std::string> Out;
  Out.reserve(static_cast<std::size_t>(Count));
  for (int I = 0; I < Count; ++I) Out.push_back(platform::windows::Utf8(Words[I]));
  ::LocalFree(Words);
  return Out;
}

namespace {

UINT ConsoleOutputPage = 0;

void RestoreConsole() {
  if (ConsoleOutputPage != 0) ::SetConsoleOutputCP(ConsoleOutputPage);
}

} // namespace

void UseBinaryStandardStreams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // The console shows bytes in its output code page: UTF-8 while this program runs, and the
  // one it had again afterwards, for the programs that share it.
  DWORD Mode = 0;
  if (ConsoleOutputPage == 0 && (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &Mode) ||
                                 ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &Mode))) {
    ConsoleOutputPage = ::GetConsoleOutputCP();
    if (ConsoleOutputPage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
      std::atexit(RestoreConsole);
    else
      ConsoleOutputPage = 0;
  }
}

} // namespace quorel
