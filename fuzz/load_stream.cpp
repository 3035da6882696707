// Bytes of a store file through LoadFromStream: container, inflate, encoding detection, XML.
#include "FuzzCheck.h"

#include <cstring>

namespace {

using namespace quorel;
using namespace quorel::fuzz;

// A stream that is neither memory nor text, so that the load takes the copying path.
class TOtherStream : public TStream {
public:
  TOtherStream(const std::uint8_t* Data, std::size_t Size) : FData(Data, Data + Size) {}
  std::size_t Read(void* Buffer, std::size_t Count) override {
    if (FPosition >= FData.size()) return 0;
    const std::size_t N = std::min(Count, FData.size() - FPosition);
    std::memcpy(Buffer, FData.data() + FPosition, N);
    FPosition += N;
    return N;
  }
  void Write(const void*, std::size_t) override { Fail("the load wrote to its source"); }
  std::size_t Size() const override { return FData.size(); }
  void SetSize(std::size_t) override { Fail("the load resized its source"); }

private:
  std::vector<std::uint8_t> FData;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TMemoryStream Stream;
  Stream.Write(Data, Size);
  Stream.SetPosition(0);
  TQuorel Store;
  Store.SetAutoSave(false);
  const TOutcome Outcome = OutcomeOf(Store, Store.LoadFromStream(Stream));

  // The same bytes reach the same store through any kind of stream and through Base64 text.
  TOtherStream Other(Data, Size);
  Require(LoadInto([&](TQuorel& S) { return S.LoadFromStream(Other); }) == Outcome,
          "a stream of another kind loads differently");
  TStringStream Text(std::string(reinterpret_cast<const char*>(Data), Size));
  Require(LoadInto([&](TQuorel& S) { return S.LoadFromStream(Text); }) == Outcome,
          "a string stream loads differently");
  Stream.SetPosition(0);
  TStringStream Base64;
  Base64EncodeStream(Stream, Base64);
  if (Size > 0) {
    Require(LoadInto([&](TQuorel& S) { return S.LoadFromBase64(Base64.DataString()); }) == Outcome,
            "the Base64 text of the bytes loads differently");
  }

  if (Outcome.Loaded) CheckSavesRoundTrip(Store);
  return 0;
}
