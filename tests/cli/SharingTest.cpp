// Concurrent runs of the tool, and of a program of the library that uses Sync, on one file: no
// run undoes another's change, and a reader alongside always finds a whole store.
#include "../helpers/Processes.h"
#include "CliSupport.h"

#include <memory>
#include <set>

namespace quorel::clitest {
namespace {

using sharing::TProcess;

class CliSharing : public TToolTest {};

const std::string Quorel = QUOREL_EXE;

// A shell loop of tool runs for Seconds: each run's line is printed when it succeeded.
std::unique_ptr<TProcess> Loop(const fs::path& Dir, const std::string& Name,
                               const std::string& Body, int Seconds) {
  const std::string Script = "end=$(( $(date +%s) + " + std::to_string(Seconds) +
                             " )); i=0; while [ \"$(date +%s)\" -lt \"$end\" ]; do " + Body +
                             "; i=$((i+1)); done";
  return std::make_unique<TProcess>(
      "/bin/sh", std::vector<std::string>{"-c", Script, "loop", Quorel}, (Dir / Name).string());
}

TEST_F(CliSharing, ConcurrentWritersLoseNoUpdate) {
  const std::string File = (Work / "shared.quorel").string();
  std::vector<std::unique_ptr<TProcess>> Writers;
  // The file does not exist yet: the first runs create it under the folder's lock.
  for (const std::string Tag : {"t0-", "t1-"})
    Writers.push_back(Loop(Io, Tag + "out",
                           "if \"$1\" set '" + File + "' W " + Tag +
                               "$i $i 2>/dev/null; then echo " + Tag + "$i; fi",
                           2));
  Writers.push_back(std::make_unique<TProcess>(QUOREL_SYNC_WRITER,
                                               std::vector<std::string>{"write", File, "s-", "2"},
                                               (Io / "s-out").string()));
  auto Reader = Loop(Io, "reader",
                     "if [ -e '" + File + "' ]; then \"$1\" check '" + File +
                         "' 2>&1 | sed 's/^/failed: /'; echo read; fi",
                     2);
  std::set<std::string> Saved;
  for (auto& Writer : Writers) {
    ASSERT_EQ(Writer->Wait(), 0);
    for (const std::string& Line : Writer->Lines()) Saved.insert(Line);
  }
  ASSERT_EQ(Reader->Wait(), 0);
  std::size_t Reads = 0;
  for (const std::string& Line : Reader->Lines()) {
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
  const std::vector<std::vector<std::string>> Commands = {
      {"set", File, "S", "New", "2"},   {"put-file", File, "S", "Bin", "in.bin"},
      {"compress", File, "on"},         {"import-ini", File, "in.ini"},
      {"import-json", File, "in.json"}, {"load", File, "in.xml"}};
  for (const auto& Command : Commands) {
    SCOPED_TRACE(Command[0]);
    ASSERT_EQ(Exec(Quorel, {"set", File, "S", "Old", "1"}, Work, Io, "").Status, 0);
    const std::string Before = ReadBytes(File);
    TProcess Holder(QUOREL_SYNC_WRITER, {"hold", File, "60"}, (Io / "holder").string());
    ASSERT_TRUE(Holder.AwaitLine("locked"));
    std::vector<std::string> Args = {"-c", "cd \"$0\" && exec \"$@\"", Work.string(), Quorel};
    Args.insert(Args.end(), Command.begin(), Command.end());
    TProcess Run("/bin/sh", Args, (Io / "run").string());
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
