// What a store keeps to share its file with other processes: the writers' lock, the version of
// the file it last read or wrote, and what it changed since.
#pragma once

#include "FileLock.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorel::detail {

struct TSharing {
  std::chrono::milliseconds Timeout{10000};
  TWriterLock Held;      // taken by LockFile, kept across loads and saves of HeldFile
  std::string HeldFile;  // empty while nothing is held
  TFileVersion Version;  // of the current file as last read or written
  bool Replaced = false; // emptied whole (Clear, a load from text): the file's content is not kept
  // Emptied since the last load, save or sync: sections by Clear, written keys by Pack. Keys
  // written (with their values) are marked on the keys themselves.
  std::vector<std::string> ClearedSections;
  std::vector<std::pair<std::string, std::string>> RemovedKeys;

  void Forget() {
    Replaced = false;
    ClearedSections.clear();
    RemovedKeys.clear();
  }
};

} // namespace quorel::detail
