// What every harness checks besides survival: a store that loaded completely saves, in every
// form, and reading that save back gives the same store.
#pragma once

#include "Quorel.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace quorel::fuzz {

// Reports a broken property as a crash, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& What) {
  std::fprintf(stderr, "property broken: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Require(bool Holds, const std::string& What) {
  if (!Holds) Fail(What);
}

// The store in order: "[section]", then "key=value" for each of its keys.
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

// The outcome of one load, to compare two ways of loading the same content.
struct TOutcome {
  bool Loaded;
  bool Compress;
  std::vector<std::string> Content;
  bool operator==(const TOutcome&) const = default;
};

inline TOutcome OutcomeOf(TQuorel& Store, bool Loaded) {
  if (Loaded)
    Require(Store.LastError().empty(), "a complete load leaves an error: " + Store.LastError());
  else
    Require(!Store.LastError().empty(), "a failed load says nothing");
  return {Loaded, Store.Compress(), Entries(Store)};
}

template <class TLoad> TOutcome LoadInto(TLoad Load) {
  TQuorel Store;
  Store.SetAutoSave(false);
  const bool Loaded = Load(Store);
  return OutcomeOf(Store, Loaded);
}

// A save that the store's own loads do not read back the same is a fault, and so is a save that
// refuses what a load produced.
inline void CheckSavesRoundTrip(TQuorel& Store) {
  const std::vector<std::string> Expected = Entries(Store);
  for (const bool Compress : {false, true}) {
    Store.SetCompress(Compress);
    const std::string Form = Compress ? "compressed" : "plain";
    TMemoryStream Bytes;
    std::string Text, Base64;
    try {
      Store.SaveToStream(Bytes);
      Text = Store.SaveToString();
      Base64 = Store.SaveToBase64();
    } catch (const std::exception& Error) {
      Fail("a loaded store does not save (" + Form + "): " + Error.what());
    }
    Require(Entries(Store) == Expected, "saving changed a packed store (" + Form + ")");

    Bytes.SetPosition(0);
    const TOutcome FromBytes = LoadInto([&](TQuorel& S) { return S.LoadFromStream(Bytes); });
    Require(FromBytes == TOutcome{true, Compress, Expected},
            "the saved bytes do not load back the same (" + Form + ")");
    const TOutcome FromText = LoadInto([&](TQuorel& S) { return S.LoadFromString(Text); });
    Require(FromText == TOutcome{true, Compress, Expected},
            "the saved text does not load back the same (" + Form + ")");
    const TOutcome FromBase64 = LoadInto([&](TQuorel& S) { return S.LoadFromBase64(Base64); });
    Require(FromBase64 == TOutcome{true, Compress, Expected},
            "the saved Base64 text does not load back the same (" + Form + ")");
  }
}

} // namespace quorel::fuzz
