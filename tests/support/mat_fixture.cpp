/*
 * Writes MAT-files for tests by three routes: through matio, through HDF5 inside a v7.3 container
 * that matio made, and byte by byte, where declared sizes, storage types and byte order can be
 * chosen apart from the data. Tensors keep MATLAB's order of dimensions, so the routes that take
 * them reverse the axes and encode the result in column order. The byte builders return strings:
 * v5 arrays may be compressed, then write_raw_v5 puts them behind a header, and all of these steps
 * need the same byte order. Synthetic cubes and label maps go through write_mat like other
 * variables.
 */
#include "support/mat_fixture.h"

#include <matio.h>
#include <stdlib.h>
#include <zlib.h>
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
#include <fstream>
#include <map>
#include <stdexcept>

#include <ATen/CPUGeneratorImpl.h>

namespace velkor {
namespace testing {

namespace {

// The matio names of a class with the bytes one element takes; v5_array_element uses the size to
// know how far to reverse bytes.
struct ClassInfo {
  matio_classes mat_class;
  matio_types data_type;
  size_t element_size;
};

// Logical maps to uint8 because matio marks it with a flag, which write_mat adds, rather than with
// a class of its own. The throw is reached just by a value outside the enumeration.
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
  // Values come out in the tensor's row-major order, so the caller must have reversed the axes.
  // The cast narrows: 2.7 becomes 2 in an integer class and the integer 300 becomes 44 in uint8. A
  // floating value has to fit T, as the cast is undefined otherwise.
  std::vector<char> bytes(column_major_int64_or_float.numel() * sizeof(T));
  T* out = reinterpret_cast<T*>(bytes.data());
  // Integers take their own path through int64, since doubles would round those beyond 2^53.
  // contiguous() matters on both paths, because the loop walks the memory directly.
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
    // Logical data is 0 or 1: a 5 is stored as 1.
    case MatClass::Logical: return raw_bytes<uint8_t>(column_major.ne(0));
  }
  throw std::invalid_argument("unknown MatClass");
}

}  // namespace

std::string version_name(MatVersion version) {
  switch (version) {
    case MatVersion::V5: return "v5";
    case MatVersion::V5Compressed: return "v5 compressed";
    case MatVersion::V73: return "v7.3";
    case MatVersion::V4: return "v4";
  }
  return "?";
}

// Replaces whatever is at `path` and writes the variables in the order given. An empty list leaves
// a file with just its header, which the HDF5 writers use as their container. Throws when matio
// fails, after closing the file.
void write_mat(const std::string& path, const std::vector<MatVariable>& variables, MatVersion version) {
  // The result is ignored: it is no error that there is no old file.
  std::remove(path.c_str());
  const mat_ft file_version = version == MatVersion::V73 ? MAT_FT_MAT73
                             : version == MatVersion::V4 ? MAT_FT_MAT4
                                                         : MAT_FT_MAT5;
  const matio_compression compression = version == MatVersion::V5Compressed ? MAT_COMPRESSION_ZLIB
                                                                              : MAT_COMPRESSION_NONE;
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, file_version);
  if (mat == nullptr) throw std::runtime_error("write_mat: cannot create " + path);

  for (const MatVariable& variable : variables) {
    torch::Tensor values = variable.values.detach().cpu();
    // MATLAB arrays have at least two dimensions: a scalar becomes 1 by 1 and a vector of n values
    // a 1 by n row.
    if (values.dim() == 0) values = values.reshape({1, 1});
    if (values.dim() == 1) values = values.reshape({1, values.size(0)});
    if (values.scalar_type() == torch::kBool) values = values.to(torch::kUInt8);

    // MATLAB stores the first index fastest: reverse the axes, then lay out row-major.
    std::vector<int64_t> reversed_axes;
    // For {{1, 2, 3}, {4, 5, 6}} the axes become {1, 0} and the permuted 3 by 2 tensor reads 1, 4,
    // 2, 5, 3, 6, column after column of the original.
    for (int64_t axis = values.dim() - 1; axis >= 0; --axis) reversed_axes.push_back(axis);
    std::vector<char> bytes = encode(values.permute(reversed_axes).contiguous(), variable.mat_class);

    // Taken from `values`, not from the permuted tensor, as matio expects MATLAB's order; the
    // example stays 2 by 3.
    std::vector<size_t> dims(values.sizes().begin(), values.sizes().end());
    const ClassInfo info = class_info(variable.mat_class);
    // matio keeps a pointer into `bytes`, so the vector has to outlive the variable. It does:
    // Mat_VarFree runs within the same iteration.
    int options = MAT_F_DONT_COPY_DATA;
    if (variable.mat_class == MatClass::Logical) options |= MAT_F_LOGICAL;
    matvar_t* matvar = Mat_VarCreate(variable.name.c_str(), info.mat_class, info.data_type,
                                     static_cast<int>(dims.size()), dims.data(), bytes.data(), options);
    if (matvar == nullptr) {
      Mat_Close(mat);
      throw std::runtime_error("write_mat: cannot create variable " + variable.name);
    }
    const int status = Mat_VarWrite(mat, matvar, compression);
    // Freed before the status is looked at, so that both outcomes release it.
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

// Each value tells its own position: row 2, column 3, band 4 holds 20304. Positions stay distinct
// while width and bands are at most 100. The three views broadcast to height by width by bands.
torch::Tensor index_encoded_cube(int64_t height, int64_t width, int64_t bands) {
  auto options = torch::TensorOptions().dtype(torch::kFloat64);
  auto h = torch::arange(height, options).view({height, 1, 1});
  auto w = torch::arange(width, options).view({1, width, 1});
  auto c = torch::arange(bands, options).view({1, 1, bands});
  return h * 10000 + w * 100 + c;
}

// Labels come first, since each pixel's spectrum is picked by its label. The result depends on the
// arguments alone, so equal seeds give equal scenes.
SyntheticScene make_synthetic_scene(int64_t height, int64_t width, int64_t bands, int64_t num_classes,
                                    uint64_t seed) {
  auto labels = torch::zeros({height, width}, torch::kInt64);
  auto label_access = labels.accessor<int64_t, 2>();
  for (int64_t h = 0; h < height; ++h) {
    for (int64_t w = 0; w < width; ++w) {
      // Vertical stripes of classes, with a sprinkle of unlabelled pixels.
      const bool unlabelled = (h * 7 + w * 3) % 11 == 0;
      // With 8 columns and 3 classes, columns 0 to 2 get class 1, 3 to 5 class 2, and 6 and 7
      // class 3. As w stays below width, the label never passes num_classes. Pixels such as (0, 0)
      // and (1, 5), where the sum is 22, are set to 0.
      label_access[h][w] = unlabelled ? 0 : 1 + (w * num_classes) / width;
    }
  }

  // One smooth, distinct spectrum per class (index 0 for unlabelled pixels).
  auto spectra = torch::empty({num_classes + 1, bands}, torch::kFloat64);
  auto spectra_access = spectra.accessor<double, 2>();
  for (int64_t k = 0; k <= num_classes; ++k) {
    for (int64_t b = 0; b < bands; ++b) {
      // The phase runs from 0 at the first band to 1 at the last; the max avoids dividing by zero
      // when there is one band.
      const double phase = static_cast<double>(b) / std::max<int64_t>(bands - 1, 1);
      spectra_access[k][b] = 0.2 + 0.1 * k + 0.3 * std::sin(3.0 * phase * (k + 1) + k);
    }
  }
  // A generator of its own keeps the noise independent of torch's global seed and leaves that
  // generator's state untouched.
  auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  auto noise = torch::randn({height, width, bands}, generator, torch::kFloat64) * 0.01;
  // Indexing with the height by width labels takes one row of `spectra` per pixel, which gives
  // height by width by bands. The labels have to be int64 for this, and the spectra need the extra
  // row 0.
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

// Classes 1 to 3 fill 10 by 10 blocks side by side in the top rows, 100 pixels each, and the last
// pixel gets 65535, so the class values have a huge gap. The blocks need at least 10 rows and 30
// columns, and one more row or column keeps the last pixel off class 3.
ScenePaths write_sparse_class_scene(const std::string& dir, int64_t height, int64_t width, int64_t bands) {
  torch::Tensor labels = torch::zeros({height, width}, torch::kLong);
  for (int64_t c = 1; c <= 3; ++c) labels.slice(0, 0, 10).slice(1, 10 * (c - 1), 10 * c).fill_(c);
  labels[height - 1][width - 1] = 65535;
  ScenePaths paths{(std::filesystem::path(dir) / "sparse_data.mat").string(),
                   (std::filesystem::path(dir) / "sparse_gt.mat").string()};
  // An all-zero uint8 cube compresses to very little, so large sizes stay cheap on disk.
  write_cube(paths.data_path, "cube", torch::zeros({height, width, bands}, torch::kUInt8), MatVersion::V5Compressed,
             MatClass::UInt8);
  // 65535 is the largest value of this class; a narrower one would wrap it.
  write_label_map(paths.gt_path, "gt", labels, MatVersion::V5Compressed, MatClass::UInt16);
  return paths;
}

// The same column-order bytes as write_mat makes, for the hand-built arrays: {{1, 2}, {3, 4}}
// gives 1, 3, 2, 4. They are in the machine's byte order, and the element builders do any
// swapping.
std::string stored_bytes(const torch::Tensor& values, MatClass mat_class) {
  torch::Tensor t = values.detach().cpu();
  if (t.scalar_type() == torch::kBool) t = t.to(torch::kUInt8);
  std::vector<int64_t> reversed_axes;
  for (int64_t axis = t.dim() - 1; axis >= 0; --axis) reversed_axes.push_back(axis);
  const std::vector<char> bytes = encode(t.permute(reversed_axes).contiguous(), mat_class);
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// Takes a little-endian machine for granted: 14 becomes 0E 00 00 00, or 00 00 00 0E when swapped.
std::string u32_bytes(uint32_t value, bool big_endian = false) {
  if (big_endian) value = __builtin_bswap32(value);
  std::string bytes(4, '\0');
  std::memcpy(bytes.data(), &value, 4);  // in the byte order the header says
  return bytes;
}

// Little-endian values of `size` bytes each, in big-endian order.
std::string swapped_values(std::string bytes, size_t size) {
  // Reverses each value in place: with size 2, 01 02 03 04 becomes 02 01 04 03. Bytes after the
  // last full value stay as they are.
  for (size_t i = 0; i + size <= bytes.size(); i += size) std::reverse(bytes.begin() + i, bytes.begin() + i + size);
  return bytes;
}

// Rounds up to a multiple of 8, the alignment of v5 elements: 5 bytes become 8, while 8 and 0
// stay.
std::string padded(std::string bytes) {
  bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
  return bytes;
}

// miINT8 1, miUINT8 2, miINT16 3, miUINT16 4, miINT32 5, miUINT32 6,
// miSINGLE 7, miDOUBLE 9, miINT64 12, miUINT64 13, miMATRIX 14, miCOMPRESSED 15.
uint32_t data_type_code(MatClass mat_class) {
  switch (mat_class) {
    case MatClass::Double: return 9;
    case MatClass::Single: return 7;
    case MatClass::Int8: return 1;
    case MatClass::UInt8: case MatClass::Logical: return 2;
    case MatClass::Int16: return 3;
    case MatClass::UInt16: return 4;
    case MatClass::Int32: return 5;
    case MatClass::UInt32: return 6;
    case MatClass::Int64: return 12;
    case MatClass::UInt64: return 13;
  }
  return 0;
}

// mxDOUBLE 6, mxSINGLE 7, mxINT8 8, mxUINT8 9, ..., mxUINT64 15.
uint32_t array_class_code(MatClass mat_class) {
  // These codes say what the array is, those of data_type_code how its values are stored, and the
  // two numberings differ: uint8 is 9 here and 2 there. Mixing them up gives a file of the wrong
  // type.
  switch (mat_class) {
    case MatClass::Double: return 6;
    case MatClass::Single: return 7;
    case MatClass::Int8: return 8;
    case MatClass::UInt8: case MatClass::Logical: return 9;
    case MatClass::Int16: return 10;
    case MatClass::UInt16: return 11;
    case MatClass::Int32: return 12;
    case MatClass::UInt32: return 13;
    case MatClass::Int64: return 14;
    case MatClass::UInt64: return 15;
  }
  return 0;
}

}  // namespace

// Builds the body in the order the format fixes, flags, dims, name, real part, imaginary part, and
// then puts the outer tag in front, as that needs the body's size. Non-negative declared sizes
// replace the counted ones in the tags but change none of the bytes that follow.
std::string v5_array_element(const RawV5Array& array) {
  const bool big = array.big_endian;
  const auto u32 = [big](uint32_t value) { return u32_bytes(value, big); };
  uint32_t flags = array_class_code(array.mat_class);
  if (array.complex) flags |= 0x800;
  if (array.mat_class == MatClass::Logical) flags |= 0x200;
  // The flags subelement: type 6, 8 bytes, then the flags word with the class in its low byte, and
  // a second word that matters for sparse arrays and is 0 here.
  std::string body = u32(6) + u32(8) + u32(flags) + u32(0);
  std::string dims;
  // Tags give the size before padding: three dims declare 12 bytes and take 16.
  for (int32_t d : array.dims) dims += u32(static_cast<uint32_t>(d));
  body += u32(5) + u32(static_cast<uint32_t>(dims.size())) + padded(dims);
  body += u32(1) + u32(static_cast<uint32_t>(array.name.size())) + padded(array.name);
  const MatClass stored = array.stored_as.value_or(array.mat_class);
  const uint32_t type = data_type_code(stored);
  // The size follows the stored type, not the array's class: a double array stored as uint8 must
  // be swapped in ones, not in eights.
  const size_t size = class_info(stored).element_size;
  const auto data = [&](const std::string& bytes) { return big ? swapped_values(bytes, size) : bytes; };
  const int64_t declared = array.declared_data_bytes >= 0 ? array.declared_data_bytes
                                                           : static_cast<int64_t>(array.real.size());
  // The count goes in the upper half of the word and the type in the lower: 2 bytes of uint16 make
  // 0x00020004. The data is cut or filled with zeros to 4 bytes, so this form suits values of at
  // most 4 bytes in total.
  if (array.small_data) {
    // Size and type in one word, then the data in the tag's other 4 bytes.
    std::string inline_bytes = data(array.real);
    inline_bytes.resize(4, '\0');
    body += u32(static_cast<uint32_t>(declared) << 16 | type) + inline_bytes;
  } else {
    body += u32(type) + u32(static_cast<uint32_t>(declared)) + padded(data(array.real));
  }
  // The imaginary part has its true size in its tag and always takes the long form, whatever was
  // declared for the real part.
  if (array.complex) body += u32(type) + u32(static_cast<uint32_t>(array.imag.size())) + padded(data(array.imag));
  // The size leaves out the outer tag's own 8 bytes. A 2 by 2 double array called x has 16 bytes
  // of flags, 16 of dims, 16 of name and 40 of data, so 88 is written and the element takes 96.
  const int64_t array_bytes = array.declared_array_bytes >= 0 ? array.declared_array_bytes
                                                               : static_cast<int64_t>(body.size());
  return u32(14) + u32(static_cast<uint32_t>(array_bytes)) + body;
}

// Packs the whole element, its tag included, into one zlib stream. `big_endian` orders the outer
// tag alone; the element inside must already be encoded that way.
std::string v5_compressed(const std::string& element, bool big_endian) {
  // compressBound gives the most the result can take. compress then sets `size` to what it used,
  // and the resize below drops the rest; unlike other elements, a compressed one is not padded to
  // 8 bytes.
  uLongf size = compressBound(element.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(element.data()),
               element.size()) != Z_OK) {
    throw std::runtime_error("v5_compressed: zlib failed");
  }
  packed.resize(size);
  return u32_bytes(15, big_endian) + u32_bytes(static_cast<uint32_t>(packed.size()), big_endian) + packed;
}

void write_raw_v5(const std::string& path, const std::vector<std::string>& elements, bool big_endian) {
  // The header is 128 bytes: 116 of text filled with spaces, 8 zero bytes, then version and endian
  // mark. Strings holding zero bytes are built with an explicit length, as a plain literal would
  // end at the first zero.
  std::string header = "MATLAB 5.0 MAT-file, written by hand for a test";
  header.resize(116, ' ');
  header += std::string(8, '\0');  // no subsystem data
  // Version 0x0100 and the endian indicator, in the file's byte order.
  header += big_endian ? std::string("\x01\x00", 2) + "MI" : std::string("\x00\x01", 2) + "IM";
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << header;
  // Elements follow each other without gaps, so any padding has to be inside them already.
  for (const std::string& element : elements) file << element;
  if (!file) throw std::runtime_error("write_raw_v5: cannot write " + path);
}

// Five 4-byte words, the name with its terminator, then the data, with no padding. `type` is
// written as given: `big_endian` orders the bytes but does not change the digit of the type that
// tells a reader the byte order.
std::string v4_variable(const RawV4Variable& variable) {
  const bool big = variable.big_endian;
  const auto word = [big](int32_t value) { return u32_bytes(static_cast<uint32_t>(value), big); };
  // A length of 0 or more is written as is, even if it disagrees with the name; otherwise the
  // terminator is counted, so x gives 2.
  const int32_t name_length =
      variable.name_length >= 0 ? variable.name_length : static_cast<int32_t>(variable.name.size() + 1);
  // Indexed by the tens digit of the type, the number format: type 10 gives 4 bytes. Digits above
  // 5 fall back to 1 byte, for which swapping changes nothing.
  static const size_t sizes[] = {8, 4, 4, 2, 2, 1};
  const size_t element_size = sizes[std::min(5, (variable.type / 10) % 10)];
  return word(variable.type) + word(variable.rows) + word(variable.columns) + word(variable.imaginary) +
         word(name_length) + variable.name + std::string(1, '\0') +
         (big ? swapped_values(variable.data, element_size) : variable.data);
}

// `dims` is in MATLAB's order. `chunks_written` counts slices along the last dimension, must not
// exceed it, and has no effect on a dataset that is not chunked.
void write_v73_unwritten(const std::string& path, const std::string& name, const std::vector<uint64_t>& dims,
                         bool chunked, uint64_t chunks_written) {
  // matio makes the container (user block with the MATLAB header); HDF5 adds
  // a dataset the way matio would, but leaves its data unwritten.
  write_mat(path, {}, MatVersion::V73);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("write_v73_unwritten: cannot open " + path);
  std::vector<hsize_t> hdims(dims.rbegin(), dims.rend());  // HDF5 lists MATLAB's dims reversed
  const hid_t space = H5Screate_simple(static_cast<int>(hdims.size()), hdims.data(), nullptr);
  const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
  if (chunked) {
    std::vector<hsize_t> chunk = hdims;
    // The first HDF5 axis is MATLAB's last, so one chunk is one slice of it: dims {3, 2, 4} become
    // {4, 2, 3} with chunks of {1, 2, 3}.
    chunk[0] = 1;
    H5Pset_chunk(create_list, static_cast<int>(chunk.size()), chunk.data());
  }
  const hid_t dataset = H5Dcreate2(file, name.c_str(), H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, create_list,
                                   H5P_DEFAULT);
  const hid_t string_type = H5Tcopy(H5T_C_S1);
  // The length of "double" without a terminator.
  H5Tset_size(string_type, 6);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(dataset, "MATLAB_class", string_type, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, string_type, "double");
  if (chunked && chunks_written > 0) {
    std::vector<hsize_t> start(hdims.size(), 0);
    // Selects the first slices from the origin. For two chunks of the example that is {2, 2, 3},
    // 12 values, all set to 1 so that they differ from the zeros HDF5 returns for unwritten ones.
    std::vector<hsize_t> count = hdims;
    count[0] = chunks_written;
    H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr);
    const hid_t memory = H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr);
    std::vector<double> values(static_cast<size_t>(H5Sget_select_npoints(memory)), 1.0);
    H5Dwrite(dataset, H5T_NATIVE_DOUBLE, memory, space, H5P_DEFAULT, values.data());
    H5Sclose(memory);
  }
  // By default HDF5 keeps a file open while objects in it are, so these are closed before the
  // file.
  H5Aclose(attribute);
  H5Sclose(scalar);
  H5Tclose(string_type);
  H5Dclose(dataset);
  H5Pclose(create_list);
  H5Sclose(space);
  H5Fclose(file);
}

// Adds to a v7.3 file that must already exist. `chunks.chunk` is in HDF5's order, reversed from
// the tensor's, and needs as many entries as the variable has dims once scalars and vectors are
// widened to two.
void add_v73_chunked(const std::string& path, const MatVariable& variable, const V73Chunks& chunks,
                     bool latest_format) {
  struct Stored {
    hid_t type;
    const char* name;
  };
  // Logical is not in the table, so it is refused before the file is opened. The types are
  // little-endian and serve as memory type too, so the bytes of stored_bytes go in without
  // conversion on a little-endian machine.
  static const std::map<MatClass, Stored> stored = {
      {MatClass::Double, {H5T_IEEE_F64LE, "double"}}, {MatClass::Single, {H5T_IEEE_F32LE, "single"}},
      {MatClass::Int8, {H5T_STD_I8LE, "int8"}},       {MatClass::UInt8, {H5T_STD_U8LE, "uint8"}},
      {MatClass::Int16, {H5T_STD_I16LE, "int16"}},    {MatClass::UInt16, {H5T_STD_U16LE, "uint16"}},
      {MatClass::Int32, {H5T_STD_I32LE, "int32"}},    {MatClass::UInt32, {H5T_STD_U32LE, "uint32"}},
      {MatClass::Int64, {H5T_STD_I64LE, "int64"}},    {MatClass::UInt64, {H5T_STD_U64LE, "uint64"}}};
  const auto found = stored.find(variable.mat_class);
  if (found == stored.end()) throw std::invalid_argument("add_v73_chunked: not a numeric class");
  torch::Tensor values = variable.values.detach().cpu();
  if (values.dim() == 0) values = values.reshape({1, 1});
  if (values.dim() == 1) values = values.reshape({1, values.size(0)});
  std::vector<hsize_t> dims(values.sizes().rbegin(), values.sizes().rend());
  const std::vector<hsize_t> chunk(chunks.chunk.begin(), chunks.chunk.end());
  const std::string bytes = stored_bytes(values, variable.mat_class);

  // Written in memory, then to the file at once: tens of thousands of small
  // chunks written one by one take seconds.
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  // The `true` makes HDF5 write the memory image back to the file, which happens by the time the
  // file is closed; memory grows in steps of 4 MiB.
  H5Pset_fapl_core(access, 1 << 22, true);
  if (latest_format) H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, access);
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
  // From here `ok` gathers failures: once it is false, && skips the later calls.
  bool ok = file >= 0 && H5Pset_chunk(layout, static_cast<int>(chunk.size()), chunk.data()) >= 0;
  // Filters run in the order they are added: shuffle groups the bytes of values so that deflate
  // packs them better, and the checksum comes last, over the packed bytes.
  if (chunks.shuffle) ok = ok && H5Pset_shuffle(layout) >= 0;
  if (chunks.deflate) ok = ok && H5Pset_deflate(layout, 4) >= 0;
  if (chunks.fletcher32) ok = ok && H5Pset_fletcher32(layout) >= 0;
  // Chunks that reach over the dataset's edge are then stored raw, while full chunks still pass
  // through the filters.
  if (chunks.unfiltered_edges) ok = ok && H5Pset_chunk_opts(layout, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) >= 0;
  const hid_t dataset =
      ok ? H5Dcreate2(file, variable.name.c_str(), found->second.type, space, H5P_DEFAULT, layout, H5P_DEFAULT) : -1;
  // An earlier failure isn't lost here, as it left `dataset` at -1.
  ok = dataset >= 0 && H5Dwrite(dataset, found->second.type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) >= 0;
  if (ok) {
    const std::string class_name = found->second.name;
    const hid_t text = H5Tcopy(H5T_C_S1);
    // Sized to the class name without a terminator: 5 for int16.
    H5Tset_size(text, class_name.size());
    const hid_t scalar = H5Screate(H5S_SCALAR);
    const hid_t attribute = H5Acreate2(dataset, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
    ok = attribute >= 0 && H5Awrite(attribute, text, class_name.c_str()) >= 0;
    if (attribute >= 0) H5Aclose(attribute);
    H5Sclose(scalar);
    H5Tclose(text);
  }
  // Success and failure both come through here, and the error is thrown after the handles are
  // closed.
  if (dataset >= 0) H5Dclose(dataset);
  H5Pclose(layout);
  H5Sclose(space);
  if (file >= 0) H5Fclose(file);
  H5Pclose(access);
  if (!ok) throw std::runtime_error("add_v73_chunked: HDF5 cannot write " + variable.name + " to " + path);
}

// mkdtemp replaces the six X's in place, so `pattern` holds the real, unique path afterwards. The
// directory is not removed here; that is up to the caller.
std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("make_temp_dir: cannot create " + pattern);
  return pattern;
}

}  // namespace testing
}  // namespace velkor
