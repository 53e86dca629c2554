#pragma once

// Internals shared by the .mat readers: v4 and v5 files read directly
// (mat_file.cpp), v7.3 files through HDF5 (mat_hdf5.cpp). Not for use
// elsewhere.

// For its enumeration of MATLAB's classes only: no reader calls into matio.
#include <matio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/datasets/mat_file.h"
#include "velkor/datasets/mat_sizes.h"
#include "velkor/utils/files.h"

namespace velkor {
namespace detail {

// One version's reader of an open file: its variables as their headers
// describe them, and the values of one of them on demand.
class MatReader {
 public:
  virtual ~MatReader() = default;
  // Every variable in file order, `values` undefined. A name stored twice
  // is refused (ValueError naming it): readers differ on which one counts.
  MatContents variables;
  // The values of variables[index], a numeric variable, with exactly the
  // class and dimensions listed.
  virtual torch::Tensor read_values(size_t index) = 0;
};

// MATLAB's name of a class as matio types it: "double", ..., "logical", "char".
std::string class_name(matio_classes class_type, bool is_logical);

// Whether a class of that name has values (numeric classes and logical).
bool is_numeric_class(const std::string& mat_class);

// The tensor type that holds a numeric class (uint16, uint32 and uint64 are
// widened: the tensor library lacks them). TypeError naming `name` otherwise.
torch::ScalarType numeric_dtype(matio_classes class_type, const std::string& name);

// The number types the formats store values as, by v5's codes (miINT8 ...);
// v4's precisions and v7.3's HDF5 types map onto them.
constexpr uint32_t MI_INT8 = 1, MI_UINT8 = 2, MI_INT16 = 3, MI_UINT16 = 4, MI_INT32 = 5, MI_UINT32 = 6,
                   MI_SINGLE = 7, MI_DOUBLE = 9, MI_INT64 = 12, MI_UINT64 = 13;

// Bytes per element of a stored number type, 0 for other codes.
uint64_t stored_type_size(uint32_t stored_type);

// The stored number type whose values a numeric class holds as they are
// (MI_DOUBLE for double ...); 0 for other classes.
uint32_t own_type_of_class(matio_classes class_type);

// A numeric variable whose stored values are converted to its class: what a
// refusal names.
struct ConvertedVariable {
  const std::string& path;
  const std::string& name;
  const std::vector<int64_t>& dims;  // as MATLAB gives them
  matio_classes class_type;
  bool is_logical = false;  // a logical array, stored under class uint8
};

// Converts `count` values stored as `stored_type` (each in the other byte
// order when `swap`) to the variable's class, held as numeric_dtype holds it
// (uint16, uint32 and uint64 widened), into `out`. They are the variable's
// elements from `first` on, in MATLAB's column-major order. A value the
// class cannot hold is refused as corrupt (ValueError), naming the value
// and its position: one out of the class's range (negative into an unsigned
// class included), a fraction, NaN or an infinity into an integer class, a
// finite number beyond single precision's range into single.
void convert_to_class(const ConvertedVariable& variable, uint32_t stored_type, const unsigned char* raw, void* out,
                      size_t count, bool swap, uint64_t first);

// Column-major MATLAB data held as a tensor of the reversed dims: the view
// of it with element (i, j, k) at t[i][j][k].
torch::Tensor column_major_view(const torch::Tensor& stored, size_t rank);

// A variable as the readers list it: its name, class, dimensions (a char
// array's last axis dropped: it reads as one string per row) and complexity.
MatEntry listed_variable(const std::string& name, matio_classes class_type, bool is_logical,
                         std::vector<int64_t> dims, bool is_complex);

// "Cannot read '<path>': variable '<name>' <problem>".
[[noreturn]] void layout_error(const std::string& path, const std::string& name, const std::string& problem);

// "Cannot read '<path>': <problem>", for what is wrong with the file as a whole.
[[noreturn]] void file_error(const std::string& path, const std::string& problem);

// "Cannot read variable '<name>' of '<path>'".
[[noreturn]] void unreadable_variable(const std::string& name, const std::string& path);

// The reader of a v7.3 file, opened as `file`, its variables listed by the
// HDF5 reader's process (velkor_hdf5_reader, beside the running executable),
// which `file` is handed to.
std::unique_ptr<MatReader> open_hdf5_mat(InputFile file);

// The HDF5 reader program beside `executable`, the running program's path
// as /proc/self/exe names it ("" when it cannot be read): an absolute path,
// kept whole however long. A reader is never looked for in the working
// directory or on PATH: where `executable` is not absolute, a v7.3 file is
// refused (FileNotFoundError naming `scene`).
std::string hdf5_reader_beside(const std::string& executable, const std::string& scene);

// For tests: what happens around the HDF5 reader's process. `started` is
// called with its process id once it is handed its file (it then confines
// itself and lists the file); `without_filter` has it start as on a system
// that refuses its system-call filter; `probe` has it make, right after the
// listing, a call its confinement forbids: opening a file, or with
// `probe_target` sending SIGKILL to that process; `wait_limit`, when set,
// replaces the longest wait for one of its answers; `program`, when set, is
// started instead of the reader (an absolute path, as the reader's is).
struct Hdf5ReaderHooks {
  std::function<void(int pid)> started;
  bool without_filter = false;
  bool probe = false;
  int probe_target = 0;
  std::chrono::milliseconds wait_limit{0};
  std::string program;
};
// Sets the hooks of every reader opened after; {} for none. Also ends the
// reader started ahead, and forgets the warning that a system refused the
// filter (given once per process).
void set_hdf5_reader_hooks(const Hdf5ReaderHooks& hooks);

}  // namespace detail
}  // namespace velkor
