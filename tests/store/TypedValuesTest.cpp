// Typed values: texts other writers leave read as the type or give the default, written values
// read back exactly, nothing is created by reading, and no locale changes either direction.
#include "TestSupport.h"

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorel {
namespace {

// The two ends of the integer range: the tables expect both to be read and written, and the next
// number beyond either to give the default.
constexpr std::int64_t Min64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Max64 = std::numeric_limits<std::int64_t>::max();
constexpr double Inf = std::numeric_limits<double>::infinity();

// A text as a key's value, and what the reader makes of it; nullopt for "gives the default".
template <class T> struct TRead {
  const char* Text;
  // Holds no value for a text that must be refused; value_or then turns it into whichever default
  // is being tried.
  std::optional<T> Value;
};

// Stores each text, reads it with two different defaults (so that a value equal to one default
// cannot pass by luck) and checks that reading created nothing.
template <class T, class TReader>
void CheckReads(const std::vector<TRead<T>>& Cases, T DefaultA, T DefaultB, TReader Reader) {
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string("text \"") + C.Text + "\"");
    // A new store for each text, so that the counts below concern this one key.
    TQuorel Store;
    Store.SetAutoSave(false);
    TQuorelSection& S = Store.Section("S");
    S.WriteString("Key", C.Text);
    // For "abc" read as an integer, the reader must answer -1 the first time and 123 the second;
    // for "42" it must answer 42 both times.
    for (T Default : {DefaultA, DefaultB}) {
      // The key was written as "Key" and is asked for as "KEY": names are found whatever their
      // case.
      const T Got = Reader(S, "KEY", Default);
      const T Want = C.Value.value_or(Default);
      // Floating-point results are compared by their bits, because == takes -0.0 and 0.0 for equal
      // and would miss a lost sign. NaN is unequal even to itself and has many bit patterns, so it
      // is just asked whether it is one.
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(Want))
          EXPECT_TRUE(std::isnan(Got)) << Got;
        else
          EXPECT_EQ(std::bit_cast<std::uint64_t>(Got), std::bit_cast<std::uint64_t>(Want))
              << Got << " != " << Want;
      } else {
        EXPECT_EQ(Got, Want);
      }
    }
    EXPECT_EQ(S.KeyCount(), 1);
    EXPECT_EQ(S.ReadString("Key"), C.Text) << "reading changed the text";
  }
}

// Missing keys, binary content and an empty value give the default; no key or section appears.
template <class T, class TReader> void CheckDefaults(T Default, TReader Reader) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  S.WriteString("Empty", "");
  // The byte is the digit "1", which each of the typed readers would accept as text. Getting the
  // default back shows that binary content is not parsed at all.
  S.Key("Binary").AsStream().Write("1", 1);
  EXPECT_EQ(Reader(S, "Missing", Default), Default);
  EXPECT_EQ(Reader(S, "Empty", Default), Default);
  EXPECT_EQ(Reader(S, "Binary", Default), Default);
  // "Empty" and "Binary" alone: asking for "Missing" has added no key.
  EXPECT_EQ(S.KeyCount(), 2);
  EXPECT_EQ(S.FindKey("Missing"), nullptr);
  EXPECT_EQ(Store.SectionCount(), 1);
}

// Writes each value and checks the exact text stored and that the reader gets the value back.
template <class T, class TWriter, class TReader>
void CheckWrites(const std::vector<std::pair<T, const char*>>& Cases, TWriter Writer,
                 TReader Reader, T Default) {
  for (const auto& [Value, Text] : Cases) {
    SCOPED_TRACE(Text);
    TQuorel Store;
    Store.SetAutoSave(false);
    TQuorelSection& S = Store.Section("S");
    // The key exists beforehand, so the write must replace its value; a writer that added a second
    // key would show in the count.
    S.WriteString("Key", "old");
    Writer(S, "Key", Value);
    EXPECT_EQ(S.KeyCount(), 1);
    EXPECT_EQ(S.ReadString("Key"), Text);
    // The default passed in should not be a value of the table, or a reader that failed on the
    // text would still seem right: 5 is not among the integers and 7.0 not among the floats. For
    // bool no such value exists, so its test runs once with each.
    const T Back = Reader(S, "Key", Default);
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(Value)) {
        EXPECT_TRUE(std::isnan(Back));
        continue;
      }
      // Compared by bits, so that -0.0 written as "-0" must come back with its sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(Back), std::bit_cast<std::uint64_t>(Value));
    } else {
      EXPECT_EQ(Back, Value);
    }
  }
}

// These lambdas give the methods one shape, so that the templates above can call them alike: a
// section, a name and a default or a value.
auto ReadInteger = [](TQuorelSection& S, const char* Name, std::int64_t Default) {
  return S.ReadInteger(Name, Default);
};
auto WriteInteger = [](TQuorelSection& S, const char* Name, std::int64_t Value) {
  S.WriteInteger(Name, Value);
};
auto ReadBool = [](TQuorelSection& S, const char* Name, bool Default) {
  return S.ReadBool(Name, Default);
};
auto WriteBool = [](TQuorelSection& S, const char* Name, bool Value) { S.WriteBool(Name, Value); };
auto ReadFloat = [](TQuorelSection& S, const char* Name, double Default) {
  return S.ReadFloat(Name, Default);
};
auto WriteFloat = [](TQuorelSection& S, const char* Name, double Value) {
  S.WriteFloat(Name, Value);
};

TEST(TypedValues, ReadStringWithDefault) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  S.WriteString("Text", " a b ");
  S.WriteString("Empty", "");
  S.Key("Binary").AsStream().Write("\x01\x02", 2);
  EXPECT_EQ(S.ReadString("text", "d"), " a b ") << "kept exactly, blanks and all";
  // An empty value counts as no value, so the default is given although the key exists.
  EXPECT_EQ(S.ReadString("Empty", "d"), "d");
  EXPECT_EQ(S.ReadString("Missing", "d"), "d");
  EXPECT_EQ(S.ReadString("Missing", ""), "");
  EXPECT_EQ(S.ReadString("Binary", "d"), "?BASE64?AQI=");
  EXPECT_EQ(S.FindKey("Missing"), nullptr);
  // Text, Empty and Binary; none of the reads above added a key.
  EXPECT_EQ(S.KeyCount(), 3);
}

TEST(TypedValues, IntegerTexts) {
  // A sign goes before "0x", never after it, and the range holds for hexadecimal as for decimal:
  // 0x8000000000000000 is 2 to the 63rd, one more than Max64, so it is refused as it stands and
  // accepted with a minus, where it is Min64.
  const std::vector<TRead<std::int64_t>> Cases = {
      {"0", 0},
      {"42", 42},
      {"  42  ", 42},
      {"\t-7\r\n", -7},
      {"+5", 5},
      {"-0", 0},
      {"007", 7}, // leading zeros are decimal, not octal
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"+0xff", 255},
      {"9223372036854775807", Max64},
      {"-9223372036854775808", Min64},
      {"0x7FFFFFFFFFFFFFFF", Max64},
      {"-0x8000000000000000", Min64},
      // Out of range.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0x8000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      // Not integers.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"+", std::nullopt},
      {"0x", std::nullopt},
      {"0x-1", std::nullopt},
      {"0x+1", std::nullopt},
      {"0xg", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"0b101", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt}, // a full-width digit one
  };
  // Neither default is an expected value in the table, so a good text that was wrongly refused
  // cannot pass.
  CheckReads<std::int64_t>(Cases, -1, 123, ReadInteger);
  CheckDefaults<std::int64_t>(99, ReadInteger);
}

TEST(TypedValues, IntegerValues) {
  // Min64 matters most here: its magnitude, 9223372036854775808, does not fit the type, so code
  // that negates the number first or parses the digits before the sign would overflow.
  CheckWrites<std::int64_t>({{0, "0"},
                             {1, "1"},
                             {-1, "-1"},
                             {640, "640"},
                             {Max64, "9223372036854775807"},
                             {Min64, "-9223372036854775808"}},
                            WriteInteger, ReadInteger, 5);
}

TEST(TypedValues, BoolTexts) {
  // Four pairs of words are known, in any case and with blanks around them. Numbers are matched as
  // words and not by value: "1" is true, but "01" and "2" give the default.
  const std::vector<TRead<bool>> Cases = {
      {"1", true},
      {"0", false},
      {"true", true},
      {"false", false},
      {"TRUE", true},
      {"False", false},
      {"yes", true},
      {"no", false},
      {"Yes", true},
      {"NO", false},
      {"on", true},
      {"off", false},
      {"On", true},
      {"OFF", false},
      {"  yes\t", true},
      {"\r\n0 ", false},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"-1", std::nullopt},
      {"01", std::nullopt},
      {"y", std::nullopt},
      {"t", std::nullopt},
      {"enabled", std::nullopt},
      {"true1", std::nullopt},
      {"tru e", std::nullopt},
      {"o n", std::nullopt},
      {"\xC3\xBE"
       "rue",
       std::nullopt},
  };
  // Bool has just two values, so a refused text is recognised by answering false to the first
  // default and true to the second.
  CheckReads<bool>(Cases, false, true, ReadBool);
  CheckDefaults<bool>(true, ReadBool);
  // This is the call that counts for binary content: its byte is "1", so with the default true a
  // wrongly parsed value would look right.
  CheckDefaults<bool>(false, ReadBool);
}

TEST(TypedValues, BoolValues) {
  // Each default agrees with one of the two values, so it takes both runs to show that "1" and "0"
  // are really read.
  CheckWrites<bool>({{true, "1"}, {false, "0"}}, WriteBool, ReadBool, false);
  CheckWrites<bool>({{true, "1"}, {false, "0"}}, WriteBool, ReadBool, true);
}

TEST(TypedValues, FloatTexts) {
  // Written without a leading or trailing digit, with an exponent or as a named infinity, a number
  // is accepted; a hexadecimal float is not, although integers may be hexadecimal. A number too
  // large gives the default instead of infinity, and "-0" keeps its sign.
  const std::vector<TRead<double>> Cases = {
      {"0", 0.0},
      {"1.5", 1.5},
      {" -0.25 ", -0.25},
      {"+2.5", 2.5},
      {"-0", -0.0},
      {"10", 10.0},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"0.1", 0.1},
      {"1.7976931348623157e308", DBL_MAX},
      {"inf", Inf},
      {"-inf", -Inf},
      {"Infinity", Inf},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"1e999", std::nullopt}, // out of range
      {"-1e999", std::nullopt},
      {"", std::nullopt},
      {"1,5", std::nullopt}, // a comma is no decimal point, whatever the locale
      {"1.5.1", std::nullopt},
      {"abc", std::nullopt},
      {"1.5x", std::nullopt},
      {"1 5", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"0x1p3", std::nullopt},
  };
  // Neither default appears among the expected values, so a good text that gave the default would
  // fail.
  CheckReads<double>(Cases, -1.0, 3.25, ReadFloat);
  CheckDefaults<double>(0.5, ReadFloat);
}

TEST(TypedValues, FloatValues) {
  // The text is the shortest that reads back as the same double: 0.1 stays "0.1", while a third
  // needs sixteen digits. An exponent has at least two digits, hence "1e-07". 5e-324 is the
  // smallest double above zero, and DBL_MIN the smallest at full precision.
  const std::vector<std::pair<double, const char*>> Cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {Inf, "inf"},
      {-Inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  CheckWrites<double>(Cases, WriteFloat, ReadFloat, 7.0);

  // Any double reads back bit for bit.
  std::mt19937_64 Gen(2024);
  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  for (int I = 0; I < 20000; ++I) {
    // Random bits taken as a double reach all magnitudes, which random numbers from a range would
    // not. The generator has a fixed seed, so a value that fails comes up again on the next run.
    const double Value = std::bit_cast<double>(Gen());
    // The text "nan" cannot carry the bits by which one NaN differs from another, so a comparison
    // by bits would fail.
    if (std::isnan(Value)) continue;
    S.WriteFloat("K", Value);
    // Stops at the first value that differs, and shows its text.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(S.ReadFloat("K", 0)),
              std::bit_cast<std::uint64_t>(Value))
        << S.ReadString("K");
  }
}

// A program that set a German locale still reads and writes "." as the decimal point.
TEST(TypedValues, FloatsIgnoreTheLocale) {
  // With a null pointer setlocale just tells the current locale. The answer is copied into a
  // string because later calls may overwrite it.
  const std::string Saved = std::setlocale(LC_ALL, nullptr);
  const char* Found = nullptr;
  // Systems spell the locale's name differently. A name that is unknown changes nothing, and the
  // first that is known is in force at once.
  for (const char* Name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
    if (std::setlocale(LC_ALL, Name)) {
      Found = Name;
      break;
    }
  // Nothing has to be restored here, since none of the attempts changed the locale.
  if (!Found) GTEST_SKIP() << "no de_DE locale here (scripts/setup generates de_DE.UTF-8)";
  std::locale Named;
  try {
    Named = std::locale(Found);
  } catch (const std::runtime_error&) {
    // The C locale has already been changed by the loop above, and the skip leaves the test at
    // once, so it is put back first.
    std::setlocale(LC_ALL, Saved.c_str());
    GTEST_SKIP() << "the C library has " << Found << " but the C++ library has no such locale";
  }
  // Sets the locale for the C++ library too, as streams made from now on take their number format
  // from it. The former one is returned and kept for the end.
  const std::locale SavedGlobal = std::locale::global(Named);
  // The locale really is in force: the C library now writes a comma.
  char Printed[16];
  std::snprintf(Printed, sizeof Printed, "%.1f", 1.5);
  // Were the point still printed here, the checks below would pass without having tested anything.
  EXPECT_STREQ(Printed, "1,5");

  TQuorel Store;
  Store.SetAutoSave(false);
  TQuorelSection& S = Store.Section("S");
  // Large enough to show both habits of the locale, which would write it as 1.234,5.
  S.WriteFloat("K", 1234.5);
  EXPECT_EQ(S.ReadString("K"), "1234.5");
  EXPECT_EQ(S.ReadFloat("K", 0), 1234.5);
  S.WriteString("K", "1,5");
  // Even in the locale whose way of writing this is, the comma is refused as a whole: neither 1.5
  // nor the leading 1 is read.
  EXPECT_EQ(S.ReadFloat("K", 7), 7);
  S.WriteInteger("K", -1234567);
  EXPECT_EQ(S.ReadString("K"), "-1234567") << "no grouping";
  EXPECT_EQ(S.ReadInteger("K", 0), -1234567);

  // The C++ locale goes back first, because setting a named one also sets the C locale; setlocale
  // then has the last word. The checks above are EXPECT and not ASSERT, so a failed one still gets
  // here and later tests do not run in German.
  std::locale::global(SavedGlobal);
  std::setlocale(LC_ALL, Saved.c_str());
}

} // namespace
} // namespace quorel
