// Hostile and damaged inputs, one table: each either fails cleanly with a message that says why or
// loads as exactly the store given. Every case runs in a child process of its own, so that a crash
// or a hang shows as that case's failure, with its memory capped (where the address space can be)
// at a small multiple of the input's size. POSIX forks the child; Windows starts this program
// again for the one case.
#include "../helpers/Portable.h"
#include "../helpers/Sanitizers.h"
#include "TestSupport.h"

#if defined(_WIN32)
#include "../helpers/WindowsProcesses.h"
#else
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <functional>
#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUOREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOREL_ASAN 1
#endif
#endif

#if defined(QUOREL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace quorel {
namespace {

using test::Entries;
using test::TEntries;

// ----- Building inputs

std::string Utf16Le(std::string_view Ascii) {
  std::string Out;
  Out.reserve(Ascii.size() * 2);
  for (char C : Ascii) {
    Out += C;
    Out += '\0';
  }
  return Out;
}

std::string Repeat(std::string_view Part, std::size_t Times) {
  std::string Out;
  Out.reserve(Part.size() * Times);
  for (std::size_t I = 0; I < Times; ++I) Out += Part;
  return Out;
}

std::string Xml(std::string_view Body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quorel><section name=\"S\">" +
         std::string(Body) + "</section></quorel>";
}

// A UTF-8 document with one key S/k holding Value as it stands (already escaped).
std::string OneKey(std::string_view Value) {
  return Xml("<key name=\"k\">" + std::string(Value) + "</key>");
}

// The store file of S/k = v, S/w = 640 in the store's own byte form.
std::string SampleFile(bool Compress) {
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.SetCompress(Compress);
  Store.Section("S").WriteString("k", "v");
  Store.Section("S").WriteString("w", "640");
  return test::SavedBytes(Store);
}
const TEntries SampleEntries = {"[S]", "k=v", "w=640"};

std::string Container(std::string_view Plain) {
  TMemoryStream Source;
  test::Fill(Source, Plain);
  TMemoryStream Dest;
  CompressStream(Source, Dest);
  return std::string(Dest.View());
}

// A container of the UTF-16 document Head, Count times Unit, Tail (all ASCII), deflated as it is
// made, so that the document itself is never held.
std::string StreamedContainer(std::string_view Head, std::string_view Unit, std::size_t Count,
                              std::string_view Tail) {
  const std::size_t Length = 2 * (1 + Head.size() + Unit.size() * Count + Tail.size());
  std::string Out = "ZL" + test::Int32Bytes(static_cast<std::int32_t>(Length));
  z_stream Z{};
  deflateInit(&Z, Z_BEST_COMPRESSION);
  std::vector<unsigned char> Buffer(1 << 16);
  auto Feed = [&](std::string_view Bytes, int Flush) {
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bytes.data()));
    Z.avail_in = static_cast<uInt>(Bytes.size());
    do {
      Z.next_out = Buffer.data();
      Z.avail_out = static_cast<uInt>(Buffer.size());
      deflate(&Z, Flush);
      Out.append(reinterpret_cast<char*>(Buffer.data()), Buffer.size() - Z.avail_out);
    } while (Z.avail_out == 0);
  };
  const auto Utf16 = [](std::string_view Ascii) {
    std::string Units;
    for (const char C : Ascii) Units += {C, '\0'};
    return Units;
  };
  Feed("\xFF\xFE" + Utf16(Head), Z_NO_FLUSH);
  const std::string Units = Utf16(Repeat(Unit, 1 << 16));
  for (std::size_t Done = 0; Done < Count; Done += 1 << 16)
    Feed(std::string_view(Units).substr(0, 2 * Unit.size() *
                                               std::min<std::size_t>(1 << 16, Count - Done)),
         Z_NO_FLUSH);
  Feed(Utf16(Tail), Z_FINISH);
  deflateEnd(&Z);
  return Out;
}

std::string WithLength(std::string Bytes, std::int32_t Length) {
  return Bytes.replace(2, 4, test::Int32Bytes(Length));
}

std::string Base64(std::string_view Bytes) {
  std::string Out(Base64EncodedLength(Bytes.size()), '\0');
  Base64EncodeBlock(reinterpret_cast<const std::uint8_t*>(Bytes.data()), Bytes.size(), Out.data());
  return Out;
}

// Junk the decoder must skip, after every 7th character: blanks, line breaks, punctuation,
// misplaced padding and bytes above 0x7F.
std::string WithJunk(std::string_view Text) {
  static const std::string_view Junk[] = {" ", "\r\n", "*", "==", "\xC3\xA9", "!", "\t", "-_."};
  std::string Out;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    Out += Text[I];
    if (I % 7 == 6) Out += Junk[I / 7 % std::size(Junk)];
  }
  return Out;
}

constexpr std::size_t MiB = 1 << 20;

// A 50 MiB value, built only by the cases that need it. Expected contents name it by Big.
const std::string& BigValue() {
  static const std::string Value(50 * MiB, 'x');
  return Value;
}
constexpr std::string_view Big = "{50 MiB of x}";

std::string Expand(std::string Entry) {
  for (auto At = Entry.find(Big); At != std::string::npos; At = Entry.find(Big, At))
    Entry.replace(At, Big.size(), BigValue());
  return Entry;
}

// A container declaring the largest length, of Pieces times 16 MiB of zeros: one piece deflated
// on its own (its dictionary reset after it), repeated, so that the zeros are never held.
std::string ZerosContainer(std::size_t Pieces) {
  constexpr std::size_t Piece = 16 * MiB;
  const std::string Zeros(Piece, '\0');
  std::string Deflated(deflateBound(nullptr, Piece) + 64, '\0');
  z_stream Z{};
  deflateInit2(&Z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Zeros.data()));
  Z.avail_in = static_cast<uInt>(Piece);
  Z.next_out = reinterpret_cast<Bytef*>(Deflated.data());
  Z.avail_out = static_cast<uInt>(Deflated.size());
  deflate(&Z, Z_FULL_FLUSH);
  Deflated.resize(Deflated.size() - Z.avail_out);
  deflateEnd(&Z);
  const uLong PieceSum =
      adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(Zeros.data()), Piece);
  uLong Sum = adler32(0, nullptr, 0);
  std::string Out = "ZL" + test::Int32Bytes(INT32_MAX) + "\x78\xDA";
  for (std::size_t I = 0; I < Pieces; ++I) {
    Out += Deflated;
    Sum = adler32_combine(Sum, PieceSum, static_cast<z_off_t>(Piece));
  }
  Out += std::string("\x03\x00", 2); // the last block, empty
  for (int Shift = 24; Shift >= 0; Shift -= 8) Out += static_cast<char>(Sum >> Shift & 0xFF);
  return Out;
}

// Elements nested 200000 deep, closed again.
const std::string& Nested() {
  static const std::string Text = Repeat("<a>", 200000) + Repeat("</a>", 200000);
  return Text;
}

// The Count names that differ from Name (of letters alone) in the case of their letters.
std::vector<std::string> CaseVariants(std::string_view Name, std::size_t Count) {
  std::vector<std::string> Out;
  for (std::size_t I = 0; I < Count; ++I) {
    std::string Variant(Name);
    for (std::size_t Bit = 0; Bit < Variant.size(); ++Bit)
      if (I >> Bit & 1) Variant[Bit] = static_cast<char>(Variant[Bit] - 32);
    Out.push_back(std::move(Variant));
  }
  return Out;
}

// Names that share one hash under any seed: they fold to one name, and with the case rule off
// each is a key or section of its own.
constexpr std::size_t VariantCount = 160000;
const std::vector<std::string>& Variants() {
  static const std::vector<std::string> Names = CaseVariants("abcdefghijklmnopqr", VariantCount);
  return Names;
}

std::string VariantKeys(std::string_view Value) {
  std::string Body;
  for (const std::string& Name : Variants())
    Body += "<key name=\"" + Name + "\">" + std::string(Value) + "</key>";
  return Body;
}

TEntries VariantKeyEntries() {
  TEntries Out = {"[S]"};
  for (const std::string& Name : Variants()) Out.push_back(Name + "=v");
  return Out;
}

std::string VariantSections() {
  std::string Body = "<quorel>";
  for (std::size_t I = 0; I < VariantCount / 2; ++I)
    Body += "<section name=\"" + Variants()[I] + "\"><key name=\"k\">v</key></section>";
  return Body + "</quorel>";
}

TEntries VariantSectionEntries() {
  TEntries Out;
  for (std::size_t I = 0; I < VariantCount / 2; ++I) {
    Out.push_back("[" + Variants()[I] + "]");
    Out.push_back("k=v");
  }
  return Out;
}

// An element of Count attributes named a0, a1, ..., then Extra.
std::string ManyAttributes(std::size_t Count, std::string_view Extra) {
  std::string Tag = "<skipped";
  for (std::size_t I = 0; I < Count; ++I) Tag += " a" + std::to_string(I) + "=''";
  return Tag + std::string(Extra) + "/>";
}

// ----- Running a case in a child

enum class TLoader { Stream, String, Base64 };

// A hang guard only: no case comes near it (the slowest takes a second or two).
constexpr unsigned HangSeconds = 60;

struct TCase {
  const char* Name;
  TLoader Loader;
  std::function<std::string()> Input;
  // The expected outcome: ErrorHas empty for a complete load, else a part of LastError().
  std::string ErrorHas;
  TEntries Content; // the store afterwards
  bool Compress = false;
  // The size memory may be a small multiple of, when it is not the input's: the inflated size.
  std::size_t Inflated = 0;
  bool ExactCase = false; // IgnoreCase off
  // Memory held to what a load may take: three times the inflated size (UTF-16) and 64 MiB.
  bool LoadLimit = false;
  // Crafted inputs that once took far longer than their size warrants get a tighter guard.
  unsigned Seconds = HangSeconds;
  // Markup refused before it is parsed: the load holds its text and little more.
  bool RefusedUnparsed = false;
};

struct TReport {
  bool Loaded = false;
  // Measured by the child where the parent cannot: resident memory before the case and at peak.
  std::uint64_t ResidentBefore = 0;
  std::uint64_t Peak = 0;
  bool Compress = false;
  std::uint64_t Digest = 0;
  std::uint64_t InputSize = 0;
  char Error[1024] = {};
  char Preview[1024] = {};
};

std::uint64_t DigestOf(const TEntries& Content) {
  std::uint64_t H = 0xcbf29ce484222325ull;
  for (const std::string& Entry : Content) {
    for (unsigned char C : Entry) H = (H ^ C) * 0x100000001b3ull;
    H = (H ^ 0xFF) * 0x100000001b3ull; // entries end with a byte no UTF-8 text holds
  }
  return H;
}

std::string PreviewOf(const TEntries& Content) {
  std::string Out;
  for (const std::string& Entry : Content) {
    if (Out.size() > 300) return Out + " ...";
    Out += (Out.empty() ? "" : " | ") + Entry.substr(0, 60) + (Entry.size() > 60 ? "..." : "");
  }
  return Out;
}

void CopyText(char (&To)[1024], std::string_view From) {
  const std::size_t N = std::min(From.size(), sizeof To - 1);
  std::memcpy(To, From.data(), N);
  To[N] = '\0';
}

#if !defined(_WIN32)
std::size_t StatmField(int Index) {
  std::ifstream Statm("/proc/self/statm");
  std::size_t Values[2] = {};
  Statm >> Values[0] >> Values[1];
  return Values[Index] * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}
#endif

// What a load of the case does, in a child process; fills Report.
void RunCase(const TCase& Case, TReport& Report) {
  const std::string Input = Case.Input();
  Report.InputSize = Input.size();
  const std::size_t Scale = std::max(Input.size(), Case.Inflated);
#if !defined(QUOREL_TEST_SHADOW_MEMORY)
  // Memory: what is in use now, plus a small multiple of the input, plus room to work.
  test::CapMemory(8 * Scale + 256 * MiB);
#else
  (void)Scale;
#endif
  TQuorel Store;
  Store.SetAutoSave(false);
  Store.SetCompress(!Case.Compress); // so that a load must set it
  Store.SetIgnoreCase(!Case.ExactCase);
  switch (Case.Loader) {
  case TLoader::Stream:
    Report.Loaded = test::LoadBytes(Store, Input);
    break;
  case TLoader::String:
    Report.Loaded = Store.LoadFromString(Input);
    break;
  case TLoader::Base64:
    Report.Loaded = Store.LoadFromBase64(Input);
    break;
  }
  Report.Compress = Store.Compress();
  CopyText(Report.Error, Store.LastError());
  const TEntries Content = Entries(Store);
  Report.Digest = DigestOf(Content);
  CopyText(Report.Preview, PreviewOf(Content));
}

// Names the case in messages instead of dumping its bytes.
void PrintTo(const TCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

class BadInput : public ::testing::TestWithParam<TCase> {};

// Whether this runs under Wine, whose memory figures are not Windows's.
[[maybe_unused]] bool IsWine() {
#if defined(_WIN32)
  const HMODULE Ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return Ntdll && ::GetProcAddress(Ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The report of a case run in a child, from the child's side: runs it, catching what it throws.
TReport ChildReport(const TCase& Case) {
  TReport Report;
  try {
    RunCase(Case, Report);
  } catch (const std::exception& Error) {
    CopyText(Report.Error, std::string("the load threw: ") + Error.what());
    Report.Loaded = false;
    Report.Digest = 0;
  }
  return Report;
}

#if defined(_WIN32)
// Where the child started for one case writes its report; set only in that child.
constexpr const wchar_t* ReportVariable = L"QUOREL_BAD_INPUT_REPORT";

std::string ReportFileOfChild() {
  wchar_t Path[MAX_PATH] = {};
  const DWORD Length = ::GetEnvironmentVariableW(ReportVariable, Path, MAX_PATH);
  return Length > 0 && Length < MAX_PATH ? std::filesystem::path(Path).string() : std::string();
}
#endif

TEST_P(BadInput, FailsCleanlyOrLoadsExactly) {
  const TCase& Case = GetParam();
#if defined(_WIN32)
  if (const std::string Child = ReportFileOfChild(); !Child.empty()) {
    // The child: one case, its report into the file, and out without gtest's own ending.
    test::HangGuard(Case.Seconds);
    // What starting took is the baseline, as the fork's inherited memory is on POSIX.
    const std::size_t Before = test::PeakResident();
    TReport Report = ChildReport(Case);
    Report.ResidentBefore = Before;
    Report.Peak = test::PeakResident();
    std::ofstream Out(Child, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(&Report), sizeof Report);
    Out.close();
    std::fflush(nullptr);
    std::_Exit(Out ? 0 : 3);
  }
  test::TTempDir Dir;
  const std::string ReportFile = Dir.File("report");
  wchar_t Self[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, Self, MAX_PATH), 0u);
  ASSERT_TRUE(::SetEnvironmentVariableW(ReportVariable, sharing::WideOf(ReportFile).c_str()));
  const int Status = [&] {
    sharing::TProcess Child(
        std::filesystem::path(Self).string(),
        {"--gtest_filter=" +
         std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
         ::testing::UnitTest::GetInstance()->current_test_info()->name()},
        Dir.File("output"));
    ::SetEnvironmentVariableW(ReportVariable, nullptr);
    // The child's own hang guard ends it with 124; this one is for a child that cannot.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Case.Seconds + 30);
    while (Child.Running() && std::chrono::steady_clock::now() < End)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Child.Running() ? (Child.Kill(), 124) : Child.Wait();
  }();
  TReport Report;
  std::ifstream In(ReportFile, std::ios::binary);
  In.read(reinterpret_cast<char*>(&Report), sizeof Report);
  const std::size_t Got = static_cast<std::size_t>(In.gcount());
  ASSERT_NE(Status, 124) << "the load hung: still running after " << Case.Seconds << " s";
  ASSERT_TRUE(Status == 0 && Got == sizeof Report)
      << "the load crashed: exit " << Status << " (0x" << std::hex << Status << ")";
  const std::size_t ResidentBefore = Report.ResidentBefore;
  const std::size_t Peak = Report.Peak;
#else
  int Pipe[2];
  ASSERT_EQ(::pipe(Pipe), 0);
  const std::size_t ResidentBefore = StatmField(1);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::close(Pipe[0]);
    ::alarm(Case.Seconds);
    const TReport Report = ChildReport(Case);
    const bool Sent = ::write(Pipe[1], &Report, sizeof Report) == sizeof Report;
#if defined(QUOREL_ASAN)
    // _exit skips the leak check that exit would run.
    __lsan_do_leak_check();
#endif
    ::_exit(Sent ? 0 : 3);
  }
  ::close(Pipe[1]);
  TReport Report;
  std::size_t Got = 0;
  while (Got < sizeof Report) {
    const ssize_t N = ::read(Pipe[0], reinterpret_cast<char*>(&Report) + Got, sizeof Report - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<std::size_t>(N);
  }
  ::close(Pipe[0]);
  int Status = 0;
  rusage Usage{};
  ASSERT_EQ(::wait4(Child, &Status, 0, &Usage), Child);
  ASSERT_FALSE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM)
      << "the load hung: still running after " << Case.Seconds << " s";
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0 && Got == sizeof Report)
      << "the load crashed (or leaked, under LeakSanitizer): "
      << (WIFSIGNALED(Status) ? "signal " + std::to_string(WTERMSIG(Status))
                              : "exit " + std::to_string(WEXITSTATUS(Status)));
  const std::size_t Peak = static_cast<std::size_t>(Usage.ru_maxrss) * 1024;
#endif

  const bool ShouldLoad = Case.ErrorHas.empty();
  EXPECT_EQ(Report.Loaded, ShouldLoad) << "LastError: " << Report.Error;
  if (ShouldLoad) {
    EXPECT_STREQ(Report.Error, "");
  } else {
    EXPECT_NE(std::string(Report.Error).find(Case.ErrorHas), std::string::npos)
        << "LastError: \"" << Report.Error << "\"\nexpected it to say: \"" << Case.ErrorHas << "\"";
  }
  TEntries Expected;
  for (const std::string& Entry : Case.Content) Expected.push_back(Expand(Entry));
  EXPECT_EQ(Report.Digest, DigestOf(Expected))
      << "store afterwards: " << Report.Preview << "\nexpected: " << PreviewOf(Case.Content);
  EXPECT_EQ(Report.Compress, Case.Compress);

  const std::size_t Scale = std::max<std::size_t>(Report.InputSize, Case.Inflated);
#if !defined(QUOREL_TEST_SHADOW_MEMORY)
  EXPECT_LE(Peak, ResidentBefore + 8 * Scale + 128 * MiB)
      << "peak resident memory " << Peak / MiB << " MiB for " << Scale / MiB << " MiB of input";
  // Beside the load's limit: the input, and the compressed bytes being read (a few MiB at most).
  if (Case.LoadLimit) {
    EXPECT_LE(Peak, ResidentBefore + 3 * Case.Inflated + 64 * MiB + 2 * Report.InputSize + 16 * MiB)
        << "peak resident memory " << Peak / MiB << " MiB for " << Case.Inflated / MiB
        << " MiB inflated";
  }
  // Under Wine the working set of a refused 456 MiB container peaks 118 MiB above glibc's on
  // Linux, outside the store's own code as far as it is known; the bounds above hold there.
  if (Case.RefusedUnparsed && !IsWine()) {
    EXPECT_LE(Peak, ResidentBefore + Case.Inflated / 2 + 2 * Report.InputSize + 64 * MiB)
        << "peak resident memory " << Peak / MiB << " MiB for " << Case.Inflated / 2 / MiB
        << " MiB of text";
  }
#else
  (void)Peak, (void)ResidentBefore, (void)Scale;
#endif
}

// ----- The table

const TEntries Nothing;

std::string Sample(bool Compress) {
  static const std::string Plain = SampleFile(false), Packed = SampleFile(true);
  return Compress ? Packed : Plain;
}

std::vector<TCase> Cases() {
  return {
      // Containers
      {"ContainerOfMagicAlone", TLoader::Stream, [] { return std::string("ZL"); },
       "the compressed container is damaged", Nothing, true},
      {"ContainerCutInItsHeader", TLoader::Stream, [] { return Sample(true).substr(0, 5); },
       "the compressed container is damaged", Nothing, true},
      {"ContainerCutAfterItsHeader", TLoader::Stream, [] { return Sample(true).substr(0, 6); },
       "the compressed container is truncated", Nothing, true},
      {"ContainerCutInItsData", TLoader::Stream,
       [] { return Sample(true).substr(0, Sample(true).size() - 8); },
       "the compressed container is truncated", Nothing, true},
      {"ContainerOfCorruptData", TLoader::Stream,
       [] {
         std::string Bytes = Sample(true);
         for (std::size_t I = 12; I < Bytes.size() - 4; ++I) Bytes[I] = '\x55';
         return Bytes;
       },
       "the compressed data is corrupt", Nothing, true},
      {"ContainerWithBadChecksum", TLoader::Stream,
       [] {
         std::string Bytes = Sample(true);
         Bytes.back() = static_cast<char>(Bytes.back() ^ 1);
         return Bytes;
       },
       "the compressed container is damaged: its checksum does not match", Nothing, true},
      {"ContainerDeclaringNegativeLength", TLoader::Stream,
       [] { return WithLength(Sample(true), -5); }, "the compressed container is damaged", Nothing,
       true},
      {"ContainerDeclaringHugeLength", TLoader::Stream,
       [] { return WithLength(Sample(true), INT32_MAX); }, "", SampleEntries, true},
      {"ContainerDeclaringHugeLengthOverRubbish", TLoader::Stream,
       [] { return WithLength("ZL....rubbish rubbish rubbish rubbish", INT32_MAX); },
       "the compressed data is corrupt", Nothing, true},
      {"ContainerWithTrailingBytes", TLoader::Stream,
       [] { return Sample(true) + "trailing bytes \xFF\x00 and more"; }, "", SampleEntries, true},
      {"ContainerFollowedByAnother", TLoader::Stream,
       [] { return Sample(true) + Container("<quorel><section name=\"X\"/></quorel>"); }, "",
       SampleEntries, true},
      {"ContainerOfAFiftyMegabyteValue",
       TLoader::Stream,
       [] {
         return Container("<quorel><section name=\"S\"><key name=\"k\">" + BigValue() +
                          "</key></section></quorel>");
       },
       "",
       {"[S]", "k={50 MiB of x}"},
       true,
       50 * MiB},
      // Small containers of much markup: refused within the load's memory, or at once when
      // they are not text.
      {"ContainerOfAHundredMillionSkippedElements", TLoader::Stream,
       [] { return StreamedContainer("<quorel>", "<a/>", 100000000, "</quorel>"); },
       "the most a load may take", Nothing, true, 800 * MiB, false, true, 20, true},
      {"ContainerOfTwelveMillionEmptySections", TLoader::Stream,
       [] { return StreamedContainer("<quorel>", "<section name=\"s\"/>", 12000000, "</quorel>"); },
       "the most a load may take", Nothing, true, 456 * MiB, false, true, 20, true},
      // The same declaring four times its length (which only caps it), with bytes after the
      // stream that make such a length possible: the limit is that of the text there is.
      {"ContainerOfTwelveMillionEmptySectionsLengthOverstated", TLoader::Stream,
       [] {
         return WithLength(
             StreamedContainer("<quorel>", "<section name=\"s\"/>", 12000000, "</quorel>") +
                 std::string(1 << 20, '\0'),
             4 * 456000036);
       },
       "the most a load may take", Nothing, true, 456 * MiB, false, true, 20, true},
      // 2 GiB of zeros in 2 MB: refused at its first piece, in the memory of its compressed bytes.
      {"ContainerOfZeros", TLoader::Stream, [] { return ZerosContainer(128); },
       "not valid UTF-8 text (at byte 0)", Nothing, true, 0, false, true, 5},
      // Markup in a comment or a CDATA section is text: it costs the parser nothing.
      {"TagsInACommentAndACDataSection",
       TLoader::Stream,
       [] {
         return "<quorel><!--" + Repeat("<a/>", 3000000) +
                "--><section name=\"S\"><key name=\"k\"><![CDATA[" + Repeat("<a/>", 3000000) +
                "]]></key></section></quorel>";
       },
       "",
       {"[S]", "k=" + Repeat("<a/>", 3000000)}},
      // The same read as it is inflated, the comment and the section spanning many pieces.
      {"ContainerOfTagsInACommentAndACDataSection",
       TLoader::Stream,
       [] {
         return Container("<quorel><!--" + Repeat("<a/>", 3000000) +
                          "--><section name=\"S\"><key name=\"k\"><![CDATA[" +
                          Repeat("<a/>", 3000000) + "]]></key></section></quorel>");
       },
       "",
       {"[S]", "k=" + Repeat("<a/>", 3000000)},
       true},
      {"ContainerOfGarbage", TLoader::Stream, [] { return Container("\x01\x02 not XML"); },
       "not a store document", Nothing, true},

      // Malformed XML
      {"UnclosedElement", TLoader::Stream,
       [] {
         return std::string("<quorel><section name=\"S\"><key name=\"k\">v</section></quorel>");
       },
       "not a store document: XML error at byte 43: Start-end tags mismatch", Nothing},
      {"UnclosedRoot", TLoader::Stream,
       [] { return std::string("<quorel><section name=\"S\"><key name=\"k\">v</key></section>"); },
       "not a store document: XML error", Nothing},
      {"UnquotedAttribute", TLoader::Stream,
       [] { return std::string("<quorel><section name=S><key name=\"k\">v</key></section>"); },
       "not a store document: XML error at byte 22", Nothing},
      // The parser takes a second root element; the store must not drop it unseen.
      {"SecondRootElement", TLoader::Stream,
       [] {
         return OneKey("v") + "<quorel><section name=\"T\"><key name=\"t\">lost</key>"
                              "</section></quorel>";
       },
       "not a store document: a second root element", Nothing},
      {"LineBreakAlone", TLoader::Stream, [] { return std::string("\n"); },
       "not a store document: XML error", Nothing},
      {"MarkupOfNothingButBrackets", TLoader::Stream, [] { return Repeat("<", 100000); },
       "not a store document: XML error at byte 1", Nothing},
      {"DeepNestingBesideASection",
       TLoader::Stream,
       [] {
         return "<quorel>" + Nested() + "<section name=\"S\"><key name=\"k\">v</key></section>" +
                Nested() + "</quorel>";
       },
       "",
       {"[S]", "k=v"}},
      {"DeepNestingInsideAKey",
       TLoader::Stream,
       [] { return Xml("<key name=\"a\">before</key><key name=\"k\">" + Nested() + "</key>"); },
       "the key element at byte 91 holds more than text",
       {"[S]", "a=before"}},
      {"DeepNestingNeverClosed", TLoader::Stream,
       [] { return "<quorel>" + Repeat("<section name=\"S\">", 500000); },
       "not a store document: XML error", Nothing},

      // DOCTYPE and entities: refused before anything is expanded or fetched
      {"DoctypeWithEntityDefinitions", TLoader::Stream,
       [] {
         return std::string("<?xml version=\"1.0\"?><!DOCTYPE quorel [<!ENTITY name \"expanded\">]>"
                            "<quorel><section name=\"S\"><key name=\"k\">&name;</key></section>"
                            "</quorel>");
       },
       "not a store document: it has a DOCTYPE", Nothing},
      {"ExternalEntity", TLoader::Stream,
       [] {
         return "<?xml version=\"1.0\"?><!DOCTYPE quorel [<!ENTITY x SYSTEM "
                "\"file:///etc/passwd\">]><quorel><section name=\"S\"><key name=\"k\">&x;</key>"
                "</section></quorel>";
       },
       "it has a DOCTYPE", Nothing},
      {"ExternalDtd", TLoader::Stream,
       [] { return std::string("<!DOCTYPE quorel SYSTEM \"http://127.0.0.1:9/x.dtd\"><quorel/>"); },
       "not a store document: it has a DOCTYPE", Nothing},
      {"BillionLaughs", TLoader::Stream,
       [] {
         std::string Dtd = "<!ENTITY l0 \"lol\">";
         for (int I = 1; I < 10; ++I)
           Dtd += "<!ENTITY l" + std::to_string(I) + " \"" +
                  Repeat("&l" + std::to_string(I - 1) + ";", 10) + "\">";
         return "<?xml version=\"1.0\"?><!DOCTYPE quorel [" + Dtd + "]>" +
                "<quorel><section name=\"S\"><key name=\"k\">&l9;</key></section></quorel>";
       },
       "it has a DOCTYPE", Nothing},
      // Without a DOCTYPE no entity but the five of XML exists: the reference stays text.
      {"UndeclaredEntityReference",
       TLoader::Stream,
       [] { return OneKey("&x; &lt;&amp;"); },
       "",
       {"[S]", "k=&x; <&"}},
      {"UndeclaredEntityReferenceInAName",
       TLoader::Stream,
       [] { return Xml("<key name=\"&nbsp;&x-y.z;\">v</key>"); },
       "",
       {"[S]", "&nbsp;&x-y.z;=v"}},

      // Encodings
      {"Utf16LoneLowSurrogateAlone", TLoader::Stream,
       [] { return std::string("\xFF\xFE\x00\xDC", 4); }, "not valid UTF-16LE text (at byte 2)",
       Nothing},
      {"Utf16LoneHighSurrogate", TLoader::Stream,
       [] {
         return "\xFF\xFE" + Utf16Le("<quorel><section name=\"") + std::string("\x00\xD8", 2) +
                Utf16Le("\"/></quorel>");
       },
       "not valid UTF-16LE text (at byte 48)", Nothing},
      {"Utf16LoneLowSurrogate", TLoader::Stream,
       [] {
         return Utf16Le("<quorel><section name=\"") + std::string("\x00\xDC", 2) +
                Utf16Le("\"/></quorel>");
       },
       "not valid UTF-16LE text (at byte 46)", Nothing},
      {"Utf16BigEndianSurrogatesSwapped", TLoader::Stream,
       [] { return std::string("\xFE\xFF\x00<\xDC\x00\xD8\x00", 8); },
       "not valid UTF-16BE text (at byte 4)", Nothing},
      {"Utf16OddLength", TLoader::Stream, [] { return "\xFF\xFE" + Utf16Le("<quorel/>") + "x"; },
       "not valid UTF-16LE text (at byte 20)", Nothing},
      {"Utf8DeclaredButBrokenSequence", TLoader::Stream, [] { return OneKey("ab\xC3\x28"); },
       "not valid UTF-8 text (at byte 80)", Nothing},
      {"Utf8DeclaredButOverlong", TLoader::Stream, [] { return OneKey("\xC0\xAF"); },
       "not valid UTF-8 text (at byte 78)", Nothing},
      {"Utf8DeclaredButEncodedSurrogate", TLoader::Stream, [] { return OneKey("\xED\xA0\x80"); },
       "not valid UTF-8 text (at byte 78)", Nothing},
      {"Utf8DeclaredButBeyondUnicode", TLoader::Stream, [] { return OneKey("\xF4\x90\x80\x80"); },
       "not valid UTF-8 text (at byte 78)", Nothing},
      // U+FFFE and U+FFFF are Unicode but not XML: such a document could not be saved again.
      {"Utf16NoncharacterInAName", TLoader::Stream,
       [] {
         return "\xFF\xFE" + Utf16Le("<quorel><section name=\"") + std::string("\xFF\xFF", 2) +
                Utf16Le("\"/></quorel>");
       },
       "the character U+FFFF (at byte 48), which XML does not allow", Nothing},
      {"Utf16NoncharacterWithoutByteOrderMark", TLoader::Stream,
       [] { return Utf16Le("<quorel>") + std::string("\xFE\xFF", 2) + Utf16Le("</quorel>"); },
       "the character U+FFFE (at byte 16)", Nothing},
      {"Utf8Noncharacter", TLoader::Stream, [] { return OneKey("a\xEF\xBF\xBE"); },
       "the character U+FFFE (at byte 79), which XML does not allow", Nothing},
      {"Utf8NoncharacterThroughTheTextLoader", TLoader::String,
       [] { return OneKey("\xEF\xBF\xBF"); }, "the character U+FFFF (at byte 78)", Nothing},
      {"Utf8DeclaredButCutShort", TLoader::Stream,
       [] { return OneKey("v").substr(0, 20) + "\xE4\xB8"; }, "not valid UTF-8 text (at byte 20)",
       Nothing},
      // References to characters XML does not allow: the parser would make bytes of them that
      // are not UTF-8 (which no save could write) or a NUL that cuts the text short.
      {"CharacterReferenceToASurrogate", TLoader::Stream,
       [] { return Xml("<key name=\"a\">ok</key><key name=\"k\">&#xD800;</key>"); },
       "the character reference at byte 100", Nothing},
      {"CharacterReferenceBeyondUnicode", TLoader::Stream,
       [] { return Xml("<key name=\"&#x110000;\">v</key>"); }, "the character reference at byte 75",
       Nothing},
      {"CharacterReferenceToANoncharacter", TLoader::Stream, [] { return OneKey("&#xFFFE;"); },
       "the character reference at byte 78", Nothing},
      {"CharacterReferenceWrappingToNul", TLoader::Stream, [] { return OneKey("&#4294967296;"); },
       "the character reference at byte 78", Nothing},
      // However many digits: the value is held, never wrapped to a character XML allows.
      {"CharacterReferenceWrappingToOne", TLoader::Stream, [] { return OneKey("&#4294967297;"); },
       "the character reference at byte 78 names", Nothing},
      {"CharacterReferenceWrappingToALetter", TLoader::Stream,
       [] { return OneKey("&#x100000041;"); }, "the character reference at byte 78 names", Nothing},
      {"CharacterReferenceOfFortyDigits", TLoader::Stream,
       [] { return OneKey("&#" + std::string(40, '9') + ";"); },
       "the character reference at byte 78 names", Nothing},
      {"CharacterReferencesAllowed",
       TLoader::Stream,
       [] {
         return OneKey("&#x41;&#66;&#x10FFFF;&#1;&#x" + std::string(30, '0') + "43;&#" +
                       std::string(30, '0') + "68;");
       },
       "",
       {"[S]", "k=AB\xF4\x8F\xBF\xBF\x01"
               "CD"}},
      {"CharacterReferenceWithCapitalX", TLoader::Stream, [] { return OneKey("&#X41;"); },
       "XML error at byte 78: a malformed character reference", Nothing},
      {"CharacterReferenceWithoutDigits", TLoader::Stream, [] { return OneKey("a&#x;"); },
       "XML error at byte 79: a malformed character reference", Nothing},
      {"CharacterReferenceWithoutSemicolon", TLoader::Stream, [] { return OneKey("&#65"); },
       "XML error at byte 78: a character reference that does not end in ';'", Nothing},
      {"CharacterReferenceWithoutSemicolonInAName", TLoader::Stream,
       [] { return Xml("<key name=\"&#65 b\">v</key>"); },
       "XML error at byte 75: a character reference that does not end in ';'", Nothing},

      // Markup the parser takes though XML does not: a save would give it another meaning
      {"TextAfterTheRootElement", TLoader::Stream, [] { return OneKey("v") + "\r\n  lost"; },
       "not a store document: XML error at byte 108: text after the root element", Nothing},
      {"CDataSectionAfterTheRootElement", TLoader::Stream,
       [] { return OneKey("v") + "<![CDATA[lost]]>"; },
       "XML error at byte 104: a CDATA section after the root element", Nothing},
      {"TextBeforeTheRootElement", TLoader::Stream,
       [] { return std::string("<?xml version=\"1.0\"?>lost<quorel/>"); },
       "XML error at byte 21: text before the root element", Nothing},
      {"AttributeGivenTwice", TLoader::Stream,
       [] { return Xml("<key name=\"k\" name=\"j\">v</key>"); },
       "XML error at byte 78: the attribute \"name\" appears twice in one element", Nothing},
      {"AttributeGivenTwiceAmongMany", TLoader::Stream,
       [] {
         std::string Tag = "<skipped";
         for (int I = 0; I < 20; ++I) Tag += " a" + std::to_string(I) + "=''";
         return Xml(Tag + " a7='again'/><key name=\"k\">v</key>");
       },
       "XML error at byte 203: the attribute \"a7\" appears twice in one element", Nothing},
      {"AmpersandStartingNoReference", TLoader::Stream, [] { return OneKey("fish & chips"); },
       "XML error at byte 83: an '&' that starts no reference", Nothing},
      {"AmpersandEndingAName", TLoader::Stream, [] { return Xml("<key name=\"a&\">v</key>"); },
       "XML error at byte 76: an '&' that starts no reference", Nothing},
      {"EntityNameWithoutSemicolon", TLoader::Stream, [] { return OneKey("&nbsp"); },
       "XML error at byte 78: an '&' that starts no reference", Nothing},
      {"LessThanInAnAttributeValue", TLoader::Stream,
       [] { return Xml("<key name=\"a<b\">v</key>"); },
       "XML error at byte 76: '<' inside an attribute value", Nothing},
      {"CDataEndInText", TLoader::Stream, [] { return OneKey("a]]>b"); },
       "XML error at byte 79: \"]]>\" in text", Nothing},
      {"DoubleHyphenInAComment", TLoader::Stream,
       [] { return Xml("<!-- a -- b --><key name=\"k\">v</key>"); },
       "XML error at byte 71: \"--\" inside a comment", Nothing},
      {"CommentEndingInThreeHyphens", TLoader::Stream,
       [] { return Xml("<!-- a ---><key name=\"k\">v</key>"); },
       "XML error at byte 71: \"--\" inside a comment", Nothing},
      // What looks close to those faults but is well-formed
      {"WellFormedLookalikes",
       TLoader::Stream,
       [] {
         return Xml("<!-- a - b <&> ]]> --><?pi & < ]]>?><skipped a='\"' b=\"'&gt;\"/>"
                    "<key name=\"a]]b\">x]]y]>z]</key><key name=\"c\"><![CDATA[&<]]]]></key>") +
                "\r\n\t <!-- after --><?pi after?> ";
       },
       "",
       {"[S]", "a]]b=x]]y]>z]", "c=&<]]"}},
      // The check stays linear in shapes made to slow it down.
      {"AMillionAttributesInOneTag",
       TLoader::Stream,
       [] { return Xml(ManyAttributes(1000000, "") + "<key name=\"k\">v</key>"); },
       "",
       {"[S]", "k=v"},
       false,
       0,
       false,
       false,
       10},
      {"AMillionAttributesAndOneGivenTwice", TLoader::Stream,
       [] { return Xml(ManyAttributes(1000000, " a999998=''") + "<key name=\"k\">v</key>"); },
       "the attribute \"a999998\" appears twice in one element", Nothing, false, 0, false, false,
       10},
      {"TenMillionBracketsInText",
       TLoader::Stream,
       [] { return OneKey(Repeat("]", 10000000)); },
       "",
       {"[S]", "k=" + Repeat("]", 10000000)},
       false,
       0,
       false,
       false,
       10},
      // Every form of document goes through the same check.
      {"AttributeGivenTwiceInUtf16", TLoader::Stream,
       [] { return "\xFF\xFE" + Utf16Le(Xml("<key name=\"k\" name=\"j\">v</key>")); },
       "XML error at byte 158: the attribute \"name\" appears twice", Nothing},
      {"AttributeGivenTwiceInAContainer", TLoader::Stream,
       [] { return Container("\xFF\xFE" + Utf16Le(Xml("<key name=\"k\" name=\"j\">v</key>"))); },
       "XML error at byte 158: the attribute \"name\" appears twice", Nothing, true},
      {"AttributeGivenTwiceInXmlText", TLoader::String,
       [] { return Xml("<key name=\"k\" name=\"j\">v</key>"); },
       "the text is not a store: not a store document: XML error at byte 78: the attribute",
       Nothing},
      {"AttributeGivenTwiceInBase64Text", TLoader::Base64,
       [] { return Base64(Container(Xml("<key name=\"k\" name=\"j\">v</key>"))); },
       "the Base64 text is not a store: not a store document: XML error at byte 78: the attribute",
       Nothing, true},
      {"TextAfterTheRootElementInWindows1252", TLoader::Stream,
       [] {
         return std::string("<?xml version=\"1.0\" encoding=\"windows-1252\"?><quorel>"
                            "<section name=\"\xE9\xE9\"><key name=\"k\">v</key></section>"
                            "</quorel>lost");
       },
       "XML error at offset 114 of the text converted from windows-1252: text after the "
       "root element",
       Nothing},
      {"AmpersandStartingNoReferenceInBig5", TLoader::Stream,
       [] {
         return std::string("<?xml version=\"1.0\" encoding=\"big5\"?><quorel>"
                            "<section name=\"\xB3\x5D\xA9\x77\"><key name=\"k\">a & b</key>"
                            "</section></quorel>");
       },
       "XML error at offset 84 of the text converted from big5: an '&'", Nothing},

      // NUL bytes
      {"NulInUtf8Document", TLoader::Stream, [] { return OneKey(std::string("a\0b", 3)); },
       "not valid UTF-8 text (at byte 79)", Nothing},
      {"NulInUtf16Document", TLoader::Stream,
       [] {
         return "\xFF\xFE" + Utf16Le("<quorel>") + std::string(2, '\0') + Utf16Le("</quorel>");
       },
       "not valid UTF-16LE text (at byte 18)", Nothing},
      {"NulBeforeTheDocument", TLoader::Stream, [] { return std::string(1, '\0') + OneKey("v"); },
       "not valid", Nothing},
      {"NulCharacterReference", TLoader::Stream, [] { return OneKey("a&#0;b"); },
       "the character reference at byte 79", Nothing},
      {"NulCharacterReferenceInAName", TLoader::Stream,
       [] { return Xml("<key name=\"a&#x0;b\">v</key>"); }, "the character reference at byte 76",
       Nothing},
      {"NulOnlyDocument", TLoader::Stream, [] { return std::string(4096, '\0'); }, "not valid",
       Nothing},

      // Size
      {"FiftyMegabyteValueInUtf8",
       TLoader::String,
       [] { return OneKey(BigValue()); },
       "",
       {"[S]", "k={50 MiB of x}"}},
      {"FiftyMegabyteValueInUtf16",
       TLoader::Stream,
       [] {
         return "\xFF\xFE" +
                Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><quorel><section name=\"S\">"
                        "<key name=\"k\">" +
                        BigValue() + "</key></section></quorel>");
       },
       "",
       {"[S]", "k={50 MiB of x}"}},
      {"FiftyMegabyteName",
       TLoader::Stream,
       [] { return Xml("<key name=\"" + BigValue() + "\">v</key>"); },
       "",
       {"[S]", "{50 MiB of x}=v"}},

      // Names that share one hash: linear however many there are
      {"KeysDifferingInCaseAlone", TLoader::Stream, [] { return Xml(VariantKeys("v")); }, "",
       VariantKeyEntries(), false, 0, true, false, 10},
      {"EmptyKeysDifferingInCaseAlone",
       TLoader::Stream,
       [] { return Xml(VariantKeys("") + "<key name=\"k\">v</key>"); },
       "",
       {"[S]", "k=v"},
       false,
       0,
       true,
       false,
       10},
      {"SectionsDifferingInCaseAlone", TLoader::Stream, [] { return VariantSections(); }, "",
       VariantSectionEntries(), false, 0, true, false, 10},

      // Base64 text
      {"Base64WithJunkOfAContainer", TLoader::Base64,
       [] { return "\r\n " + WithJunk(Base64(Sample(true))) + "\r\n"; }, "", SampleEntries, true},
      {"Base64WithJunkOfAPlainFile", TLoader::String,
       [] { return WithJunk(Base64(Sample(false))); }, "", SampleEntries, false},
      {"Base64OfRubbish", TLoader::Base64, [] { return std::string("thisIsNotAStore"); },
       "the Base64 text is not a store", Nothing},
      {"WordsThroughTheBase64Loader", TLoader::Base64,
       [] { return std::string("this is not a store!!"); },
       "the text is neither XML nor Base64 text of a store", Nothing},
      {"Base64OfATruncatedContainer", TLoader::Base64,
       [] { return Base64(Sample(true).substr(0, 20)); }, "the compressed container is truncated",
       Nothing, true},
      {"Base64OfNothingButJunk", TLoader::Base64, [] { return std::string("*** === !!! ***"); },
       "the text is neither XML nor Base64 text of a store", Nothing},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// A forbidden reference is found wherever it stands, whatever '&' and '#' come before it: at each
// offset in the text, after lone ampersands, escaped ones and a '#' ahead of an '&'.
TEST(BadInputReferences, AForbiddenReferenceIsFoundAtEveryOffset) {
  for (const std::string_view Decoy : {"a", "&amp;", "#&amp;", "&amp;#", "&lt;#"})
    for (std::size_t Before = 0; Before < 40; ++Before) {
      std::string Value;
      while (Value.size() < Before) Value += Decoy;
      Value.resize(Before, 'a');
      // A cut decoy may leave an ampersand without its ';', which the parser refuses: '?' then.
      if (const auto Amp = Value.rfind('&');
          Amp != std::string::npos && Value.find(';', Amp) == std::string::npos)
        Value[Amp] = '?';
      TQuorel Store;
      Store.SetAutoSave(false);
      EXPECT_FALSE(Store.LoadFromString(OneKey(Value + "&#0;")));
      EXPECT_NE(
          Store.LastError().find("the character reference at byte " + std::to_string(78 + Before)),
          std::string::npos)
          << Decoy << " x " << Before << ": " << Store.LastError();
      // And the same text with an allowed reference there loads.
      EXPECT_TRUE(Store.LoadFromString(OneKey(Value + "&#49;"))) << Store.LastError();
    }
}

} // namespace
} // namespace quorel
