// Text pasted in as a whole store: LoadFromString and LoadFromBase64, XML text or Base64 text.
#include "FuzzCheck.h"

using namespace quorel;
using namespace quorel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  TQuorel Store;
  Store.SetAutoSave(false);
  const TOutcome Outcome = OutcomeOf(Store, Store.LoadFromString(Text));

  // Both loaders tell XML from Base64 by the first non-blank character, so they agree.
  Require(LoadInto([&](TQuorel& S) { return S.LoadFromBase64(Text); }) == Outcome,
          "LoadFromBase64 and LoadFromString disagree");

  if (Outcome.Loaded) CheckSavesRoundTrip(Store);
  return 0;
}
