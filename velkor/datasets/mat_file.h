#pragma once

// Reader of MATLAB .mat files: v4, v5 (compressed or not) and v7.3 (HDF5).
// The files come from users, so the reader checks a file's layout before it
// allocates anything a variable declares, and lists the variables from their
// headers before it reads any variable's data.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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
  // Whether the class has values: a numeric class or logical.
  bool is_numeric() const;
};

// The variables of a .mat file, in file order.
using MatContents = std::vector<MatEntry>;

namespace detail {
class MatReader;
}

// An open MATLAB v4, v5 (compressed or not) or v7.3 (HDF5) file. Opening it
// lists its variables from their headers alone, so a caller can refuse a
// file by what its variables declare before anything is inflated or
// allocated for their data; read_values then reads one variable's data.
//
// The files come from users: every header is checked before it is believed,
// a variable's data must hold exactly what its dimensions call for, and a
// compressed variable must inflate to exactly its declared size with its
// checksum intact; a value its class cannot hold (300 under uint8, a
// fraction under an integer class) is refused, not converted. Problems are a
// ValueError naming the file (and the variable): "cut short" when the file
// ends early, "corrupt" when its bytes are there but wrong.
class MatFile {
 public:
  // Throws FileNotFoundError when the file does not exist or cannot be
  // opened, ValueError when it is not a readable .mat file, a variable's
  // header is malformed or a name is stored twice.
  explicit MatFile(const std::string& path);
  ~MatFile();
  MatFile(MatFile&&) noexcept;
  MatFile& operator=(MatFile&&) noexcept;

  const std::string& path() const { return path_; }

  // Every variable in file order with its name, class, dimensions and
  // complexity; `values` is undefined. (A file that stores a name twice is
  // refused when it is opened.)
  const MatContents& variables() const;

  // The listed variable `name`, as its header describes it. KeyError when
  // the file holds no such variable, TypeError when it is not numeric.
  const MatEntry& numeric_variable(const std::string& name) const;

  // The values of the listed numeric variable `name` (as MatEntry::values
  // describes them), read into exactly the size its header declares; the
  // errors of numeric_variable.
  torch::Tensor read_values(const std::string& name);

 private:
  std::string path_;
  std::unique_ptr<detail::MatReader> reader_;
  std::unordered_map<std::string, size_t> index_;
};

// Every variable of the file with the values of the numeric ones: MatFile's
// listing and read_values of each numeric variable.
MatContents read_mat(const std::string& path);

// A variable's kind as messages name it: "a cell array", "an object array",
// "an array of a class this reader does not know" (class "empty").
std::string class_phrase(const std::string& mat_class);

// Dimensions as MATLAB writes them: "83×86×204".
std::string dims_text(const std::vector<int64_t>& shape);

}  // namespace velkor
