// Qt's QSettings in INI format.
#include "Peers.h"

#include <QSettings>
#include <QString>
#include <atomic>
#include <stdexcept>
#include <unistd.h>

namespace bench {

namespace {

class TQSettingsPeer : public TPeer {
public:
  ~TQSettingsPeer() override { Reset(); }
  std::string Name() const override { return "QSettings"; }

  void Build(const TWorkload& W) override {
    // QSettings always stands for a file; a new name each time keeps its cache out of the figure.
    Open(BenchFile("qsettings-build-" + std::to_string(FSerial++) + ".ini"));
    for (const TSectionData& S : W.Sections) {
      FSettings->beginGroup(QString::fromStdString(S.Name));
      for (const auto& [Key, Value] : S.Keys)
        FSettings->setValue(QString::fromStdString(Key), QString::fromStdString(Value));
      FSettings->endGroup();
    }
    if (!W.BlobKey.empty())
      FSettings->setValue(QString::fromStdString(W.BlobSection + "/" + W.BlobKey),
                          QString::fromStdString(W.BlobText));
  }

  void Save(const std::string& File) override {
    // The store is bound to its file; sync writes it there, then it moves to the name asked for.
    FSettings->sync();
    if (FSettings->status() != QSettings::NoError) throw std::runtime_error("QSettings save");
    if (std::rename(FFile.c_str(), File.c_str()) != 0) throw std::runtime_error("rename " + File);
    FFile = File;
  }

  void Load(const std::string& File) override {
    // Qt caches parsed files by name; a fresh link makes it read the file again.
    const std::string Link = BenchFile("qsettings-load-" + std::to_string(FSerial++) + ".ini");
    if (::link(File.c_str(), Link.c_str()) != 0) throw std::runtime_error("link " + Link);
    Open(Link);
    FUnlink = true;
    FSettings->childGroups(); // reads the file
    if (FSettings->status() != QSettings::NoError) throw std::runtime_error("QSettings load");
  }

  std::uint64_t ReadBack(const TWorkload& W) override {
    std::uint64_t Sum = 0;
    const auto Read = [&](const std::string& Section, const std::string& Key) {
      const QString Value =
          FSettings->value(QString::fromStdString(Section + "/" + Key)).toString();
      Sum = Sum * 0x100000001B3ull ^ static_cast<std::uint64_t>(Value.size());
    };
    for (const TSectionData& S : W.Sections)
      for (const auto& Key : S.Keys) Read(S.Name, Key.first);
    if (!W.BlobKey.empty()) Read(W.BlobSection, W.BlobKey);
    return Sum;
  }

  std::size_t Lookup(const std::string& Section, const std::string& Key) override {
    return static_cast<std::size_t>(
        FSettings->value(QString::fromStdString(Section + "/" + Key)).toString().size());
  }

  void Reset() override {
    if (!FSettings) return;
    FSettings.reset();
    if (FUnlink) ::unlink(FFile.c_str());
    FUnlink = false;
  }

private:
  void Open(const std::string& File) {
    Reset();
    FFile = File;
    FSettings = std::make_unique<QSettings>(QString::fromStdString(File), QSettings::IniFormat);
  }

  std::unique_ptr<QSettings> FSettings;
  std::string FFile;
  bool FUnlink = false;
  inline static std::atomic<unsigned> FSerial{0};
};

} // namespace

std::unique_ptr<TPeer> MakeQSettings() {
  return std::make_unique<TQSettingsPeer>();
}

} // namespace bench
