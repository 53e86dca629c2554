#include "velkor/program.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>

#include <c10/util/Exception.h>

#include "velkor/utils/display.h"
#include "velkor/utils/threads.h"

namespace velkor {

namespace {

// LibTorch's allocators report a failed allocation as a c10::Error with one of these texts.
bool is_allocation_failure(const std::string& message) {
  return message.find("DefaultCPUAllocator: can't allocate memory") != std::string::npos ||
         message.find("not enough memory") != std::string::npos ||
         message.find("out of memory") != std::string::npos;
}

// "tried to allocate 360.0 GB" from LibTorch's "you tried to allocate 386547056640 bytes".
std::string allocation_size(const std::string& message) {
  const std::string marker = "tried to allocate ";
  const size_t at = message.find(marker);
  if (at == std::string::npos) return "";
  const char* digits = message.c_str() + at + marker.size();
  char* end = nullptr;
  const double bytes = std::strtod(digits, &end);
  if (end == digits || std::strncmp(end, " bytes", 6) != 0) return "";
  return " (tried to allocate " + format_fixed(bytes / 1073741824.0, 1) + " GB)";
}

void print_error(const std::string& message) {
  std::cout.flush();
  std::cerr << "Error: " << message << "\n";
  std::cerr.flush();
}

std::string memory_message(const std::string& detail, const std::string& hint) {
  return "not enough memory" + detail + (hint.empty() ? "" : "; " + hint);
}

// While alive, a write past the file size limit (ulimit -f) fails with
// EFBIG, and is reported as a full disk is, instead of ending the process by
// SIGXFSZ with no word and its temporary files left. A handler the process
// set itself stays, and so does the signal ignored before (the programs
// ignore it from their start until they exit).
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    if (::sigaction(SIGXFSZ, nullptr, &previous_) != 0 || previous_.sa_handler != SIG_DFL ||
        (previous_.sa_flags & SA_SIGINFO) != 0)
      return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    changed_ = ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (changed_) ::sigaction(SIGXFSZ, &previous_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction previous_ {};
  bool changed_ = false;
};

}  // namespace

int run_program(const std::function<int()>& body, const std::string& memory_hint) {
  const FileSizeSignalIgnored file_size_signal_ignored;
  try {
    return body();
  } catch (const c10::Error& e) {
    // LibTorch messages carry a C++ backtrace after the first line; keep the message only.
    const std::string message = e.what_without_backtrace();
    if (is_allocation_failure(message))
      print_error(memory_message(allocation_size(message), memory_hint));
    else
      print_error(message.substr(0, message.find('\n')));
  } catch (const std::bad_alloc&) {
    print_error(memory_message("", memory_hint));
  } catch (const std::exception& e) {
    const std::string message = e.what();
    print_error(message.substr(0, message.find('\n')));
  } catch (...) {
    print_error("unknown failure");
  }
  return 1;
}

void set_up_threads() { use_all_cores(); }

}  // namespace velkor
