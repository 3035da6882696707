// Quorel itself, and a bare pugixml document of the same shape (a lower bound for the XML work).
#include "Peers.h"
#include <quorel/Quorel.h>

#include <pugixml.hpp>
#include <stdexcept>

namespace bench {

namespace {

class TQuorelPeer : public TPeer {
public:
  TQuorelPeer(bool Compress, bool IndexWalk) : FCompress(Compress), FIndexWalk(IndexWalk) {}
  // The index walk is tested first, so its name hides the compression flag. PeerByName compares
  // against these exact strings.
  std::string Name() const override {
    return FIndexWalk ? "Quorel (index walk)" : FCompress ? "Quorel (compressed)" : "Quorel";
  }
  std::string Extension() const override { return ".quorel"; }

  void Build(const TWorkload& W) override {
    Fresh();
    for (const TSectionData& S : W.Sections) {
      // The section is found by name once and the reference reused for all its keys, whereas
      // ReadBackByName finds it again for each value.
      quorel::TQuorelSection& Section = FStore->Section(S.Name);
      for (const auto& [Key, Value] : S.Keys) Section.WriteString(Key, Value);
    }
    if (!W.BlobKey.empty()) {
      // The raw bytes of W.Blob go in through the key's stream, not W.BlobText, which the
      // text-based peers store.
      quorel::TMemoryStream& Stream = FStore->Section(W.BlobSection).Key(W.BlobKey).AsStream();
      Stream.Write(W.Blob.data(), W.Blob.size());
    }
  }

  void Save(const std::string& File) override {
    if (!FStore->SaveToFile(File)) throw std::runtime_error(FStore->LastError());
  }

  void Load(const std::string& File) override {
    Fresh();
    if (!FStore->LoadFromFile(File)) throw std::runtime_error(FStore->LastError());
  }

  std::uint64_t ReadBack(const TWorkload& W) override {
    return FIndexWalk ? WalkBack(W) : ReadBackByName(W);
  }

  std::size_t Lookup(const std::string& Section, const std::string& Key) override {
    return FStore->Section(Section).ReadString(Key).size();
  }

  void Reset() override { FStore.reset(); }

  bool SetIgnoreCase(bool IgnoreCase) override {
    // Kept in the field as well as applied to the current store, because Build and Load replace
    // the store and Fresh sets the rule again from here.
    FIgnoreCase = IgnoreCase;
    if (FStore) FStore->SetIgnoreCase(IgnoreCase);
    return true;
  }

private:
  std::uint64_t ReadBackByName(const TWorkload& W) {
    std::uint64_t Sum = 0;
    for (const TSectionData& S : W.Sections)
      for (const auto& Key : S.Keys) Sum = Mix(Sum, FStore->Section(S.Name).ReadString(Key.first));
    if (!W.BlobKey.empty())
      Sum = Mix(Sum, FStore->Section(W.BlobSection).Key(W.BlobKey).AsStream().View());
    return Sum;
  }

  // Visits what the store holds in index order and uses W only to recognise the blob. Mix depends
  // on order, so the sum can differ from ReadBackByName's when the store's order isn't the
  // workload's.
  std::uint64_t WalkBack(const TWorkload& W) {
    std::uint64_t Sum = 0;
    for (int S = 0; S < FStore->SectionCount(); ++S) {
      quorel::TQuorelSection& Section = FStore->Sections(S);
      // Decided once per section, so key names are compared only inside the blob's section.
      const bool BlobSection = !W.BlobKey.empty() && Section.Name() == W.BlobSection;
      for (int K = 0; K < Section.KeyCount(); ++K) {
        quorel::TQuorelKey& Key = Section.Keys(K);
        if (BlobSection && Key.Name() == W.BlobKey) {
          const quorel::TMemoryStream& Stream = Key.AsStream();
          Sum = Mix(Sum, Stream.View());
        } else {
          Sum = Mix(Sum, Key.AsString());
        }
      }
    }
    return Sum;
  }

  // Replaces any earlier store and applies this peer's settings before data goes in.
  void Fresh() {
    FStore = std::make_unique<quorel::TQuorel>();
    FStore->SetAutoSave(false);
    FStore->SetCompress(FCompress);
    FStore->SetIgnoreCase(FIgnoreCase);
  }

  bool FCompress;
  bool FIndexWalk;
  bool FIgnoreCase = true;
  std::unique_ptr<quorel::TQuorel> FStore;
};

// The same elements, attributes and text as a Quorel document, through pugixml alone.
class TPugixmlPeer : public TPeer {
public:
  std::string Name() const override { return "pugixml"; }
  std::string Extension() const override { return ".xml"; }

  void Build(const TWorkload& W) override {
    FDocument = std::make_unique<pugi::xml_document>();
    pugi::xml_node Root = FDocument->append_child("quorel");
    for (const TSectionData& S : W.Sections) {
      pugi::xml_node Section = Root.append_child("section");
      Section.append_attribute("name").set_value(S.Name.c_str());
      for (const auto& [Key, Value] : S.Keys) {
        pugi::xml_node K = Section.append_child("key");
        K.append_attribute("name").set_value(Key.c_str());
        K.append_child(pugi::node_pcdata).set_value(Value.c_str());
      }
      // The blob's key follows the section's own keys, and it is written only if BlobSection is
      // among W.Sections.
      if (!W.BlobKey.empty() && S.Name == W.BlobSection) {
        pugi::xml_node K = Section.append_child("key");
        K.append_attribute("name").set_value(W.BlobKey.c_str());
        const std::string Text = std::string(quorel::BinaryValuePrefix) + W.BlobText;
        K.append_child(pugi::node_pcdata).set_value(Text.c_str());
      }
    }
  }

  void Save(const std::string& File) override {
    // Indents by two spaces and writes UTF-16 little-endian with a byte order mark, from which
    // encoding_auto in Load can recognise the encoding.
    if (!FDocument->save_file(File.c_str(), "  ", pugi::format_indent | pugi::format_write_bom,
                              pugi::encoding_utf16_le))
      throw std::runtime_error("pugixml cannot save " + File);
  }

  void Load(const std::string& File) override {
    FDocument = std::make_unique<pugi::xml_document>();
    if (!FDocument->load_file(File.c_str(), pugi::parse_default, pugi::encoding_auto))
      throw std::runtime_error("pugixml cannot load " + File);
  }

  // Walks the document's own tree and ignores the workload. Section and key names are mixed in
  // too, so the sum isn't comparable with those of peers that mix values alone.
  std::uint64_t ReadBack(const TWorkload&) override {
    std::uint64_t Sum = 0;
    for (pugi::xml_node Section : FDocument->document_element().children("section")) {
      Sum = Mix(Sum, Section.attribute("name").value());
      for (pugi::xml_node Key : Section.children("key")) {
        Sum = Mix(Sum, Key.attribute("name").value());
        // Gives an empty string, not null, for a key without text.
        Sum = Mix(Sum, Key.text().get());
      }
    }
    return Sum;
  }

  // Every call throws, so callers must leave this peer out of lookup runs.
  std::size_t Lookup(const std::string&, const std::string&) override {
    throw std::logic_error("a bare document has no lookup");
  }

  void Reset() override { FDocument.reset(); }

private:
  std::unique_ptr<pugi::xml_document> FDocument;
};

} // namespace

std::unique_ptr<TPeer> MakeQuorel(bool Compress) {
  return std::make_unique<TQuorelPeer>(Compress, false);
}
std::unique_ptr<TPeer> MakeQuorelIndexWalk() {
  return std::make_unique<TQuorelPeer>(false, true);
}
std::unique_ptr<TPeer> MakePugixml() {
  return std::make_unique<TPugixmlPeer>();
}

// The compressed and index-walk variants of Quorel are left out here; PeerByName makes them
// itself.
std::vector<std::unique_ptr<TPeer>> AllPeers() {
  std::vector<std::unique_ptr<TPeer>> Peers;
  Peers.push_back(MakeQuorel(false));
#ifdef QUOREL_BENCH_GLIB
  Peers.push_back(MakeGKeyFile());
#endif
#ifdef QUOREL_BENCH_QT
  Peers.push_back(MakeQSettings());
#endif
#ifdef QUOREL_BENCH_SIMPLEINI
  Peers.push_back(MakeSimpleIni(true));
#endif
  Peers.push_back(MakePugixml());
  return Peers;
}

std::unique_ptr<TPeer> PeerByName(const std::string& Name) {
  if (Name == "Quorel (compressed)") return MakeQuorel(true);
  if (Name == "Quorel (index walk)") return MakeQuorelIndexWalk();
  // Builds the whole list to compare names. The match is moved out, since a unique_ptr can't be
  // copied, and the other peers are destroyed with the vector on return.
  for (auto& Peer : AllPeers())
    if (Peer->Name() == Name) return std::move(Peer);
  throw std::invalid_argument("no peer " + Name);
}

} // namespace bench
