// Whole-file reads and atomic, durable replacement of a file.
#pragma once

#include "Quorel.h"

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorel {

enum class TFileState {
  Missing, // nothing there, or a link to nothing: a file can be created
  Regular, // a regular file, or a link to one
  Other    // a directory, a device, or a path that cannot be examined
};
// What stands under FileName, following symbolic links. Reason gets why it is not a file.
TFileState FileStateOf(const std::string& FileName, std::string& Reason);

// The whole content of the file. Throws std::runtime_error "<file>: <reason>".
std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName);

// A file read from its start in pieces.
class TFileReader {
public:
  // Throws TFileError when the file cannot be opened or is a folder.
  explicit TFileReader(const std::string& FileName);
  ~TFileReader();
  TFileReader(const TFileReader&) = delete;
  TFileReader& operator=(const TFileReader&) = delete;
  // Fills Buffer with up to Count bytes; returns how many, 0 at the end. Throws TFileError.
  std::size_t Read(std::uint8_t* Buffer, std::size_t Count);
  // The size the file had when it was opened.
  std::size_t Size() const { return FSize; }

private:
  std::string FFileName;
  int FFd;
  std::size_t FSize = 0;
};

// A failure of the file system itself, already naming the file: "<file>: <reason>".
class TFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Replaces the file with Content: writes a temporary file beside it, flushes it to disk, renames
// it over the target and flushes the folder. A symbolic link is followed and the file it points
// to is replaced; an existing file keeps its permission bits, a new one gets 0666 less the umask.
// On failure the old file is left as it was, no temporary file remains, and std::runtime_error
// "<file>: <reason>" (a TFileError) is thrown.
void ReplaceFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Content);
// The same with the content written by WriteContent straight into the temporary file, in order
// from position 0, so that it never has to be held in memory whole. Whatever WriteContent throws
// leaves the old file as it was and is passed on.
void ReplaceFileAtomically(const std::string& FileName,
                           const std::function<void(TStream& Out)>& WriteContent);

} // namespace quorel
