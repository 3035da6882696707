// Running the tool and other programs on real files: each run in its own folder, standard input
// and output through files, so that neither side can block the other.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorel::clitest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Running programs

struct TResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadBytes(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  ASSERT_TRUE(Out.good()) << Path;
}

// Runs Program with Args in the folder Cwd, feeding Input on standard input. The streams go
// through files in Io, so that neither side can block the other.
inline TResult Exec(const std::string& Program, const std::vector<std::string>& Args,
                    const fs::path& Cwd, const fs::path& Io, const std::string& Input) {
  const fs::path InPath = Io / "stdin", OutPath = Io / "stdout", ErrPath = Io / "stderr";
  WriteBytes(InPath, Input);
  std::vector<char*> Argv;
  Argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& Arg : Args) Argv.push_back(const_cast<char*>(Arg.c_str()));
  Argv.push_back(nullptr);

  pid_t Pid = fork();
  if (Pid == 0) {
    int In = open(InPath.c_str(), O_RDONLY);
    int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (In < 0 || Out < 0 || Err < 0 || chdir(Cwd.c_str()) != 0) _exit(126);
    dup2(In, 0);
    dup2(Out, 1);
    dup2(Err, 2);
    execv(Program.c_str(), Argv.data());
    _exit(127);
  }
  TResult Result;
  int Raw = 0;
  if (Pid < 0 || waitpid(Pid, &Raw, 0) != Pid) return Result;
  Result.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : 128 + WTERMSIG(Raw);
  Result.Out = ReadBytes(OutPath);
  Result.Err = ReadBytes(ErrPath);
  return Result;
}

// A new, empty folder under the system's temporary folder; empty when none could be made.
inline fs::path MakeTempDir(const std::string& Prefix) {
  std::string Template = (fs::temp_directory_path() / (Prefix + "XXXXXX")).string();
  if (!mkdtemp(Template.data())) return {};
  return Template;
}

// A fresh folder per test: Work to run in, Io for the standard streams.
class TToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    Root = MakeTempDir("quorel-cli-");
    ASSERT_FALSE(Root.empty());
    Work = Root / "work";
    Io = Root / "io";
    fs::create_directory(Work);
    fs::create_directory(Io);
  }
  void TearDown() override { fs::remove_all(Root); }

  fs::path Root, Work, Io;
};

} // namespace quorel::clitest
