// The direct reading of the store's own document shape against the XML parser's reading: for any
// text, the same store or the same failure, message and place included.
#include "Document.h"
#include "FuzzCheck.h"

using namespace quorel;
using namespace quorel::fuzz;

namespace {

struct TReadOutcome {
  bool Loaded;
  std::string Error;
  std::vector<std::string> Content;
  bool operator==(const TReadOutcome&) const = default;
};

TReadOutcome ReadWith(const std::uint8_t* Data, std::size_t Size, detail::TReading Reading) {
  TQuorel Store;
  Store.SetAutoSave(false);
  TReadOutcome Out{true, {}, {}};
  try {
    detail::ReadDocument({Data, Size}, Store, Reading);
  } catch (const std::exception& Error) {
    Out.Loaded = false;
    Out.Error = Error.what();
  }
  Out.Content = Entries(Store);
  return Out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const TReadOutcome Direct = ReadWith(Data, Size, detail::TReading::Direct);
  const TReadOutcome Parsed = ReadWith(Data, Size, detail::TReading::ParserOnly);
  Require(Direct == Parsed, "the direct reading and the parser's disagree: " +
                                (Direct.Loaded ? std::string("loaded") : Direct.Error) + " / " +
                                (Parsed.Loaded ? std::string("loaded") : Parsed.Error));
  return 0;
}
