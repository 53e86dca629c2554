#pragma once

// Internals shared by the .mat readers: v4 and v5 files through matio
// (mat_file.cpp) and v7.3 files through HDF5 (mat_hdf5.cpp). Not for use
// elsewhere.

#include <matio.h>

#include <cstdint>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/datasets/mat_file.h"

namespace velkor {
namespace detail {

// MATLAB's name of a class as matio types it: "double", ..., "logical", "char".
std::string class_name(matio_classes class_type, bool is_logical);

// Whether a class of that name has values (numeric classes and logical).
bool is_numeric_class(const std::string& mat_class);

// The tensor type that holds a numeric class (uint16, uint32 and uint64 are
// widened: the tensor library lacks them). TypeError naming `name` otherwise.
torch::ScalarType numeric_dtype(matio_classes class_type, const std::string& name);

// Column-major MATLAB data held as a tensor of the reversed dims: the view
// of it with element (i, j, k) at t[i][j][k].
torch::Tensor column_major_view(const torch::Tensor& stored, size_t rank);

// `count` values of an unsigned class the tensor library lacks, widened into
// a tensor of the reversed dims.
template <typename From, typename To>
torch::Tensor widened(const void* data, const std::vector<int64_t>& reversed, int64_t count, torch::ScalarType dtype) {
  torch::Tensor stored = torch::empty(reversed, dtype);
  To* out = stored.data_ptr<To>();
  const From* in = static_cast<const From*>(data);
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
  return stored;
}

// a * b, or false on overflow.
bool multiply(uint64_t a, uint64_t b, uint64_t& out);

// "Cannot read '<path>': variable '<name>' <problem>".
[[noreturn]] void layout_error(const std::string& path, const std::string& name, const std::string& problem);

// "Cannot read variable '<name>' of '<path>'".
[[noreturn]] void unreadable_variable(const std::string& name, const std::string& path);

// read_mat for a v7.3 file.
MatContents read_hdf5_mat(const std::string& path);

}  // namespace detail
}  // namespace velkor
