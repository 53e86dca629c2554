#include "velkor/datasets/lindquay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <unordered_map>

#include "velkor/utils/errors.h"
#include "velkor/utils/numpy_random.h"
#include "velkor/utils/shape_text.h"

namespace velkor {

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
      available += quoted_name(candidates[i]->name);
    }
    available += "]";
    // One line: the programs print an error's first line only.
    throw ValueError("Could not auto-detect keys. Available: " + available +
                     ". Pass manually: Lindquay(..., data_key='...', labels_key='...')");
  }
  return {*data_key, *labels_key};
}

namespace {

// The data file's entries in order, then the ground-truth file's new names;
// a name in both keeps the data file's place and the ground-truth entry.
MatContents merged(const MatContents& data_mat, const MatContents& labels_mat) {
  MatContents result;
  std::unordered_map<std::string, size_t> position;  // a file has thousands of names at times
  for (const MatEntry& entry : data_mat) {
    position.emplace(entry.name, result.size());
    result.push_back(entry);
  }
  for (const MatEntry& entry : labels_mat) {
    auto same = position.find(entry.name);
    if (same != position.end()) {
      result[same->second] = entry;
    } else {
      position.emplace(entry.name, result.size());
      result.push_back(entry);
    }
  }
  return result;
}

// Whether `mat` holds `key` with `rank` dimensions.
bool holds(const MatContents& mat, const std::string& key, int64_t rank) {
  for (const MatEntry& entry : mat) {
    if (entry.name == key) return entry.ndim() == rank;
  }
  return false;
}

// The last variable of `mat` with `rank` dimensions whose name does not
// begin with "__", as detection chooses.
std::optional<std::string> last_of_rank(const MatContents& mat, int64_t rank) {
  std::optional<std::string> found;
  for (const MatEntry& entry : mat) {
    if (entry.name.rfind("__", 0) != 0 && entry.ndim() == rank) found = entry.name;
  }
  return found;
}

// Detection over both files' merged listing. The cube is read from the data
// file and the label map from the ground-truth file, so a detected name that
// its own file does not hold with that many dimensions (a three-dimensional
// variable of the ground-truth file, say) gives way to its own file's last
// such variable, where there is one.
std::pair<std::string, std::string> detect_keys(const MatContents& data_mat, const MatContents& labels_mat) {
  auto [cube_key, label_key] = _find_keys(merged(data_mat, labels_mat));
  if (!holds(data_mat, cube_key, 3)) {
    if (std::optional<std::string> own = last_of_rank(data_mat, 3)) cube_key = *own;
  }
  if (!holds(labels_mat, label_key, 2)) {
    if (std::optional<std::string> own = last_of_rank(labels_mat, 2)) label_key = *own;
  }
  return {cube_key, label_key};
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

// Shortest text that reads back as `value`.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// Labels index classes: whole numbers from 0 (unlabelled) to MAX_LABEL. Names
// the first offending value in row-major order and how many pixels hold it.
void check_label_values(const torch::Tensor& values, const std::string& key, const std::string& path) {
  torch::Tensor bad;
  if (values.is_floating_point()) {
    bad = torch::isfinite(values).logical_not() | (values != values.trunc()) | (values < 0) |
          (values > static_cast<double>(Lindquay::MAX_LABEL));
  } else if (values.scalar_type() == torch::kBool) {
    return;
  } else {
    // Widened first: 65535 does not fit the narrower integer types.
    const torch::Tensor wide = values.to(torch::kInt64);
    bad = (wide < 0) | (wide > Lindquay::MAX_LABEL);
  }
  if (!bad.any().item<bool>()) return;
  const torch::Tensor flat_values = values.contiguous().view(-1);
  const int64_t first = torch::nonzero(bad.contiguous().view(-1))[0][0].item<int64_t>();
  const torch::Tensor value = flat_values[first];
  std::string value_text;
  int64_t pixels = 0;
  if (values.is_floating_point()) {
    const double v = value.item<double>();
    value_text = number_text(v);
    pixels = (std::isnan(v) ? torch::isnan(flat_values) : flat_values == v).sum().item<int64_t>();
  } else {
    value_text = std::to_string(value.item<int64_t>());
    pixels = (flat_values == value).sum().item<int64_t>();
  }
  const int64_t all_bad = bad.sum().item<int64_t>();
  std::string others;
  if (all_bad > pixels) others = " (" + std::to_string(all_bad - pixels) + " more pixels hold other such values)";
  throw ValueError("Label map " + quoted_name(key) + " of '" + path + "' holds " + value_text + " at " +
                   std::to_string(pixels) + (pixels == 1 ? " pixel" : " pixels") + others +
                   "; labels must be whole numbers from 0 to " + std::to_string(Lindquay::MAX_LABEL));
}

[[noreturn]] void non_finite_cube(const torch::Tensor& values, const std::string& key, const std::string& path) {
  const int64_t count = torch::isfinite(values).logical_not().sum().item<int64_t>();
  throw ValueError("Cube " + quoted_name(key) + " of '" + path + "' holds " + std::to_string(count) +
                   (count == 1 ? " value" : " values") +
                   " that are NaN or infinite (as float32); every value must be finite");
}

}  // namespace

struct Lindquay::Scene {
  int64_t num_bands = 0;
  int64_t num_classes = 0;
  torch::Tensor data;    // float32 (C, H, W), normalised
  torch::Tensor labels;  // int64 (H, W)
  // Labelled pixels grouped by class in ascending order, row-major within a
  // class, and the pixel count of every class present.
  torch::Tensor grouped_coords;
  std::vector<int64_t> class_sizes;
  std::string labels_key;
  std::string gt_path;
};

Lindquay::Scene Lindquay::read_scene(const std::string& data_path, const std::string& gt_path,
                                     const std::optional<std::string>& data_key,
                                     const std::optional<std::string>& labels_key, bool use_fp16,
                                     const std::function<void(const SceneHeader&)>& check_header) {
  // Both files' variables are found and their headers checked before any
  // data is inflated or allocated.
  MatFile data_file(data_path);
  MatFile labels_file(gt_path);

  std::string cube_key;
  std::string label_key;
  if (!data_key || !labels_key) {
    std::tie(cube_key, label_key) = detect_keys(data_file.variables(), labels_file.variables());
  } else {
    cube_key = *data_key;
    label_key = *labels_key;
  }

  const MatEntry& cube_entry = data_file.numeric_variable(cube_key);
  const MatEntry& labels_entry = labels_file.numeric_variable(label_key);

  if (cube_entry.is_complex) {
    throw TypeError("Cube " + quoted_name(cube_key) + " of '" + data_path + "' is complex; a cube must be real");
  }
  if (cube_entry.ndim() != 3) {
    throw ValueError("Expected a 3-D cube (H, W, C) in variable " + quoted_name(cube_key) + " of '" + data_path +
                     "', got shape " + shape_text(cube_entry.shape));
  }
  const int64_t height = cube_entry.shape[0];
  const int64_t width = cube_entry.shape[1];
  const int64_t bands = cube_entry.shape[2];
  if (height == 0 || width == 0 || bands == 0) {
    throw ValueError("Cube " + quoted_name(cube_key) + " of '" + data_path + "' is empty: it is " +
                     dims_text(cube_entry.shape) + " (H\u00d7W\u00d7C), and every dimension must be at least 1");
  }
  if (labels_entry.is_complex) {
    throw TypeError("Label map " + quoted_name(label_key) + " of '" + gt_path + "' is complex; labels must be real");
  }
  // Pixels are addressed as (row, column), so the label map must be a plane.
  if (labels_entry.ndim() != 2) {
    throw ValueError("Expected a 2-D label map (H, W) in variable " + quoted_name(label_key) + " of '" + gt_path +
                     "', got shape " + shape_text(labels_entry.shape));
  }
  if (labels_entry.shape[0] == 0 || labels_entry.shape[1] == 0) {
    throw ValueError("Label map " + quoted_name(label_key) + " of '" + gt_path + "' is empty");
  }
  if (labels_entry.shape[0] != height || labels_entry.shape[1] != width) {
    throw ValueError("Label map " + quoted_name(label_key) + " of '" + gt_path + "' is " +
                     dims_text(labels_entry.shape) + " but cube " + quoted_name(cube_key) + " of '" + data_path +
                     "' is " + dims_text(cube_entry.shape) + " (H\u00d7W\u00d7C): their height and width must match");
  }
  if (check_header) check_header({data_path, cube_key, height, width, bands});

  // The label map first: it is small, and its values are checked before the
  // cube is inflated.
  torch::Tensor label_values = labels_file.read_values(label_key);
  check_label_values(label_values, label_key, gt_path);

  Scene scene;
  scene.labels_key = label_key;
  scene.gt_path = gt_path;
  scene.num_bands = bands;
  scene.labels = label_values.to(torch::kInt64).contiguous();
  label_values = torch::Tensor();
  scene.num_classes = scene.labels.max().item<int64_t>() + 1;

  // float32 first, as the cube is defined; then one pair of statistics over
  // the whole cube, accumulated in double over the (H, W, C) values in order.
  torch::Tensor cube = data_file.read_values(cube_key).to(torch::kFloat32);
  torch::Tensor values = torch::empty(cube.sizes(), torch::kFloat64);
  values.copy_(cube);
  cube = torch::Tensor();
  // Non-finite values make the statistics non-finite, so only then are they counted.
  if (use_fp16) {
    const double data_min = values.min().item<double>();
    const double data_max = values.max().item<double>();
    if (!std::isfinite(data_min) || !std::isfinite(data_max)) non_finite_cube(values, cube_key, data_path);
    values.sub_(data_min).div_((data_max - data_min) + 1e-8);
  } else {
    const double mean = values.mean().item<double>();
    const double std = values.std(/*unbiased=*/false).item<double>();
    if (!std::isfinite(mean) || !std::isfinite(std)) non_finite_cube(values, cube_key, data_path);
    values.sub_(mean).div_(std + 1e-8);
  }
  scene.data = torch::empty({scene.num_bands, height, width}, torch::kFloat32);
  scene.data.copy_(values.permute({2, 0, 1}));
  values = torch::Tensor();

  // (row, column) of every labelled pixel, row-major; a stable sort by label
  // groups each class's pixels and keeps them in row-major order.
  const torch::Tensor labeled_coords = torch::nonzero(scene.labels > 0);
  const torch::Tensor labeled_values =
      scene.labels.index({labeled_coords.select(1, 0), labeled_coords.select(1, 1)});
  const auto [sorted_values, order] = labeled_values.sort(/*stable=*/true, /*dim=*/0, /*descending=*/false);
  scene.grouped_coords = labeled_coords.index_select(0, order);
  const torch::Tensor counts = std::get<2>(torch::unique_consecutive(sorted_values, false, true));
  scene.class_sizes.assign(counts.data_ptr<int64_t>(), counts.data_ptr<int64_t>() + counts.numel());
  return scene;
}

Lindquay::Lindquay(const std::string& data_path, const std::string& gt_path, const LindquayOptions& options)
    : Lindquay(read_scene(data_path, gt_path, options.data_key(), options.labels_key(), options.use_fp16(),
                          options.check_header()),
               options.split(), options.train_ratio(), options.val_ratio(), options.seed()) {}

Lindquay::Lindquay(const std::string& data_path, const std::string& gt_path, const std::string& split,
                   double train_ratio, double val_ratio, const std::optional<std::string>& data_key,
                   const std::optional<std::string>& labels_key, int64_t seed, bool use_fp16)
    : Lindquay(read_scene(data_path, gt_path, data_key, labels_key, use_fp16, nullptr), split, train_ratio, val_ratio,
               seed) {}

Lindquay::Lindquay(const Scene& scene, const std::string& split, double train_ratio, double val_ratio,
                   int64_t seed) {
  num_bands = scene.num_bands;
  num_classes = scene.num_classes;
  data = scene.data;
  labels = scene.labels;

  NumpyRandomState& generator = global_random_state();
  generator.seed(seed);
  check_ratio("train_ratio", train_ratio);
  check_ratio("val_ratio", val_ratio);

  // Every class from 1 to the highest label adds one piece to each list; a
  // label no pixel carries adds empty pieces and draws nothing, so only the
  // classes present are visited, in ascending order to keep the draw order.
  std::vector<torch::Tensor> train_pieces;
  std::vector<torch::Tensor> val_pieces;
  std::vector<torch::Tensor> test_pieces;
  int64_t start = 0;
  for (const int64_t n : scene.class_sizes) {
    torch::Tensor class_coords = scene.grouped_coords.slice(0, start, start + n).clone();
    start += n;
    generator.shuffle(class_coords);

    const int64_t n_train = std::min(piece_size(n, train_ratio), n);
    const int64_t n_val = std::min(piece_size(n, val_ratio), n - n_train);
    train_pieces.push_back(class_coords.slice(0, 0, n_train));
    val_pieces.push_back(class_coords.slice(0, n_train, n_train + n_val));
    test_pieces.push_back(class_coords.slice(0, n_train + n_val, n));
  }
  if (num_classes - 1 < 1) {
    throw ValueError("Label map " + quoted_name(scene.labels_key) + " of '" + scene.gt_path +
                     "' has no class: every pixel is 0 (unlabelled), classes are labels 1 and up");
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

SceneSplits load_scene_splits(const std::string& data_path, const std::string& gt_path,
                              const LindquayOptions& options) {
  const Lindquay::Scene scene =
      Lindquay::read_scene(data_path, gt_path, options.data_key(), options.labels_key(), options.use_fp16(),
                           options.check_header());
  // Braced initialisation runs in order: the summary lines come as train, val, test.
  return SceneSplits{Lindquay(scene, "train", options.train_ratio(), options.val_ratio(), options.seed()),
                     Lindquay(scene, "val", options.train_ratio(), options.val_ratio(), options.seed()),
                     Lindquay(scene, "test", options.train_ratio(), options.val_ratio(), options.seed())};
}

}  // namespace velkor
