// Whole-file reads and atomic, durable replacement of a file.
#pragma once

#include "FileError.h"
#include "Quorel.h"
#include "platform/Platform.h"

#include <cstdint>
#include <functional>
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

// The whole content of the file; of anything but a regular file (a FIFO, a device) at most
// Limit bytes. Throws std::runtime_error "<file>: <reason>", also when there is more than that
// or memory runs out.
std::vector<std::uint8_t> ReadWholeFile(const std::string& FileName, std::size_t Limit);

// A file read from its start in pieces.
class TFileReader {
public:
  // Throws TFileError when the file cannot be opened or is a folder.
  explicit TFileReader(const std::string& FileName,
                       platform::TOpenFor For = platform::TOpenFor::Store);
  TFileReader(const TFileReader&) = delete;
  TFileReader& operator=(const TFileReader&) = delete;
  // Fills Buffer with up to Count bytes; returns how many, 0 at the end. Throws TFileError.
  std::size_t Read(std::uint8_t* Buffer, std::size_t Count);
  // The size the file had when it was opened; 0 for anything but a regular file.
  std::size_t Size() const { return static_cast<std::size_t>(FFile.Size); }
  // A regular file, not a FIFO or a device.
  bool Regular() const { return FFile.Regular; }
  // The open file, the reader's own.
  const platform::THandle& Handle() const { return FFile.Handle; }

private:
  std::string FFileName;
  platform::TReadable FFile;
};

// Replaces the file with Content: writes a temporary file beside it (unnamed where the file
// system allows, else under a random name no longer than the target's can be), flushes it to
// disk, renames it over the target and flushes the folder; afterwards removes what killed saves
// of the same target left. A symbolic link is followed (as protected_symlinks would allow) and the
// file it points to is replaced; an existing file keeps its owner, group, permission bits and
// extended attributes, and the temporary file never grants more than the target; a new one gets
// 0666 less the umask. Refuses a target that is not a regular file, that its owner made
// read-only, or that another user planted in a sticky folder anyone may write to. On failure the
// old file is left as it was, no temporary file remains, and std::runtime_error "<file>: <reason>"
// (a TFileError) is thrown.
void ReplaceFileAtomically(const std::string& FileName, std::span<const std::uint8_t> Content);
// The same with the content written by WriteContent straight into the temporary file, in order
// from position 0, so that it never has to be held in memory whole. Whatever WriteContent throws
// leaves the old file as it was and is passed on.
// When NewFile is given it receives a handle of the new file. Held, when given, is the writers'
// lock of the file this process holds, and it stays held across the replacement.
void ReplaceFileAtomically(const std::string& FileName,
                           const std::function<void(TStream& Out)>& WriteContent,
                           platform::THandle* NewFile = nullptr, platform::TLock* Held = nullptr);

// Whether Stream is the new content of a replacement in progress, which a failed save throws away.
bool IsReplacementContent(const TStream& Stream);

// Writes Content as "cat > FileName" would into a FIFO, a character device or a descriptor of
// this process named /dev/stdout, /dev/stderr or /dev/fd/N (where it stands, appending when it
// was opened so); replaces anything else with ReplaceFileAtomically.
void WriteFileOrStream(const std::string& FileName, std::span<const std::uint8_t> Content);

} // namespace quorel
