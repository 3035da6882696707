// Integers, booleans and floating-point numbers kept as key values in text form.
#include "Blanks.h"
#include "NameIndex.h"
#include "Quorel.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace quorel {

namespace {

// The whole of S as an optionally signed decimal or "0x" hexadecimal number in range.
std::optional<std::int64_t> ParseInteger(std::string_view S) {
  bool Negative = false;
  if (!S.empty() && (S.front() == '+' || S.front() == '-')) {
    Negative = S.front() == '-';
    S.remove_prefix(1);
  }
  int Base = 10;
  if (S.size() > 2 && S[0] == '0' && (S[1] == 'x' || S[1] == 'X')) {
    Base = 16;
    S.remove_prefix(2);
  }
  // from_chars would take a second sign after the one above; digits must follow at once.
  if (S.empty() || S.front() == '+' || S.front() == '-') return std::nullopt;
  std::uint64_t Magnitude = 0;
  auto [End, Error] = std::from_chars(S.data(), S.data() + S.size(), Magnitude, Base);
  if (Error != std::errc() || End != S.data() + S.size()) return std::nullopt;
  constexpr std::uint64_t Max = std::numeric_limits<std::int64_t>::max();
  if (!Negative) {
    if (Magnitude > Max) return std::nullopt;
    return static_cast<std::int64_t>(Magnitude);
  }
  if (Magnitude > Max + 1) return std::nullopt;
  // Negating in unsigned arithmetic reaches the smallest value without overflow.
  return static_cast<std::int64_t>(0 - Magnitude);
}

std::optional<bool> ParseBool(std::string_view S) {
  static constexpr std::array<std::string_view, 4> Trues = {"1", "true", "yes", "on"};
  static constexpr std::array<std::string_view, 4> Falses = {"0", "false", "no", "off"};
  for (std::size_t I = 0; I < Trues.size(); ++I) {
    if (detail::SameNameIgnoringCase(S, Trues[I])) return true;
    if (detail::SameNameIgnoringCase(S, Falses[I])) return false;
  }
  return std::nullopt;
}

std::optional<double> ParseFloat(std::string_view S) {
  // from_chars takes no "+"; accept it as the integers do, but not a sign after it.
  if (!S.empty() && S.front() == '+') {
    S.remove_prefix(1);
    if (S.empty() || S.front() == '-') return std::nullopt;
  }
  double Value = 0;
  auto [End, Error] = std::from_chars(S.data(), S.data() + S.size(), Value);
  if (Error != std::errc() || End != S.data() + S.size()) return std::nullopt;
  return Value;
}

} // namespace

std::string_view TQuorelSection::PlainText(std::string_view Name) {
  TQuorelKey* Key = FindKey(Name);
  if (!Key) return {};
  // Binary content is never a number; encoding it just to find that out would be waste.
  if (const TMemoryStream* Content = Key->Stream(); Content && Content->Size() > 0) return {};
  return detail::TrimBlanks(Key->Text());
}

std::string TQuorelSection::ReadString(std::string_view Name, std::string_view Default) {
  TQuorelKey* Key = FindKey(Name);
  if (!Key) return std::string(Default);
  const std::string_view Value = Key->Value();
  return Value.empty() ? std::string(Default) : std::string(Value);
}

std::int64_t TQuorelSection::ReadInteger(std::string_view Name, std::int64_t Default) {
  return ParseInteger(PlainText(Name)).value_or(Default);
}

bool TQuorelSection::ReadBool(std::string_view Name, bool Default) {
  return ParseBool(PlainText(Name)).value_or(Default);
}

double TQuorelSection::ReadFloat(std::string_view Name, double Default) {
  return ParseFloat(PlainText(Name)).value_or(Default);
}

void TQuorelSection::WriteInteger(std::string_view Name, std::int64_t Value) {
  char Buffer[24];
  WriteString(Name, std::string(Buffer, std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr));
}

void TQuorelSection::WriteBool(std::string_view Name, bool Value) {
  WriteString(Name, Value ? "1" : "0");
}

void TQuorelSection::WriteFloat(std::string_view Name, double Value) {
  // Enough for the longest shortest form, "-2.2250738585072014e-308".
  char Buffer[32];
  WriteString(Name, std::string(Buffer, std::to_chars(Buffer, Buffer + sizeof Buffer, Value).ptr));
}

} // namespace quorel
