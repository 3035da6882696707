// Concurrent runs of the tool, and of a program of the library that uses Sync, on one file: no
// run undoes another's change, and a reader alongside always finds a whole store.
#include "../helpers/Processes.h"
#include "CliSupport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace quorel::clitest {
namespace {

using sharing::TProcess;

class CliSharing : public TToolTest {};

const std::string Quorel = QUOREL_EXE;

// Runs of the tool one after another for Seconds, on a thread of its own with a folder of its
// own for the streams: Step(I, Io) does run I and gives the lines to keep.
class TLoop {
public:
  using TStep = std::function<std::vector<std::string>(int, const fs::path&)>;
  TLoop(const fs::path& Io, int Seconds, TStep Step)
      : FThread([this, Io, Seconds, Step = std::move(Step)] {
          fs::create_directory(Io);
          const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
          for (int I = 0; std::chrono::steady_clock::now() < End; ++I)
            for (std::string& Line : Step(I, Io)) FLines.push_back(std::move(Line));
        }) {}
  ~TLoop() {
    if (FThread.joinable()) FThread.join();
  }
  TLoop(const TLoop&) = delete;
  TLoop& operator=(const TLoop&) = delete;

  // The lines kept, once the loop has ended.
  const std::vector<std::string>& Lines() {
    if (FThread.joinable()) FThread.join();
    return FLines;
  }

private:
  std::vector<std::string> FLines;
  std::thread FThread;
};

TEST_F(CliSharing, ConcurrentWritersLoseNoUpdate) {
  const std::string File = (Work / "shared.quorel").string();
  std::vector<std::unique_ptr<TLoop>> Writers;
  // The file does not exist yet: the first runs create it under the folder's lock.
  for (const std::string Tag : {"t0-", "t1-"})
    Writers.push_back(std::make_unique<
                      TLoop>(Io / Tag, 2, [&, Tag](int I, const fs::path& Streams) {
      const std::string Name = Tag + std::to_string(I);
      if (Exec(Quorel, {"set", File, "W", Name, std::to_string(I)}, Work, Streams, "").Status != 0)
        return std::vector<std::string>{};
      return std::vector<std::string>{Name};
    }));
  TProcess Sync(QUOREL_SYNC_WRITER, {"write", File, "s-", "2"}, (Io / "s-out").string());
  TLoop Reader(Io / "reader", 2, [&](int, const fs::path& Streams) {
    std::vector<std::string> Lines;
    if (!fs::exists(File)) return Lines;
    const TResult R = Exec(Quorel, {"check", File}, Work, Streams, "");
    if (R.Status != 0 || !R.Out.empty() || !R.Err.empty()) Lines.push_back("failed: " + R.Err);
    Lines.push_back("read");
    return Lines;
  });
  std::set<std::string> Saved;
  for (auto& Writer : Writers)
    for (const std::string& Line : Writer->Lines()) Saved.insert(Line);
  ASSERT_EQ(Sync.Wait(), 0);
  for (const std::string& Line : Sync.Lines()) Saved.insert(Line);
  std::size_t Reads = 0;
  for (const std::string& Line : Reader.Lines()) {
    EXPECT_FALSE(Line.starts_with("failed: ")) << Line;
    Reads += Line == "read";
  }
  EXPECT_GT(Reads, 0u);
  ASSERT_GT(Saved.size(), 3u);
  const TResult Listed = Exec(Quorel, {"list", File, "W"}, Work, Io, "");
  ASSERT_EQ(Listed.Status, 0) << Listed.Err;
  std::set<std::string> Present;
  for (std::size_t At = 0, End; (End = Listed.Out.find('\n', At)) != std::string::npos;
       At = End + 1)
    Present.insert(Listed.Out.substr(At, End - At));
  std::size_t Lost = 0;
  for (const std::string& Name : Saved) Lost += !Present.contains(Name);
  EXPECT_EQ(Lost, 0u) << "of " << Saved.size() << " successful writes";
}

// Every changing command waits while another process holds the lock (it neither fails nor
// writes meanwhile), and goes on as soon as the holder dies.
TEST_F(CliSharing, ChangingCommandsWaitForTheLock) {
  const std::string File = (Work / "s.quorel").string();
  WriteBytes(Work / "in.bin", "\x01\x02");
  WriteBytes(Work / "in.ini", "[I]\nK=v\n");
  WriteBytes(Work / "in.json", R"([{"name": "J", "keys": [{"name": "K", "value": "v"}]}])");
  WriteBytes(Work / "in.xml", "<?xml version=\"1.0\"?><quorel><section name=\"X\"><key "
                              "name=\"K\">v</key></section></quorel>");
  const auto In = [&](const char* Name) { return (Work / Name).string(); };
  const std::vector<std::vector<std::string>> Commands = {
      {"set", File, "S", "New", "2"},
      {"put-file", File, "S", "Bin", In("in.bin")},
      {"compress", File, "on"},
      {"import-ini", File, In("in.ini")},
      {"import-json", File, In("in.json")},
      {"load", File, In("in.xml")}};
  for (const auto& Command : Commands) {
    SCOPED_TRACE(Command[0]);
    ASSERT_EQ(Exec(Quorel, {"set", File, "S", "Old", "1"}, Work, Io, "").Status, 0);
    const std::string Before = ReadBytes(File);
    TProcess Holder(QUOREL_SYNC_WRITER, {"hold", File, "60"}, (Io / "holder").string());
    ASSERT_TRUE(Holder.AwaitLine("locked"));
    TProcess Run(Quorel, Command, (Io / "run").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(Run.Running());
    EXPECT_EQ(ReadBytes(File), Before);
    Holder.Kill();
    EXPECT_EQ(Run.Wait(), 0);
    EXPECT_NE(ReadBytes(File), Before);
  }
}

} // namespace
} // namespace quorel::clitest
