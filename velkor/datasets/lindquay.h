#pragma once

// Scene dataset: one hyperspectral scene read from two MATLAB .mat files (the
// H x W x C cube and the H x W label map), normalised, with seeded per-class
// training / validation / test splits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "velkor/datasets/mat_file.h"

namespace velkor {

// Names of the cube's and of the label map's variable: the last
// three-dimensional and the last two-dimensional variable whose name does not
// begin with "__". Throws ValueError (one line listing the names) when either
// is missing.
std::pair<std::string, std::string> _find_keys(const MatContents& mat);

// What the two files' headers tell of the scene: enough for a caller to
// refuse a scene (its size, its band count against a model's) before the
// reader inflates or allocates the cube and the label map.
struct SceneHeader {
  std::string data_path;
  std::string cube_key;
  int64_t height = 0;
  int64_t width = 0;
  int64_t bands = 0;
};

// Named constructor arguments of Lindquay, defaults as the constructor's.
struct LindquayOptions {
  TORCH_ARG(std::string, split) = "train";
  TORCH_ARG(double, train_ratio) = 0.2;
  TORCH_ARG(double, val_ratio) = 0.1;
  TORCH_ARG(std::optional<std::string>, data_key) = std::nullopt;
  TORCH_ARG(std::optional<std::string>, labels_key) = std::nullopt;
  TORCH_ARG(int64_t, seed) = 42;
  TORCH_ARG(bool, use_fp16) = false;
  // Called once with the scene's header, after both variables have been
  // found and their classes and dimensions checked, before any of their
  // data is read; throws to refuse the scene.
  TORCH_ARG(std::function<void(const SceneHeader&)>, check_header) = nullptr;
};

struct SceneSplits;

// A dataset of exactly one sample, the whole scene: (data, split_mask).
//
// Loading refuses, with a ValueError (TypeError for a complex array) naming
// the file and the variable: a cube that is not H x W x C with every
// dimension above 0, a label map whose height and width differ from the
// cube's, label values other than whole numbers from 0 to MAX_LABEL, and a
// cube holding NaN or infinite values (also after conversion to float32).
class Lindquay : public torch::data::datasets::Dataset<Lindquay> {
 public:
  // Reads both files, detects the variable names when either key is not
  // given, normalises the cube (z-score, or min-max with use_fp16), seeds the
  // process-wide NumPy-style generator with `seed`, splits every class's
  // labelled pixels and prints "<split>: <n> pixels across <K> classes".
  Lindquay(const std::string& data_path, const std::string& gt_path, const std::string& split = "train",
           double train_ratio = 0.2, double val_ratio = 0.1, const std::optional<std::string>& data_key = std::nullopt,
           const std::optional<std::string>& labels_key = std::nullopt, int64_t seed = 42, bool use_fp16 = false);
  Lindquay(const std::string& data_path, const std::string& gt_path, const LindquayOptions& options);

  // Always 1.
  torch::optional<size_t> size() const override { return 1; }
  // The pair (data, split_mask) for any index; the instance's own tensors.
  torch::data::Example<> get(size_t index) override;
  torch::data::Example<> operator[](int64_t index) const;

  int64_t num_bands = 0;    // C
  int64_t num_classes = 0;  // highest label + 1
  torch::Tensor data;       // float32 (C, H, W), normalised
  torch::Tensor labels;     // int64 (H, W), 0 = unlabelled
  torch::Tensor train_coords;  // int64 (n, 2) of (row, column), grouped by class
  torch::Tensor val_coords;
  torch::Tensor test_coords;
  torch::Tensor coords;      // the own split's array (shares storage with one of the three)
  torch::Tensor split_mask;  // int64 (H, W): label on the own split's pixels, 0 elsewhere

  // Largest label accepted: the class count sizes the network's output.
  static constexpr int64_t MAX_LABEL = 65535;

 private:
  // The scene as read and normalised, shared by the instances built from it.
  struct Scene;
  static Scene read_scene(const std::string& data_path, const std::string& gt_path,
                          const std::optional<std::string>& data_key, const std::optional<std::string>& labels_key,
                          bool use_fp16, const std::function<void(const SceneHeader&)>& check_header);
  Lindquay(const Scene& scene, const std::string& split, double train_ratio, double val_ratio, int64_t seed);
  friend SceneSplits load_scene_splits(const std::string& data_path, const std::string& gt_path,
                                       const LindquayOptions& options);
};

// The "train", "val" and "test" instances of one scene, built from a single
// read and normalisation of the two files; each prints its summary line, in
// that order. `options.split` is ignored. The three share `data` and `labels`
// (the same tensors); each re-seeds the generator and splits as the
// constructor does, so their coordinate arrays are equal to those of three
// separately built instances.
struct SceneSplits {
  Lindquay train;
  Lindquay val;
  Lindquay test;
};
SceneSplits load_scene_splits(const std::string& data_path, const std::string& gt_path,
                              const LindquayOptions& options = {});

}  // namespace velkor
