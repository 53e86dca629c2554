#include "velkor/datasets/lindquay.h"

#include <matio.h>
#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "velkor/utils/errors.h"
#include "velkor/utils/numpy_random.h"

namespace velkor {

namespace {

// matio reports problems (truncated data, bad headers, HDF5 failures) only
// through its logger, and may still hand back a variable or an empty file.
// The reader records the first such report and turns it into an error.
thread_local std::string matio_problem;

void record_matio_log(int level, char* message) {
  constexpr int kErrorCriticalOrWarning = 1 | 2 | 4;
  if ((level & kErrorCriticalOrWarning) == 0 || !matio_problem.empty() || message == nullptr) return;
  std::string text(message);
  matio_problem = text.substr(0, text.find('\n'));
}

void start_matio_watch() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("velkor", record_matio_log); });
  matio_problem.clear();
}

void check_matio_watch(const std::string& path) {
  if (!matio_problem.empty()) throw ValueError("Cannot read '" + path + "': " + matio_problem);
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

std::string class_name(const matvar_t& matvar) {
  if (matvar.isLogical) return "logical";
  switch (matvar.class_type) {
    case MAT_C_DOUBLE: return "double";
    case MAT_C_SINGLE: return "single";
    case MAT_C_INT8: return "int8";
    case MAT_C_UINT8: return "uint8";
    case MAT_C_INT16: return "int16";
    case MAT_C_UINT16: return "uint16";
    case MAT_C_INT32: return "int32";
    case MAT_C_UINT32: return "uint32";
    case MAT_C_INT64: return "int64";
    case MAT_C_UINT64: return "uint64";
    case MAT_C_CHAR: return "char";
    case MAT_C_CELL: return "cell";
    case MAT_C_STRUCT: return "struct";
    case MAT_C_SPARSE: return "sparse";
    case MAT_C_FUNCTION: return "function";
    case MAT_C_OBJECT: return "object";
    case MAT_C_OPAQUE: return "opaque";
    case MAT_C_EMPTY: return "empty";
  }
  return "unknown";
}

bool is_numeric_class(const std::string& mat_class) {
  static const std::vector<std::string> numeric = {"double", "single", "int8",   "uint8",  "int16",  "uint16",
                                                    "int32",  "uint32", "int64", "uint64", "logical"};
  return std::find(numeric.begin(), numeric.end(), mat_class) != numeric.end();
}

// Column-major MATLAB data -> tensor with the stored dims, element (i, j, k)
// at t[i][j][k]. The result owns its memory.
torch::Tensor from_column_major(void* data, const std::vector<int64_t>& shape, torch::ScalarType dtype) {
  std::vector<int64_t> reversed(shape.rbegin(), shape.rend());
  std::vector<int64_t> axes;
  for (int64_t axis = static_cast<int64_t>(shape.size()) - 1; axis >= 0; --axis) axes.push_back(axis);
  return torch::from_blob(data, reversed, dtype).permute(axes).clone(at::MemoryFormat::Contiguous);
}

// Unsigned classes the tensor library lacks are widened first.
template <typename From, typename To>
torch::Tensor widened(const void* data, const std::vector<int64_t>& shape, int64_t count, torch::ScalarType dtype) {
  std::vector<To> values(static_cast<size_t>(count));
  const From* in = static_cast<const From*>(data);
  for (int64_t i = 0; i < count; ++i) values[i] = static_cast<To>(in[i]);
  return from_column_major(values.data(), shape, dtype);
}

torch::Tensor numeric_values(const matvar_t& matvar, const std::vector<int64_t>& shape, const std::string& path) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  // Complex arrays keep their real part, as a cast to a real type would.
  const void* data = matvar.data;
  if (matvar.isComplex && data != nullptr) data = static_cast<const mat_complex_split_t*>(data)->Re;

  torch::ScalarType dtype;
  switch (matvar.class_type) {
    case MAT_C_DOUBLE: dtype = torch::kFloat64; break;
    case MAT_C_SINGLE: dtype = torch::kFloat32; break;
    case MAT_C_INT8: dtype = torch::kInt8; break;
    case MAT_C_UINT8: dtype = torch::kUInt8; break;
    case MAT_C_INT16: dtype = torch::kInt16; break;
    case MAT_C_INT32: dtype = torch::kInt32; break;
    case MAT_C_INT64: dtype = torch::kInt64; break;
    case MAT_C_UINT16: dtype = torch::kInt32; break;
    case MAT_C_UINT32: dtype = torch::kInt64; break;
    case MAT_C_UINT64: dtype = torch::kFloat64; break;
    default: throw TypeError("Variable '" + std::string(matvar.name ? matvar.name : "") + "' is not numeric");
  }
  if (count == 0) {
    torch::Tensor empty = torch::empty(shape, dtype);
    return matvar.isLogical ? empty.to(torch::kBool) : empty;
  }
  if (data == nullptr || matvar.data_size != static_cast<int>(Mat_SizeOfClass(matvar.class_type))) {
    throw ValueError("Cannot read variable '" + std::string(matvar.name ? matvar.name : "") + "' of '" + path +
                     "'");
  }

  torch::Tensor values;
  void* raw = const_cast<void*>(data);
  switch (matvar.class_type) {
    case MAT_C_UINT16: values = widened<uint16_t, int32_t>(raw, shape, count, dtype); break;
    case MAT_C_UINT32: values = widened<uint32_t, int64_t>(raw, shape, count, dtype); break;
    case MAT_C_UINT64: values = widened<uint64_t, double>(raw, shape, count, dtype); break;
    default: values = from_column_major(raw, shape, dtype); break;
  }
  return matvar.isLogical ? values.ne(0) : values;
}

// Names of the root group's links of an HDF5 (v7.3) file in the order they
// were written: creation order when the file tracks it, else object address
// order (objects are laid out as they are written). matio itself lists them
// by name. Empty when HDF5 cannot open the file.
std::vector<std::string> hdf5_write_order(const std::string& path) {
#if H5_VERSION_GE(1, 12, 0)
  using ObjectInfo = H5O_info1_t;
#else
  using ObjectInfo = H5O_info_t;
#endif
  H5E_auto2_t old_handler = nullptr;
  void* old_data = nullptr;
  H5Eget_auto2(H5E_DEFAULT, &old_handler, &old_data);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);

  std::vector<std::pair<haddr_t, std::string>> links;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file >= 0) {
    const hid_t root = H5Gopen2(file, "/", H5P_DEFAULT);
    if (root >= 0) {
      unsigned order_flags = 0;
      const hid_t create_list = H5Gget_create_plist(root);
      if (create_list >= 0) {
        H5Pget_link_creation_order(create_list, &order_flags);
        H5Pclose(create_list);
      }
      const bool tracked = (order_flags & H5P_CRT_ORDER_TRACKED) != 0;
      H5G_info_t group_info;
      if (H5Gget_info(root, &group_info) >= 0) {
        for (hsize_t i = 0; i < group_info.nlinks; ++i) {
          const H5_index_t index = tracked ? H5_INDEX_CRT_ORDER : H5_INDEX_NAME;
          const ssize_t length = H5Lget_name_by_idx(root, ".", index, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
          if (length < 0) continue;
          std::string name(static_cast<size_t>(length) + 1, '\0');
          H5Lget_name_by_idx(root, ".", index, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT);
          name.resize(static_cast<size_t>(length));
          ObjectInfo info;
          haddr_t address = 0;
          if (!tracked && H5Oget_info_by_name2(root, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0) {
            address = info.addr;
          }
          links.emplace_back(tracked ? static_cast<haddr_t>(i) : address, name);
        }
      }
      H5Gclose(root);
    }
    H5Fclose(file);
  }
  H5Eset_auto2(H5E_DEFAULT, old_handler, old_data);

  std::stable_sort(links.begin(), links.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (const auto& link : links) names.push_back(link.second);
  return names;
}

// Closes the file on every path out of read_mat.
struct MatFileCloser {
  mat_t* mat;
  ~MatFileCloser() { Mat_Close(mat); }
};

}  // namespace

MatContents read_mat(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw FileNotFoundError("No such file or directory: '" + path + "'");
  }
  if (std::filesystem::is_directory(path, error)) {
    throw FileNotFoundError("Is a directory: '" + path + "'");
  }
  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    throw FileNotFoundError("Cannot open '" + path + "': " + std::strerror(errno));
  }

  if (std::filesystem::file_size(path, error) == 0 && !error) {
    throw ValueError("'" + path + "' is empty, not a MATLAB .mat file");
  }

  start_matio_watch();
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (mat == nullptr) throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  MatFileCloser closer{mat};
  check_matio_watch(path);

  // First the names, classes and shapes in file order; a name seen twice keeps
  // its first place (like a map filled in file order).
  MatContents contents;
  std::map<std::string, size_t> position;
  while (matvar_t* info = Mat_VarReadNextInfo(mat)) {
    MatEntry entry;
    entry.name = info->name ? info->name : "";
    entry.mat_class = class_name(*info);
    entry.shape.assign(info->dims, info->dims + info->rank);
    // Character arrays read as one string per row, so their last axis goes.
    if (info->class_type == MAT_C_CHAR && !entry.shape.empty()) entry.shape.pop_back();
    Mat_VarFree(info);
    auto found = position.find(entry.name);
    if (found != position.end()) {
      contents[found->second] = entry;
    } else {
      position[entry.name] = contents.size();
      contents.push_back(entry);
    }
  }
  check_matio_watch(path);

  if (Mat_GetVersion(mat) == MAT_FT_MAT73) {
    const std::vector<std::string> order = hdf5_write_order(path);
    auto rank = [&](const MatEntry& entry) {
      return std::find(order.begin(), order.end(), entry.name) - order.begin();
    };
    std::stable_sort(contents.begin(), contents.end(),
                     [&](const MatEntry& a, const MatEntry& b) { return rank(a) < rank(b); });
  }

  // Then the values of the numeric variables; other classes keep only their shape.
  for (MatEntry& entry : contents) {
    if (!is_numeric_class(entry.mat_class)) continue;
    matvar_t* matvar = Mat_VarRead(mat, entry.name.c_str());
    if (matvar == nullptr) throw ValueError("Cannot read variable '" + entry.name + "' of '" + path + "'");
    if (!matio_problem.empty()) Mat_VarFree(matvar);
    check_matio_watch(path);
    try {
      // The array read decides (a name stored twice may differ from its listing).
      entry.mat_class = class_name(*matvar);
      entry.shape.assign(matvar->dims, matvar->dims + matvar->rank);
      if (is_numeric_class(entry.mat_class)) entry.values = numeric_values(*matvar, entry.shape, path);
    } catch (...) {
      Mat_VarFree(matvar);
      throw;
    }
    Mat_VarFree(matvar);
  }
  return contents;
}

std::pair<std::string, std::string> _find_keys(const MatContents& mat) {
  std::vector<const MatEntry*> candidates;
  for (const MatEntry& entry : mat) {
    if (entry.name.rfind("__", 0) != 0) candidates.push_back(&entry);
  }
  std::optional<std::string> data_key;
  std::optional<std::string> labels_key;
  for (const MatEntry* entry : candidates) {
    if (entry->ndim() == 3) {
      data_key = entry->name;
    } else if (entry->ndim() == 2) {
      labels_key = entry->name;
    }
  }
  if (!data_key || !labels_key) {
    std::string available = "[";
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) available += ", ";
      available += "'" + candidates[i]->name + "'";
    }
    available += "]";
    throw ValueError("Could not auto-detect keys.\nAvailable: " + available +
                     "\nPass manually: Lindquay(..., data_key='...', labels_key='...')");
  }
  return {*data_key, *labels_key};
}

namespace {

const MatEntry& lookup(const MatContents& mat, const std::string& key, const std::string& path) {
  for (const MatEntry& entry : mat) {
    if (entry.name == key) {
      if (!entry.values.defined()) {
        throw TypeError("Variable '" + key + "' in '" + path + "' is a " + entry.mat_class +
                        " array, not a numeric one");
      }
      return entry;
    }
  }
  throw KeyError("Variable '" + key + "' not found in '" + path + "'");
}

// The data file's entries in order, then the ground-truth file's new names;
// a name in both keeps the data file's place and the ground-truth array.
MatContents merged(const MatContents& data_mat, const MatContents& labels_mat) {
  MatContents result = data_mat;
  for (const MatEntry& entry : labels_mat) {
    auto same = std::find_if(result.begin(), result.end(), [&](const MatEntry& e) { return e.name == entry.name; });
    if (same != result.end()) {
      *same = entry;
    } else {
      result.push_back(entry);
    }
  }
  return result;
}

// Rows of a split piece: max(1, trunc(n * ratio)), capped at n (rows past the
// end do not exist anyway, and the cap keeps huge ratios from overflowing).
int64_t piece_size(int64_t n, double ratio) {
  const double product = static_cast<double>(n) * ratio;
  const int64_t size = product >= static_cast<double>(n) ? n : static_cast<int64_t>(product);
  return std::max<int64_t>(1, size);
}

void check_ratio(const char* name, double ratio) {
  if (!std::isfinite(ratio)) {
    std::ostringstream text;
    text << name << " must be a finite number, got " << ratio;
    throw ValueError(text.str());
  }
}

}  // namespace

Lindquay::Lindquay(const std::string& data_path, const std::string& gt_path, const LindquayOptions& options)
    : Lindquay(data_path, gt_path, options.split(), options.train_ratio(), options.val_ratio(), options.data_key(),
               options.labels_key(), options.seed(), options.use_fp16()) {}

Lindquay::Lindquay(const std::string& data_path, const std::string& gt_path, const std::string& split,
                   double train_ratio, double val_ratio, const std::optional<std::string>& data_key,
                   const std::optional<std::string>& labels_key, int64_t seed, bool use_fp16) {
  const MatContents data_mat = read_mat(data_path);
  const MatContents labels_mat = read_mat(gt_path);

  std::string cube_key;
  std::string label_key;
  if (!data_key || !labels_key) {
    std::tie(cube_key, label_key) = _find_keys(merged(data_mat, labels_mat));
  } else {
    cube_key = *data_key;
    label_key = *labels_key;
  }

  const MatEntry& cube_entry = lookup(data_mat, cube_key, data_path);
  torch::Tensor cube = cube_entry.values.to(torch::kFloat32);
  const MatEntry& labels_entry = lookup(labels_mat, label_key, gt_path);
  torch::Tensor label_map = labels_entry.values.to(torch::kInt64);  // truncates toward zero

  if (cube.dim() != 3) {
    throw ValueError("Expected a 3-D cube (H, W, C) in variable '" + cube_key + "' of '" + data_path +
                     "', got shape " + shape_text(cube_entry.shape));
  }
  // Pixels are addressed as (row, column), so the label map must be a plane.
  if (label_map.dim() != 2) {
    throw ValueError("Expected a 2-D label map (H, W) in variable '" + label_key + "' of '" + gt_path +
                     "', got shape " + shape_text(labels_entry.shape));
  }
  if (label_map.numel() == 0) {
    throw ValueError("Label map '" + label_key + "' of '" + gt_path + "' is empty");
  }
  num_bands = cube.size(2);
  num_classes = label_map.max().item<int64_t>() + 1;

  // One pair of statistics over the whole cube, accumulated in double.
  torch::Tensor values = cube.to(torch::kFloat64);
  cube = torch::Tensor();
  if (use_fp16) {
    const double data_min = values.numel() ? values.min().item<double>() : NAN;
    const double data_max = values.numel() ? values.max().item<double>() : NAN;
    values.sub_(data_min).div_((data_max - data_min) + 1e-8);
  } else {
    const double mean = values.mean().item<double>();
    const double std = values.std(/*unbiased=*/false).item<double>();
    values.sub_(mean).div_(std + 1e-8);
  }
  data = values.to(torch::kFloat32).permute({2, 0, 1}).contiguous();
  labels = label_map;

  // (row, column) of every labelled pixel, row-major.
  const torch::Tensor labeled_coords = torch::nonzero(labels > 0);
  const torch::Tensor labeled_values = labels.index({labeled_coords.select(1, 0), labeled_coords.select(1, 1)});

  NumpyRandomState& generator = global_random_state();
  generator.seed(seed);
  check_ratio("train_ratio", train_ratio);
  check_ratio("val_ratio", val_ratio);

  // Every class from 1 to the highest label adds one piece to each list; a
  // label no pixel carries adds empty pieces and draws nothing, so only the
  // classes present are visited, in ascending order to keep the draw order.
  // A stable sort by label groups each class's pixels in row-major order.
  const auto [sorted_values, order] = labeled_values.sort(/*stable=*/true, /*dim=*/0, /*descending=*/false);
  const torch::Tensor grouped_coords = labeled_coords.index_select(0, order);
  const torch::Tensor class_sizes = std::get<2>(torch::unique_consecutive(sorted_values, false, true));
  std::vector<torch::Tensor> train_pieces;
  std::vector<torch::Tensor> val_pieces;
  std::vector<torch::Tensor> test_pieces;
  int64_t start = 0;
  for (int64_t i = 0; i < class_sizes.size(0); ++i) {
    const int64_t n = class_sizes[i].item<int64_t>();
    torch::Tensor class_coords = grouped_coords.slice(0, start, start + n).clone();
    start += n;
    generator.shuffle(class_coords);

    const int64_t n_train = std::min(piece_size(n, train_ratio), n);
    const int64_t n_val = std::min(piece_size(n, val_ratio), n - n_train);
    train_pieces.push_back(class_coords.slice(0, 0, n_train));
    val_pieces.push_back(class_coords.slice(0, n_train, n_train + n_val));
    test_pieces.push_back(class_coords.slice(0, n_train + n_val, n));
  }
  if (num_classes - 1 < 1) {
    throw ValueError("Label map '" + label_key + "' of '" + gt_path + "' has no class: its highest value is " +
                     std::to_string(num_classes - 1) + ", classes are labels 1 and up");
  }
  train_coords = torch::cat(train_pieces);
  val_coords = torch::cat(val_pieces);
  test_coords = torch::cat(test_pieces);

  if (split == "train") {
    coords = train_coords;
  } else if (split == "val") {
    coords = val_coords;
  } else if (split == "test") {
    coords = test_coords;
  } else {
    throw ValueError("split must be 'train', 'val', or 'test'. Got: '" + split + "'");
  }

  split_mask = torch::zeros_like(labels);
  const torch::Tensor rows = coords.select(1, 0);
  const torch::Tensor columns = coords.select(1, 1);
  split_mask.index_put_({rows, columns}, labels.index({rows, columns}));

  std::cout << split << ": " << coords.size(0) << " pixels across " << (num_classes - 1) << " classes" << std::endl;
}

torch::data::Example<> Lindquay::get(size_t) { return {data, split_mask}; }

torch::data::Example<> Lindquay::operator[](int64_t) const { return {data, split_mask}; }

}  // namespace velkor
