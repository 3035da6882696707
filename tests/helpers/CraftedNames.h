// Names crafted against a name hash, for the tests and the benchmark that load them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorel::test {

// 2^Pairs names of Pairs 16-byte parts: in part J, byte 7 is ";" or "{", bytes 11 and 15 "=" or
// "}", all three flipped together by bit J of the name's number. Each flip is bit 62 of one word
// and bits 30 and 62 of the next: a hash that mixes a word by a multiply and a fold of its upper
// half into its lower one cancels the pair under every seed.
inline std::vector<std::string> Bit62Family(int Pairs) {
  std::vector<std::string> Out;
  for (std::uint32_t I = 0; I < (1u << Pairs); ++I) {
    std::string Name;
    for (int J = 0; J < Pairs; ++J) {
      const bool Flip = I >> J & 1;
      std::string Part(16, '-');
      Part[7] = Flip ? '{' : ';';
      Part[11] = Part[15] = Flip ? '}' : '=';
      Name += Part;
    }
    Out.push_back(std::move(Name));
  }
  return Out;
}

} // namespace quorel::test
