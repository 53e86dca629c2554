#pragma once

// How the three programs start and end: the thread set-up and the handling
// that turns any failure into one line on standard error and an exit status.

#include <functional>
#include <string>

namespace velkor {

// Runs `body` and returns its exit status. Never throws: an error prints
// "Error: <message>" (one line, no backtrace) on standard error and gives 1;
// running out of memory gives "Error: not enough memory ..." followed by
// "; " + memory_hint when a hint is given (say which options need less).
// While `body` runs, SIGXFSZ is ignored (unless the process handles it), so a
// write past the file size limit (ulimit -f) fails and is reported like a
// full disk instead of ending the process with no word. The programs ignore
// it from their start to their exit (short_spin.cpp), which covers the flush
// of standard output after main returns; there run_program finds it ignored
// and leaves it so. Elsewhere (the tests) the default comes back on return.
int run_program(const std::function<int()>& body, const std::string& memory_hint = "");

// The programs' thread policy (see threads.h), applied once at start.
void set_up_threads();

}  // namespace velkor
