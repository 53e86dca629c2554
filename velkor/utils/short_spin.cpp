// Linked into the programs users run (an object, not a library): what the
// programs put right at start, before any library's constructor runs.
//
// libgomp reads its environment variables once, in its constructor, and that
// runs before any constructor of ours can (dependencies start first, and the
// C library resets the environment after the executable's pre-init
// functions). So this runs as a pre-init function of the executable and edits
// the entries of the environment array the process started with in place,
// which the C library keeps and every later getenv reads; what needs a new
// entry takes a restart.
//
// Thread settings. The BLAS (OpenBLAS built on OpenMP) splits its work among
// the threads it asks for and waits for each of them, so a team that the
// runtime starts short (OMP_THREAD_LIMIT below the count, OMP_DYNAMIC=true on
// a busy machine) leaves it spinning forever. Counts past what libgomp can
// start end in SIGSEGV inside it, and a count LibTorch cannot read makes it
// print a stack trace. So, before anything reads them:
// - OMP_THREAD_LIMIT, OMP_NUM_THREADS and MKL_NUM_THREADS (LibTorch takes its
//   thread count from either) that are not whole numbers from 1 end the program
//   with one line (the counts may be lists, one per nesting level, as libgomp
//   reads them);
// - a count above OMP_THREAD_LIMIT or velkor::kMaxThreads is lowered to it,
//   with one line saying so;
// - OMP_DYNAMIC=true is turned off, with one line saying so.
// velkor::use_all_cores keeps the count within the same bounds in process.
//
// Short spin. After each parallel region libgomp's threads spin for
// GOMP_SPINCOUNT iterations (300000 by default, milliseconds) before they
// sleep. On a quiet machine that is harmless; when other processes use some
// cores, the spinning threads take those cores from them and from our own
// threads that still have work, and a training run gets several times slower
// (most cycles spent in libgomp's spin-wait). A short spin keeps the quick
// hand-over between back-to-back operations and sleeps soon after. Adding the
// variable needs a new entry, so the program re-executes itself once with it.
// Users who set GOMP_SPINCOUNT or OMP_WAIT_POLICY themselves keep their
// choice (the thread settings are put right all the same), and nothing
// happens when the exec fails.
//
// File size signal. The programs ignore SIGXFSZ from here to their exit: a
// write past the file size limit (ulimit -f) fails and is reported like one
// on a full disk (see velkor::run_program), up to the flush of standard
// output after main returns.
//
// The test programs do not link this: a restart costs about 0.25 s, a lot for
// a process that runs a few quick tests (tests/CMakeLists.txt sets the spin),
// and they keep their own process state.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "velkor/utils/threads.h"

namespace {

// About 0.1 ms of spinning on current x86 cores (a pause per iteration).
char spin_setting[] = "GOMP_SPINCOUNT=10000";
char dynamic_off[] = "OMP_DYNAMIC=false";

// Nothing here uses the heap or the environment functions: neither is set up yet.

bool names_variable(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// The entry getenv(name) reads (the first of that name), or null.
char** find_entry(char** envp, const char* name) {
  for (char** entry = envp; *entry != nullptr; ++entry)
    if (names_variable(*entry, name)) return entry;
  return nullptr;
}

char* value_of(char* entry) { return std::strchr(entry, '=') + 1; }

// The digits of `value`, most significant first; returns their count.
size_t decimal(unsigned long value, char (&digits)[24]) {
  char reversed[24];
  size_t count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}

// One line for standard error, built in a fixed buffer.
class Line {
 public:
  Line& add(const char* text) {
    while (*text != '\0') put(*text++);
    return *this;
  }
  Line& add(unsigned long number) {
    char digits[24];
    const size_t count = decimal(number, digits);
    for (size_t i = 0; i < count; ++i) put(digits[i]);
    return *this;
  }
  // A value as the user set it, in quotes, kept to one line: bytes outside
  // printable ASCII as \xNN, cut after 64 bytes.
  Line& add_value(const char* value) {
    static const char hex[] = "0123456789abcdef";
    put('\'');
    for (size_t shown = 0; *value != '\0' && shown < 64; ++value, ++shown) {
      const unsigned char c = static_cast<unsigned char>(*value);
      if (c >= 0x20 && c < 0x7f) {
        put(*value);
      } else {
        add("\\x");
        put(hex[c >> 4]);
        put(hex[c & 0xf]);
      }
    }
    if (*value != '\0') add("...");
    put('\'');
    return *this;
  }
  void write() {
    buffer_[size_++] = '\n';  // put keeps room for it
    for (size_t done = 0; done < size_;) {
      const ssize_t written = ::write(STDERR_FILENO, buffer_ + done, size_ - done);
      if (written <= 0) return;
      done += static_cast<size_t>(written);
    }
  }

 private:
  void put(char c) {
    if (size_ + 1 < sizeof(buffer_)) buffer_[size_++] = c;
  }
  char buffer_[512];
  size_t size_ = 0;
};

// White space as libgomp skips it (isspace in the C locale).
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The whole number whose digits start at `text` (saturating at ULONG_MAX);
// returns the end of its digits, or null when there are none.
const char* read_number(const char* text, unsigned long& value) {
  const char* start = text;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const unsigned long digit = static_cast<unsigned long>(*text - '0');
    value = value > (ULONG_MAX - digit) / 10 ? ULONG_MAX : value * 10 + digit;
  }
  return text == start ? nullptr : text;
}

// Whole numbers from 1 separated by commas, white space allowed around each,
// as libgomp reads OMP_NUM_THREADS. Returns how many there are, 0 when `text`
// is anything else; `largest` gets the largest.
size_t read_count_list(const char* text, unsigned long& largest) {
  largest = 0;
  for (size_t count = 1;; ++count) {
    while (is_space(*text)) ++text;
    unsigned long value = 0;
    text = read_number(text, value);
    if (text == nullptr || value == 0) return 0;
    if (value > largest) largest = value;
    while (is_space(*text)) ++text;
    if (*text == '\0') return count;
    if (*text++ != ',') return 0;
  }
}

// Rewrites, in place, a list that read_count_list accepted with every entry
// at most `ceiling` and no white space: never longer than the text it replaces.
void clamp_count_list(char* text, unsigned long ceiling) {
  const char* in = text;
  char* out = text;
  while (true) {
    while (is_space(*in)) ++in;
    unsigned long value = 0;
    in = read_number(in, value);
    char digits[24];
    const size_t count = decimal(value < ceiling ? value : ceiling, digits);
    for (size_t i = 0; i < count; ++i) *out++ = digits[i];
    while (is_space(*in)) ++in;
    if (*in == '\0') break;
    *out++ = ',';
    ++in;
  }
  *out = '\0';
}

// Whether `text` reads as true the way libgomp reads OMP_DYNAMIC.
bool reads_true(const char* text) {
  while (is_space(*text)) ++text;
  static const char word[] = "true";
  for (size_t i = 0; i < 4; ++i, ++text)
    if ((*text | 0x20) != word[i]) return false;
  while (is_space(*text)) ++text;
  return *text == '\0';
}

[[noreturn]] void refuse(const char* name, const char* value, const char* what) {
  Line().add("Error: ").add(name).add("=").add_value(value).add(what).write();
  ::_exit(1);
}

void put_thread_settings_right(char** envp) {
  static const char* const count_variables[] = {"OMP_NUM_THREADS", "MKL_NUM_THREADS"};
  unsigned long ceiling = velkor::kMaxThreads;
  bool limited = false;  // by OMP_THREAD_LIMIT
  if (char** entry = find_entry(envp, "OMP_THREAD_LIMIT")) {
    unsigned long limit = 0;
    if (read_count_list(value_of(*entry), limit) != 1)
      refuse("OMP_THREAD_LIMIT", value_of(*entry), " is not a thread limit: set a whole number from 1, or unset it");
    if (limit < ceiling) {
      ceiling = limit;
      limited = true;
    }
  }
  unsigned long largest = 0;
  for (const char* name : count_variables)
    if (char** entry = find_entry(envp, name); entry != nullptr && read_count_list(value_of(*entry), largest) == 0)
      refuse(name, value_of(*entry),
             " is not a thread count: set a whole number from 1 (or one per nesting level, separated by "
             "commas), or unset it");
  for (const char* name : count_variables) {
    char** entry = find_entry(envp, name);
    if (entry == nullptr) continue;
    read_count_list(value_of(*entry), largest);
    if (largest <= ceiling) continue;
    Line line;
    line.add("Warning: ").add(name).add("=").add_value(value_of(*entry)).add(" asks for more threads than ");
    if (limited) {
      line.add("OMP_THREAD_LIMIT=").add(ceiling).add(" allows");
    } else {
      line.add("a program runs (").add(ceiling).add(" at most)");
    }
    clamp_count_list(value_of(*entry), ceiling);
    line.add("; using ").add(value_of(*entry)).write();
  }
  if (char** entry = find_entry(envp, "OMP_DYNAMIC"); entry != nullptr && reads_true(value_of(*entry))) {
    Line()
        .add("Warning: OMP_DYNAMIC=")
        .add_value(value_of(*entry))
        .add(" is turned off: the BLAS waits for every thread it asks for, and a smaller team never has them")
        .write();
    *entry = dynamic_off;
  }
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

void restart_with_short_spin(char** argv, char** envp) {
  static char* environment[4096];
  size_t count = 0;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (names_variable(*entry, "GOMP_SPINCOUNT") || names_variable(*entry, "OMP_WAIT_POLICY")) return;
    if (count + 2 >= sizeof(environment) / sizeof(environment[0])) return;
    environment[count++] = *entry;
  }
  environment[count++] = spin_setting;
  environment[count] = nullptr;
  execve("/proc/self/exe", argv, environment);
  // Only reached when the exec failed: run on with libgomp's defaults.
}

// Runs before any shared library's constructor (ELF pre-init array of the executable).
void start_program(int /*argc*/, char** argv, char** envp) {
  ignore_file_size_signal();
  if (argv == nullptr || envp == nullptr) return;
  put_thread_settings_right(envp);
  restart_with_short_spin(argv, envp);
}

__attribute__((section(".preinit_array"), used)) void (*start_entry)(int, char**, char**) = start_program;

}  // namespace
