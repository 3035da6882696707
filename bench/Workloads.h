// The benchmark's data: three fixed-seed workloads, the same for every library, and the files
// they are saved to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct TSectionData {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Keys; // name, value
};

struct TWorkload {
  std::string Name;
  std::vector<TSectionData> Sections;
  // One key may carry binary content instead of text (W2): the peers hold it as its Base64 text.
  std::string BlobSection;
  std::string BlobKey;
  std::vector<std::uint8_t> Blob;
  std::string BlobText; // Base64 of Blob

  std::size_t KeyCount() const;
};

// W1: 100 sections of 1000 keys, values of 24 printable ASCII characters.
const TWorkload& W1();
// W2: 10 sections of 10 keys, and one key holding 64 MiB of random bytes.
const TWorkload& W2();
// W3: one section of 100,000 keys.
const TWorkload& W3();
// K10k, K100k, K1M (by name only): 10, 100 and 1000 sections of 1000 keys shaped like W1's, for
// lookups at three sizes.
const TWorkload& WorkloadByName(const std::string& Name);
// Releases a workload's memory (the memory phases measure without it).
void DropWorkload(const std::string& Name);

// A binary value of the given size, alone in a store.
TWorkload BlobWorkload(std::size_t Size);

// Random bytes and printable text from a fixed seed.
std::vector<std::uint8_t> RandomBytes(std::size_t N, std::uint64_t Seed);

// A folder for the benchmark's files (created on first use, under $TMPDIR or /tmp).
const std::string& BenchFolder();
std::string BenchFile(const std::string& Name);
std::vector<std::uint8_t> ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const std::vector<std::uint8_t>& Bytes);
std::size_t FileSize(const std::string& Path);

} // namespace bench
