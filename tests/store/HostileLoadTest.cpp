// Documents made against the load: families of names crafted to collide in a name hash load in
// time linear in their size (each case in a child process under a hang guard), and documents of
// many small entries stay within the load's memory limit, three times their size in UTF-16 and
// 64 MiB, whether they load or are refused.
#include "../helpers/CraftedNames.h"
#include "../helpers/Sanitizers.h"
#include "TestSupport.h"

#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

namespace quorel {
namespace {

constexpr std::size_t MiB = 1 << 20;

// ----- Names

using test::Bit62Family;

// Count names of a long common prefix, told apart by their last digits.
std::vector<std::string> LongPrefixFamily(std::size_t Count) {
  std::vector<std::string> Out;
  for (std::size_t I = 0; I < Count; ++I) Out.push_back(std::string(1000, 'p') + std::to_string(I));
  return Out;
}

// Count names of one length that differ only in their last three bytes, over the printable ASCII
// characters other than letters (so that folding keeps them apart) that XML takes unescaped in an
// attribute.
std::vector<std::string> LastBytesFamily(std::size_t Count) {
  std::string Alphabet;
  for (char C = '!'; C <= '~'; ++C)
    if (!std::isalpha(static_cast<unsigned char>(C)) && C != '"' && C != '&' && C != '<' &&
        C != '>')
      Alphabet += C;
  std::vector<std::string> Out;
  for (std::size_t I = 0; Out.size() < Count; ++I) {
    std::string Name(61, 'z');
    for (std::size_t Digit = I, K = 0; K < 3; ++K, Digit /= Alphabet.size())
      Name += Alphabet[Digit % Alphabet.size()];
    Out.push_back(std::move(Name));
  }
  return Out;
}

// ----- Running a load in a child

// What the child reports through a pipe.
struct TReport {
  bool Loaded = false;
  int Sections = 0;
  int Keys = 0; // in all sections
  char Error[512] = {};
};

struct TOutcome : TReport {
  std::size_t PeakGrowth = 0; // the child's peak resident memory beyond what it started with
  bool HungOrCrashed = false;
  std::string Why;
};

std::size_t Resident() {
  std::ifstream Statm("/proc/self/statm");
  std::size_t Size = 0;
  std::size_t Pages = 0;
  Statm >> Size >> Pages;
  return Pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs Load on a fresh store in a child process that is killed after Seconds.
TOutcome InChild(unsigned Seconds, bool IgnoreCase, const std::function<bool(TQuorel&)>& Load) {
  int Pipe[2];
  if (::pipe(Pipe) != 0) throw std::runtime_error("no pipe");
  const std::size_t Before = Resident();
  const pid_t Child = ::fork();
  if (Child < 0) throw std::runtime_error("no fork");
  if (Child == 0) {
    ::close(Pipe[0]);
    ::alarm(Seconds);
    TReport Out;
    TQuorel Store;
    Store.SetAutoSave(false);
    Store.SetIgnoreCase(IgnoreCase);
    Out.Loaded = Load(Store);
    Out.Sections = Store.SectionCount();
    for (int I = 0; I < Store.SectionCount(); ++I) Out.Keys += Store.Sections(I).KeyCount();
    std::strncpy(Out.Error, Store.LastError().c_str(), sizeof Out.Error - 1);
    const bool Sent = ::write(Pipe[1], &Out, sizeof Out) == static_cast<ssize_t>(sizeof Out);
    ::_exit(Sent ? 0 : 3);
  }
  ::close(Pipe[1]);
  TOutcome Out;
  TReport& Report = Out;
  std::size_t Got = 0;
  const std::size_t Want = sizeof Report;
  while (Got < Want) {
    const ssize_t N = ::read(Pipe[0], reinterpret_cast<char*>(&Report) + Got, Want - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += static_cast<std::size_t>(N);
  }
  ::close(Pipe[0]);
  int Status = 0;
  rusage Usage{};
  ::wait4(Child, &Status, 0, &Usage);
  if (WIFSIGNALED(Status) && WTERMSIG(Status) == SIGALRM) {
    Out.HungOrCrashed = true;
    Out.Why = "the load was still running after " + std::to_string(Seconds) + " s";
  } else if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || Got != Want) {
    Out.HungOrCrashed = true;
    Out.Why = "the load crashed";
  }
  const std::size_t Peak = static_cast<std::size_t>(Usage.ru_maxrss) * 1024;
  Out.PeakGrowth = Peak > Before ? Peak - Before : 0;
  return Out;
}

// ----- Crafted names

enum class TForm { Utf16File, XmlText, Base64Text };
enum class TWhere { Keys, Sections };

std::string XmlOf(const std::vector<std::string>& Names, TWhere Where) {
  std::string Body;
  for (const std::string& Name : Names)
    Body += Where == TWhere::Keys
                ? "<key name=\"" + Name + "\">v</key>"
                : "<section name=\"" + Name + "\"><key name=\"k\">v</key></section>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><quorel>" +
         (Where == TWhere::Keys ? "<section name=\"S\">" + Body + "</section>" : Body) +
         "</quorel>";
}

struct TFamily {
  const char* Name;
  std::function<std::vector<std::string>()> Names;
};

struct TCrafted {
  TFamily Family;
  TWhere Where;
  bool IgnoreCase;
  TForm Form;
};

void PrintTo(const TCrafted& Case, std::ostream* Out) {
  *Out << Case.Family.Name << (Case.Where == TWhere::Keys ? " keys" : " sections")
       << (Case.IgnoreCase ? "" : " case-sensitive");
}

class CraftedNames : public ::testing::TestWithParam<TCrafted> {};

// Each family took from seconds to minutes where a hash could be made to collide under every
// seed; linear, each loads in well under a second.
TEST_P(CraftedNames, LoadWithinTheHangGuard) {
  const TCrafted& Case = GetParam();
  const std::vector<std::string> Names = Case.Family.Names();
  const std::string Xml = XmlOf(Names, Case.Where);
  std::string Input;
  switch (Case.Form) {
  case TForm::Utf16File: {
    TQuorel Store;
    Store.SetAutoSave(false);
    ASSERT_TRUE(Store.LoadFromString(Xml)) << Store.LastError();
    Input = test::SavedBytes(Store);
    break;
  }
  case TForm::XmlText:
    Input = Xml;
    break;
  case TForm::Base64Text: {
    TMemoryStream Bytes;
    test::Fill(Bytes, Xml);
    TStringStream Text;
    Base64EncodeStream(Bytes, Text);
    Input = Text.DataString();
    break;
  }
  }
  const TOutcome Out = InChild(10, Case.IgnoreCase, [&](TQuorel& Store) {
    switch (Case.Form) {
    case TForm::Utf16File:
      return test::LoadBytes(Store, Input);
    case TForm::XmlText:
      return Store.LoadFromString(Input);
    case TForm::Base64Text:
      return Store.LoadFromBase64(Input);
    }
    return false;
  });
  ASSERT_FALSE(Out.HungOrCrashed) << Out.Why;
  EXPECT_TRUE(Out.Loaded) << Out.Error;
  const int Count = static_cast<int>(Names.size());
  EXPECT_EQ(Out.Sections, Case.Where == TWhere::Keys ? 1 : Count);
  EXPECT_EQ(Out.Keys, Count);
}

std::vector<TCrafted> CraftedCases() {
  const TFamily Families[] = {
      {"bit-62 pairs", [] { return Bit62Family(14); }},
      {"long common prefix", [] { return LongPrefixFamily(1 << 14); }},
      {"differing in the last bytes", [] { return LastBytesFamily(1 << 14); }},
  };
  std::vector<TCrafted> Out;
  int Form = 0;
  for (const TFamily& Family : Families)
    for (const TWhere Where : {TWhere::Keys, TWhere::Sections})
      for (const bool IgnoreCase : {true, false})
        Out.push_back({Family, Where, IgnoreCase, static_cast<TForm>(Form++ % 3)});
  return Out;
}

INSTANTIATE_TEST_SUITE_P(Families, CraftedNames, ::testing::ValuesIn(CraftedCases()));

// ----- Many small entries

// A container of the UTF-16 document "<quorel>", Count times Unit(I), "</quorel>", deflated as it
// is made; returns it with the document's size.
std::pair<std::string, std::size_t>
StreamedContainer(std::size_t Count, const std::function<std::string(std::size_t)>& Unit) {
  std::string Deflated;
  std::size_t Length = 0;
  z_stream Z{};
  deflateInit(&Z, 1);
  std::vector<unsigned char> Buffer(1 << 16);
  auto Feed = [&](std::string_view Ascii, int Flush) {
    std::string Units;
    for (const char C : Ascii) Units += {C, '\0'};
    Length += Units.size();
    Z.next_in = reinterpret_cast<Bytef*>(Units.data());
    Z.avail_in = static_cast<uInt>(Units.size());
    do {
      Z.next_out = Buffer.data();
      Z.avail_out = static_cast<uInt>(Buffer.size());
      deflate(&Z, Flush);
      Deflated.append(reinterpret_cast<char*>(Buffer.data()), Buffer.size() - Z.avail_out);
    } while (Z.avail_out == 0);
  };
  Length += 2;
  {
    const std::string Bom = "\xFF\xFE";
    Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Bom.data()));
    Z.avail_in = 2;
    Z.next_out = Buffer.data();
    Z.avail_out = static_cast<uInt>(Buffer.size());
    deflate(&Z, Z_NO_FLUSH);
    Deflated.append(reinterpret_cast<char*>(Buffer.data()), Buffer.size() - Z.avail_out);
  }
  Feed("<quorel>", Z_NO_FLUSH);
  std::string Batch;
  for (std::size_t I = 0; I < Count; ++I) {
    Batch += Unit(I);
    if (Batch.size() > (1 << 16)) {
      Feed(Batch, Z_NO_FLUSH);
      Batch.clear();
    }
  }
  Feed(Batch + "</quorel>", Z_FINISH);
  deflateEnd(&Z);
  return {"ZL" + test::Int32Bytes(static_cast<std::int32_t>(Length)) + Deflated, Length};
}

struct TShape {
  const char* Name;
  std::size_t Count;
  std::function<std::string(std::size_t)> Unit;
  int Sections; // when it loads
  int Keys;
};

void PrintTo(const TShape& Shape, std::ostream* Out) {
  *Out << Shape.Name;
}

class ManySmallEntries : public ::testing::TestWithParam<TShape> {};

// The store's sections and keys count into the limit as the parser's nodes do: such a document
// either loads, whole, or is refused naming the limit; never more than the limit either way.
TEST_P(ManySmallEntries, StayWithinTheLoadLimit) {
  const TShape& Shape = GetParam();
  const auto [Container, Utf16Size] = StreamedContainer(Shape.Count, Shape.Unit);
  [[maybe_unused]] const std::size_t Limit = 3 * Utf16Size + 64 * MiB;
  const TOutcome Out =
      InChild(120, true, [&](TQuorel& Store) { return test::LoadBytes(Store, Container); });
  ASSERT_FALSE(Out.HungOrCrashed) << Out.Why;
  if (Out.Loaded) {
    EXPECT_EQ(Out.Sections, Shape.Sections);
    EXPECT_EQ(Out.Keys, Shape.Keys);
  } else {
    EXPECT_NE(std::string(Out.Error).find("the most a load may take"), std::string::npos)
        << Out.Error;
  }
#if !defined(QUOREL_TEST_SHADOW_MEMORY)
  // Beside the limit: the container and the copy of it the load reads from.
  EXPECT_LE(Out.PeakGrowth, Limit + 2 * Container.size() + 16 * MiB)
      << "peak " << Out.PeakGrowth / MiB << " MiB for a limit of " << Limit / MiB << " MiB";
#endif
}

const TShape Shapes[] = {
    {"one-key sections", 1000000,
     [](std::size_t I) {
       return "<section name=\"s" + std::to_string(I) + "\"><key name=\"k\">v</key></section>";
     },
     1000000, 1000000},
    {"empty sections", 3000000,
     [](std::size_t I) { return "<section name=\"s" + std::to_string(I) + "\"/>"; }, 0, 0},
    {"empty keys", 3000000,
     [](std::size_t I) {
       return I == 0 ? std::string("<section name=\"S\">") + "<key name=\"k0\"/>"
                     : "<key name=\"k" + std::to_string(I) + "\"/>" +
                           (I == 2999999 ? "<key name=\"last\">v</key></section>" : "");
     },
     1, 1},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ManySmallEntries, ::testing::ValuesIn(Shapes));

} // namespace
} // namespace quorel
