// GLib's GKeyFile.
#include "Peers.h"

#include <glib.h>
#include <stdexcept>

namespace bench {

namespace {

// Takes over the error and always throws. The message text belongs to the GError, so it is copied
// before the error is freed; a null Error gives "What: failed".
[[noreturn]] void Fail(const char* What, GError* Error) {
  std::string Message = std::string(What) + ": " + (Error ? Error->message : "failed");
  if (Error) g_error_free(Error);
  throw std::runtime_error(Message);
}

class TGKeyFilePeer : public TPeer {
public:
  ~TGKeyFilePeer() override { Reset(); }
  std::string Name() const override { return "GKeyFile"; }

  void Build(const TWorkload& W) override {
    // Starting empty keeps the keys of an earlier Build or Load out of this store.
    Fresh();
    for (const TSectionData& S : W.Sections)
      for (const auto& [Key, Value] : S.Keys)
        g_key_file_set_string(FFile, S.Name.c_str(), Key.c_str(), Value.c_str());
    if (!W.BlobKey.empty())
      g_key_file_set_string(FFile, W.BlobSection.c_str(), W.BlobKey.c_str(), W.BlobText.c_str());
  }

  // g_file_set_contents underneath: a file that exists is replaced as durably as Quorel replaces
  // it (the new file flushed, renamed, the folder flushed); a new one is written and renamed with
  // no flush at all.
  void Save(const std::string& File) override {
    // GLib needs the error pointer to be null on entry and sets it only on failure.
    GError* Error = nullptr;
    if (!g_key_file_save_to_file(FFile, File.c_str(), &Error)) Fail("GKeyFile save", Error);
  }

  void Load(const std::string& File) override {
    Fresh();
    GError* Error = nullptr;
    if (!g_key_file_load_from_file(FFile, File.c_str(), G_KEY_FILE_NONE, &Error))
      Fail("GKeyFile load", Error);
  }

  std::uint64_t ReadBack(const TWorkload& W) override {
    std::uint64_t Sum = 0;
    const auto Read = [&](const std::string& Section, const std::string& Key) {
      // Returns a newly allocated copy with escapes resolved, or null when the key is missing, so
      // each call needs its own g_free.
      gchar* Value = g_key_file_get_string(FFile, Section.c_str(), Key.c_str(), nullptr);
      // Mix takes a string_view, which must not be built from null, so a missing key counts like
      // an empty value.
      Sum = Mix(Sum, Value ? Value : "");
      g_free(Value);
    };
    for (const TSectionData& S : W.Sections)
      for (const auto& Key : S.Keys) Read(S.Name, Key.first);
    if (!W.BlobKey.empty()) Read(W.BlobSection, W.BlobKey);
    return Sum;
  }

  std::size_t Lookup(const std::string& Section, const std::string& Key) override {
    gchar* Value = g_key_file_get_string(FFile, Section.c_str(), Key.c_str(), nullptr);
    // Counted in bytes before the copy is freed: "abc" gives 3, a missing key 0.
    const std::size_t N = Value ? std::char_traits<char>::length(Value) : 0;
    g_free(Value);
    return N;
  }

  void Reset() override {
    if (FFile) g_key_file_free(FFile);
    // Cleared so that a later Reset, such as the destructor's, doesn't free the store twice.
    FFile = nullptr;
  }

private:
  void Fresh() {
    Reset();
    FFile = g_key_file_new();
  }

  GKeyFile* FFile = nullptr;
};

} // namespace

std::unique_ptr<TPeer> MakeGKeyFile() {
  return std::make_unique<TGKeyFilePeer>();
}

} // namespace bench
