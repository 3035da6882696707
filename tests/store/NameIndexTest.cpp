// The name index under names made to collide: names computed against the index's own seed to
// share one home slot (the low bits of their hash) are placed, looked up and removed with a
// number of probes linear in their count, because the index hashes itself again under a new seed
// once probing grows long.
#include "NameIndex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorel::detail {
namespace {

struct TNamed {
  std::string Text;
  std::string_view Name() const { return Text; }
};

// Count names that all hash to the same low HomeBits under Seed, as the index hashes them.
std::vector<std::unique_ptr<TNamed>> SharingAHome(std::uint64_t Seed, std::size_t Count) {
  constexpr std::uint32_t HomeBits = (1u << 13) - 1; // wider than the table grows for Count
  std::vector<std::unique_ptr<TNamed>> Out;
  std::uint32_t Home = 0;
  for (std::uint64_t I = 0; Out.size() < Count; ++I) {
    std::string Name = "n" + std::to_string(I);
    const auto Hash = static_cast<std::uint32_t>(HashNameIgnoringCase(Name, SipKeyFromSeed(Seed)));
    if (Out.empty()) Home = Hash & HomeBits;
    if ((Hash & HomeBits) == Home) Out.push_back(std::make_unique<TNamed>(TNamed{std::move(Name)}));
  }
  return Out;
}

// The index's bound on probing before it hashes again, with room for the growth in between.
std::size_t LinearProbes(std::size_t Count) {
  return 16 * Count + 2048;
}

enum class TAdd { Add, FindFirstOrAdd };

class CollidingNames : public ::testing::TestWithParam<TAdd> {};

TEST_P(CollidingNames, CostProbesLinearInTheirCount) {
  constexpr std::size_t Count = 1000;
  TNameIndex<TNamed> Index;
  const std::uint64_t Seed = Index.Seed();
  const auto Names = SharingAHome(Seed, Count);
  std::size_t MostProbes = 0;
  for (const auto& Name : Names) {
    if (GetParam() == TAdd::Add)
      Index.Add(Name.get());
    else
      EXPECT_EQ(Index.FindFirstOrAdd(Name->Name(), false, [&] { return Name.get(); }), Name.get());
    MostProbes = std::max(MostProbes, Index.Probes());
  }
  // Placed under their seed, the names would take Count * Count / 2 probes.
  EXPECT_NE(Index.Seed(), Seed) << "the index never hashed itself again";
  EXPECT_LE(MostProbes, LinearProbes(Count));
  for (const auto& Name : Names) {
    EXPECT_EQ(Index.FindFirst(Name->Name(), true), Name.get());
    EXPECT_EQ(Index.FindLast(Name->Name(), false), Name.get());
  }
  for (const auto& Name : Names) Index.Remove(Name.get());
  for (const auto& Name : Names) EXPECT_EQ(Index.FindFirst(Name->Name(), true), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ways, CollidingNames, ::testing::Values(TAdd::Add, TAdd::FindFirstOrAdd),
                         [](const ::testing::TestParamInfo<TAdd>& Info) {
                           return Info.param == TAdd::Add ? "Add" : "FindFirstOrAdd";
                         });

} // namespace
} // namespace quorel::detail
