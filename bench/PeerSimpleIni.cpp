// SimpleIni, with its case-insensitive (default) or case-sensitive name rule.
#include "Peers.h"

// Header-only, as upstream ships it; values are plain bytes here, so no converter is needed.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <stdexcept>
#include <variant>

namespace bench {

namespace {

template <class TIni> class TSimpleIniPeer : public TPeer {
public:
  explicit TSimpleIniPeer(std::string Name) : FName(std::move(Name)) {}
  std::string Name() const override { return FName; }

  void Build(const TWorkload& W) override {
    Fresh();
    for (const TSectionData& S : W.Sections)
      for (const auto& [Key, Value] : S.Keys)
        FIni->SetValue(S.Name.c_str(), Key.c_str(), Value.c_str());
    if (!W.BlobKey.empty())
      FIni->SetValue(W.BlobSection.c_str(), W.BlobKey.c_str(), W.BlobText.c_str());
  }

  void Save(const std::string& File) override {
    if (FIni->SaveFile(File.c_str()) < 0) throw std::runtime_error("SimpleIni save " + File);
  }

  void Load(const std::string& File) override {
    Fresh();
    if (FIni->LoadFile(File.c_str()) < 0) throw std::runtime_error("SimpleIni load " + File);
  }

  std::uint64_t ReadBack(const TWorkload& W) override {
    std::uint64_t Sum = 0;
    for (const TSectionData& S : W.Sections)
      for (const auto& Key : S.Keys)
        Sum = Mix(Sum, FIni->GetValue(S.Name.c_str(), Key.first.c_str(), ""));
    if (!W.BlobKey.empty())
      Sum = Mix(Sum, FIni->GetValue(W.BlobSection.c_str(), W.BlobKey.c_str(), ""));
    return Sum;
  }

  std::size_t Lookup(const std::string& Section, const std::string& Key) override {
    // Values are handed out as the store's own text; a caller keeping one copies it.
    return std::string(FIni->GetValue(Section.c_str(), Key.c_str(), "")).size();
  }

  void Reset() override { FIni.reset(); }

private:
  void Fresh() { FIni = std::make_unique<TIni>(true, false, false); }

  std::string FName;
  std::unique_ptr<TIni> FIni;
};

} // namespace

std::unique_ptr<TPeer> MakeSimpleIni(bool IgnoreCase) {
  if (IgnoreCase) return std::make_unique<TSimpleIniPeer<CSimpleIniA>>("SimpleIni");
  return std::make_unique<TSimpleIniPeer<CSimpleIniCaseA>>("SimpleIni (case-sensitive)");
}

} // namespace bench
