#pragma once

#include <stdexcept>
#include <string>

namespace velkor {

// Typed errors. The programs catch them at the top, print the message on one
// line of standard error and exit non-zero.

// An argument with a value outside what the function accepts.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An argument of the wrong kind (where C++ types cannot rule it out).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A missing key in a record or file.
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A file that does not exist or cannot be opened.
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velkor
