// Whole-file reads and atomic, durable replacement of a file.
#pragma once

#include <cstdint>
#include <span>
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

// Replaces the file with Content: writes a temporary file beside it, flushes it to disk, renames
// it over the target and flushes the folder. A symbolic link is followed and the file it points
// to is replaced; an existing file keeps its permission bits, a new one gets 0666 less the umask.
// On failure the old file is left as it was, no temporary file remains, and std::runtime_error
// "<file>: <reason>" is thrown.
void ReplaceFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Content);

} // namespace quorel
