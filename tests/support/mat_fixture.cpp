#include "support/mat_fixture.h"

#include <matio.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <ATen/CPUGeneratorImpl.h>

namespace velkor {
namespace testing {

namespace {

struct ClassInfo {
  matio_classes mat_class;
  matio_types data_type;
  size_t element_size;
};

ClassInfo class_info(MatClass mat_class) {
  switch (mat_class) {
    case MatClass::Double: return {MAT_C_DOUBLE, MAT_T_DOUBLE, 8};
    case MatClass::Single: return {MAT_C_SINGLE, MAT_T_SINGLE, 4};
    case MatClass::Int8: return {MAT_C_INT8, MAT_T_INT8, 1};
    case MatClass::UInt8: return {MAT_C_UINT8, MAT_T_UINT8, 1};
    case MatClass::Int16: return {MAT_C_INT16, MAT_T_INT16, 2};
    case MatClass::UInt16: return {MAT_C_UINT16, MAT_T_UINT16, 2};
    case MatClass::Int32: return {MAT_C_INT32, MAT_T_INT32, 4};
    case MatClass::UInt32: return {MAT_C_UINT32, MAT_T_UINT32, 4};
    case MatClass::Int64: return {MAT_C_INT64, MAT_T_INT64, 8};
    case MatClass::UInt64: return {MAT_C_UINT64, MAT_T_UINT64, 8};
    case MatClass::Logical: return {MAT_C_UINT8, MAT_T_UINT8, 1};
  }
  throw std::invalid_argument("unknown MatClass");
}

// Copies `column_major` (any dtype) into raw bytes of the MATLAB class.
template <typename T>
std::vector<char> raw_bytes(const torch::Tensor& column_major_int64_or_float) {
  std::vector<char> bytes(column_major_int64_or_float.numel() * sizeof(T));
  T* out = reinterpret_cast<T*>(bytes.data());
  if (column_major_int64_or_float.is_floating_point()) {
    auto values = column_major_int64_or_float.to(torch::kFloat64).contiguous();
    const double* in = values.data_ptr<double>();
    for (int64_t i = 0; i < values.numel(); ++i) out[i] = static_cast<T>(in[i]);
  } else {
    auto values = column_major_int64_or_float.to(torch::kInt64).contiguous();
    const int64_t* in = values.data_ptr<int64_t>();
    for (int64_t i = 0; i < values.numel(); ++i) out[i] = static_cast<T>(in[i]);
  }
  return bytes;
}

std::vector<char> encode(const torch::Tensor& column_major, MatClass mat_class) {
  switch (mat_class) {
    case MatClass::Double: return raw_bytes<double>(column_major);
    case MatClass::Single: return raw_bytes<float>(column_major);
    case MatClass::Int8: return raw_bytes<int8_t>(column_major);
    case MatClass::UInt8: return raw_bytes<uint8_t>(column_major);
    case MatClass::Int16: return raw_bytes<int16_t>(column_major);
    case MatClass::UInt16: return raw_bytes<uint16_t>(column_major);
    case MatClass::Int32: return raw_bytes<int32_t>(column_major);
    case MatClass::UInt32: return raw_bytes<uint32_t>(column_major);
    case MatClass::Int64: return raw_bytes<int64_t>(column_major);
    case MatClass::UInt64: return raw_bytes<uint64_t>(column_major);
    case MatClass::Logical: return raw_bytes<uint8_t>(column_major.ne(0));
  }
  throw std::invalid_argument("unknown MatClass");
}

}  // namespace

void write_mat(const std::string& path, const std::vector<MatVariable>& variables, MatVersion version) {
  std::remove(path.c_str());
  const mat_ft file_version = version == MatVersion::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5;
  const matio_compression compression = version == MatVersion::V5Compressed ? MAT_COMPRESSION_ZLIB
                                                                              : MAT_COMPRESSION_NONE;
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, file_version);
  if (mat == nullptr) throw std::runtime_error("write_mat: cannot create " + path);

  for (const MatVariable& variable : variables) {
    torch::Tensor values = variable.values.detach().cpu();
    if (values.dim() == 0) values = values.reshape({1, 1});
    if (values.dim() == 1) values = values.reshape({1, values.size(0)});
    if (values.scalar_type() == torch::kBool) values = values.to(torch::kUInt8);

    // MATLAB stores the first index fastest: reverse the axes, then lay out row-major.
    std::vector<int64_t> reversed_axes;
    for (int64_t axis = values.dim() - 1; axis >= 0; --axis) reversed_axes.push_back(axis);
    std::vector<char> bytes = encode(values.permute(reversed_axes).contiguous(), variable.mat_class);

    std::vector<size_t> dims(values.sizes().begin(), values.sizes().end());
    const ClassInfo info = class_info(variable.mat_class);
    int options = MAT_F_DONT_COPY_DATA;
    if (variable.mat_class == MatClass::Logical) options |= MAT_F_LOGICAL;
    matvar_t* matvar = Mat_VarCreate(variable.name.c_str(), info.mat_class, info.data_type,
                                     static_cast<int>(dims.size()), dims.data(), bytes.data(), options);
    if (matvar == nullptr) {
      Mat_Close(mat);
      throw std::runtime_error("write_mat: cannot create variable " + variable.name);
    }
    const int status = Mat_VarWrite(mat, matvar, compression);
    Mat_VarFree(matvar);
    if (status != 0) {
      Mat_Close(mat);
      throw std::runtime_error("write_mat: cannot write variable " + variable.name + " to " + path);
    }
  }
  Mat_Close(mat);
}

void write_cube(const std::string& path, const std::string& name, const torch::Tensor& cube_hwc,
                MatVersion version, MatClass mat_class) {
  write_mat(path, {{name, cube_hwc, mat_class}}, version);
}

void write_label_map(const std::string& path, const std::string& name, const torch::Tensor& labels_hw,
                     MatVersion version, MatClass mat_class) {
  write_mat(path, {{name, labels_hw, mat_class}}, version);
}

torch::Tensor index_encoded_cube(int64_t height, int64_t width, int64_t bands) {
  auto options = torch::TensorOptions().dtype(torch::kFloat64);
  auto h = torch::arange(height, options).view({height, 1, 1});
  auto w = torch::arange(width, options).view({1, width, 1});
  auto c = torch::arange(bands, options).view({1, 1, bands});
  return h * 10000 + w * 100 + c;
}

SyntheticScene make_synthetic_scene(int64_t height, int64_t width, int64_t bands, int64_t num_classes,
                                    uint64_t seed) {
  auto labels = torch::zeros({height, width}, torch::kInt64);
  auto label_access = labels.accessor<int64_t, 2>();
  for (int64_t h = 0; h < height; ++h) {
    for (int64_t w = 0; w < width; ++w) {
      // Vertical stripes of classes, with a sprinkle of unlabelled pixels.
      const bool unlabelled = (h * 7 + w * 3) % 11 == 0;
      label_access[h][w] = unlabelled ? 0 : 1 + (w * num_classes) / width;
    }
  }

  // One smooth, distinct spectrum per class (index 0 for unlabelled pixels).
  auto spectra = torch::empty({num_classes + 1, bands}, torch::kFloat64);
  auto spectra_access = spectra.accessor<double, 2>();
  for (int64_t k = 0; k <= num_classes; ++k) {
    for (int64_t b = 0; b < bands; ++b) {
      const double phase = static_cast<double>(b) / std::max<int64_t>(bands - 1, 1);
      spectra_access[k][b] = 0.2 + 0.1 * k + 0.3 * std::sin(3.0 * phase * (k + 1) + k);
    }
  }
  auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  auto noise = torch::randn({height, width, bands}, generator, torch::kFloat64) * 0.01;
  auto cube = spectra.index({labels}) + noise;
  return {cube, labels};
}

ScenePaths write_scene(const std::string& dir, const torch::Tensor& cube_hwc, const torch::Tensor& labels_hw,
                       MatVersion version, const std::string& stem) {
  ScenePaths paths{(std::filesystem::path(dir) / (stem + "_data.mat")).string(),
                   (std::filesystem::path(dir) / (stem + "_gt.mat")).string()};
  write_cube(paths.data_path, "cube", cube_hwc, version);
  write_label_map(paths.gt_path, "gt", labels_hw, version);
  return paths;
}

std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("make_temp_dir: cannot create " + pattern);
  return pattern;
}

}  // namespace testing
}  // namespace velkor
