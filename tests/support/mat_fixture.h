#pragma once

// Writers of small MATLAB .mat files for tests, so every test makes its own
// scene instead of depending on files on disk.
//
// Arrays are given as torch tensors indexed the way MATLAB indexes them: the
// element t[h][w][c] of a (H, W, C) tensor is written as element (h, w, c) of
// an H x W x C MATLAB array (the writer takes care of MATLAB's column-major
// storage). A 0-D tensor is written as a 1 x 1 array, a 1-D tensor of length n
// as a 1 x n row vector, as MATLAB has no arrays of fewer than two dimensions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

namespace velkor {
namespace testing {

enum class MatVersion {
  V5,            // MATLAB 5 format, uncompressed
  V5Compressed,  // MATLAB 5 format, zlib-compressed variables (scipy/MATLAB default)
  V73,           // MATLAB 7.3 format (HDF5)
  V4,            // MATLAB 4 format: two-dimensional double, single, int32, int16, uint16 and uint8 arrays
};

// "v5", "v5 compressed", "v7.3" or "v4", for test traces.
std::string version_name(MatVersion version);

// MATLAB storage class of a written variable.
enum class MatClass { Double, Single, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Logical };

// One variable of a .mat file. `values` may have any dtype; it is converted to
// `mat_class` on writing (integer classes truncate, Logical writes value != 0).
// UInt32/UInt64 values must be non-negative.
struct MatVariable {
  std::string name;
  torch::Tensor values;
  MatClass mat_class = MatClass::Double;
};

// Writes the variables into a new file at `path` (replacing any file there),
// in the given order. Throws std::runtime_error when matio fails.
void write_mat(const std::string& path, const std::vector<MatVariable>& variables,
               MatVersion version = MatVersion::V5);

// Writes one (H, W, C) cube as variable `name`.
void write_cube(const std::string& path, const std::string& name, const torch::Tensor& cube_hwc,
                MatVersion version = MatVersion::V5, MatClass mat_class = MatClass::Double);

// Writes one (H, W) label map as variable `name`; uint8 by default, as the
// public scenes store it (pass a wider class for labels above 255).
void write_label_map(const std::string& path, const std::string& name, const torch::Tensor& labels_hw,
                     MatVersion version = MatVersion::V5, MatClass mat_class = MatClass::UInt8);

// A (H, W, C) double tensor whose element (h, w, c) holds h * 10000 + w * 100 + c,
// so a reader that mixes up axes or storage order is caught.
torch::Tensor index_encoded_cube(int64_t height, int64_t width, int64_t bands);

// A small labelled scene: `labels` (H, W) int64 with classes 1..num_classes in
// vertical stripes plus some unlabelled (0) pixels, and `cube` (H, W, C) float64
// in which each class has its own spectrum plus a little noise. Deterministic
// for a given seed.
struct SyntheticScene {
  torch::Tensor cube;
  torch::Tensor labels;
};
SyntheticScene make_synthetic_scene(int64_t height, int64_t width, int64_t bands, int64_t num_classes,
                                    uint64_t seed = 0);

// Paths of a scene written by write_scene.
struct ScenePaths {
  std::string data_path;
  std::string gt_path;
};

// Writes `cube_hwc` as variable "cube" into <dir>/<stem>_data.mat and `labels_hw`
// as variable "gt" into <dir>/<stem>_gt.mat.
ScenePaths write_scene(const std::string& dir, const torch::Tensor& cube_hwc, const torch::Tensor& labels_hw,
                       MatVersion version = MatVersion::V5, const std::string& stem = "scene");

// A scene of height x width pixels and `bands` bands, all zero, whose uint16
// label map holds three 10x10 blocks of classes 1, 2 and 3 and one pixel of
// class 65535 (bottom right): 65536 classes by its highest label, 4 by what
// occurs. Written compressed, so even a large scene takes a few kilobytes.
ScenePaths write_sparse_class_scene(const std::string& dir, int64_t height, int64_t width, int64_t bands);

// ---------------------------------------------------------------- broken files
// Files the writers above cannot make, for tests of what the reader refuses.

// The bytes of `values` stored as `mat_class`, in MATLAB's column-major order.
std::string stored_bytes(const torch::Tensor& values, MatClass mat_class);

// One MATLAB 5 numeric array element, tag included, written by hand so that
// its parts can disagree. The data tag says `declared_data_bytes` (-1: the
// size of `real`), the array tag `declared_array_bytes` (-1: the bytes that
// follow it). `real` and `imag` are stored as given, padded to 8 bytes.
struct RawV5Array {
  std::string name;
  std::vector<int32_t> dims;
  MatClass mat_class = MatClass::Double;
  std::string real;
  int64_t declared_data_bytes = -1;
  int64_t declared_array_bytes = -1;
  bool complex = false;
  std::string imag;
  // The class whose type stores `real` and `imag` (MATLAB stores a double
  // array as uint8 when its values fit); unset: `mat_class`'s own type.
  std::optional<MatClass> stored_as;
  // In big-endian byte order (`real` and `imag` given little-endian, as
  // stored_bytes writes them).
  bool big_endian = false;
  // The real part's data (at most 4 bytes) inside its tag, as MATLAB stores
  // small arrays.
  bool small_data = false;
};
std::string v5_array_element(const RawV5Array& array);

// `element` zlib-compressed into a miCOMPRESSED element, as MATLAB stores it.
std::string v5_compressed(const std::string& element, bool big_endian = false);

// A MATLAB 5 file: the 128-byte header, then `elements` as given.
void write_raw_v5(const std::string& path, const std::vector<std::string>& elements, bool big_endian = false);

// One MATLAB 4 variable written by hand: its 20-byte header (type, rows,
// columns, complex flag, name length), its name and its data, so that the
// header can disagree with the file.
struct RawV4Variable {
  std::string name;
  // The header's type word, MOPT in decimal: M 0 IEEE little-endian, 1 IEEE
  // big-endian (2 VAX D-float, 3 VAX G-float, 4 Cray); P 0 double, 1 single,
  // 2 int32, 3 int16, 4 uint16, 5 uint8; T 0 numeric, 1 text, 2 sparse.
  int32_t type = 0;
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t imaginary = 0;
  // -1: the name's length with its terminating NUL (the NUL is written).
  int32_t name_length = -1;
  // The real part, then the imaginary part, little-endian (stored_bytes);
  // swapped per element of precision P when `big_endian`.
  std::string data;
  // The header's words and the data in big-endian byte order.
  bool big_endian = false;
};
std::string v4_variable(const RawV4Variable& variable);

// A v7.3 file with one double variable of MATLAB dims `dims` whose data is
// missing: chunked, one chunk per index of the last dimension, with only the
// first `chunks_written` chunks written; or (chunked false) contiguous and
// never written.
void write_v73_unwritten(const std::string& path, const std::string& name, const std::vector<uint64_t>& dims,
                         bool chunked, uint64_t chunks_written = 0);

// How a v7.3 variable is stored in chunks: their dimensions in HDF5's order
// (MATLAB's reversed), HDF5's filters on them, and whether the chunks over
// the array's edges are left unfiltered (HDF5's newer layout option
// H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS).
struct V73Chunks {
  std::vector<uint64_t> chunk;
  bool shuffle = false;
  bool deflate = false;
  bool fletcher32 = false;
  bool unfiltered_edges = false;
};

// Adds `variable`, of a numeric class, to the v7.3 file at `path` (made by
// write_mat) in chunks as `chunks` says, with its MATLAB_class attribute.
// With `latest_format` the file is opened for HDF5's newest format, whose
// chunk indexes are arrays and B-trees of version 2; otherwise chunks are
// indexed as MATLAB's are, by a version-1 B-tree, unless the layout option
// calls for the newer format. Throws std::runtime_error when HDF5 fails.
void add_v73_chunked(const std::string& path, const MatVariable& variable, const V73Chunks& chunks,
                     bool latest_format = false);

// A fresh, empty directory under the system's temporary directory. Each call
// gives a new one; tests may leave it behind.
std::string make_temp_dir(const std::string& prefix = "velkor_test");

}  // namespace testing
}  // namespace velkor
