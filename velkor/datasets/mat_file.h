#pragma once

// Reader of MATLAB .mat files: v4, v5 (compressed or not) and v7.3 (HDF5).
// The files come from users, so the reader checks a file's layout before it
// allocates anything a variable declares.

#include <cstdint>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/utils/file_text.h"

namespace velkor {

// One variable of a .mat file.
struct MatEntry {
  std::string name;
  // Dimensions as stored (MATLAB arrays have at least two).
  std::vector<int64_t> shape;
  // Numeric and logical arrays: the values with `shape`, element (i, j, k) at
  // values[i][j][k]. dtype keeps the stored class where the tensor library has
  // it (double, single, int8, uint8, int16, int32, int64; logical as bool);
  // uint16 is held as int32, uint32 as int64, uint64 as double. Complex arrays
  // keep their real part (is_complex tells). The tensor may be a strided view
  // of the stored column-major data. Undefined for other classes (char, cell,
  // struct, sparse, ...).
  torch::Tensor values;
  bool is_complex = false;
  // MATLAB class name: "double", "single", "int8", ..., "uint64", "logical",
  // "char", "cell", "struct", "sparse", "function", "object", "opaque".
  std::string mat_class;

  int64_t ndim() const { return static_cast<int64_t>(shape.size()); }
};

// The variables of a .mat file, in file order.
using MatContents = std::vector<MatEntry>;

// Reads every variable of a MATLAB v4, v5 (compressed or not) or v7.3 (HDF5)
// file. Throws FileNotFoundError when the file does not exist and ValueError
// when it is not a readable .mat file. The file's layout is checked before
// anything is allocated for a variable: a variable whose stored data is
// shorter than its dimensions say (cut short, never written, or running into
// the next variable) is a ValueError naming the file and the variable.
MatContents read_mat(const std::string& path);

// Dimensions as MATLAB writes them: "83×86×204".
std::string dims_text(const std::vector<int64_t>& shape);

}  // namespace velkor
