// The error of a file operation, already naming the file.
#pragma once

#include <stdexcept>

namespace quorel {

// A failure of the file system itself: "<file>: <reason>".
class TFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace quorel
