// The .mat file reader: every class of every version read back, the file's
// order kept, thousands of variables read in one walk over the directory, and
// v7.3 files described as matio describes them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <matio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/datasets/mat_file.h"
#include "velkor/datasets/mat_internal.h"
#include "velkor/dovrik.h"
#include "velkor/train.h"
#include "velkor/utils/errors.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using velkor::testing::MatClass;
using velkor::testing::MatVariable;
using velkor::testing::MatVersion;
using velkor::testing::RawV5Array;
using velkor::testing::v5_array_element;
using velkor::testing::v5_compressed;
using velkor::testing::version_name;
using velkor::testing::write_mat;

namespace {

const std::vector<MatVersion> kAllVersions = {MatVersion::V5, MatVersion::V5Compressed, MatVersion::V73};

class MatFileTest : public velkor::testing::TempDirTest {};

// What read_mat gives for one variable, in a form to compare.
struct Listed {
  std::string mat_class;
  std::vector<int64_t> shape;
  bool is_complex = false;
  torch::Tensor values = {};  // undefined: no values
};

void expect_listed(const velkor::MatEntry& entry, const Listed& expected) {
  SCOPED_TRACE(entry.name);
  EXPECT_EQ(entry.mat_class, expected.mat_class);
  EXPECT_EQ(entry.shape, expected.shape);
  EXPECT_EQ(entry.is_complex, expected.is_complex);
  ASSERT_EQ(entry.values.defined(), expected.values.defined());
  if (expected.values.defined()) {
    EXPECT_EQ(entry.values.scalar_type(), expected.values.scalar_type());
    EXPECT_TRUE(torch::equal(entry.values, expected.values)) << entry.values;
  }
}

// Read calls process `pid` (0: this one) has made, by the kernel's count, or
// -1 where the kernel keeps none.
int64_t read_calls(int pid = 0) {
  std::ifstream io(pid == 0 ? "/proc/self/io" : "/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// Hooks that see each reader's process id.
velkor::detail::Hdf5ReaderHooks on_start(std::function<void(int)> started) {
  velkor::detail::Hdf5ReaderHooks hooks;
  hooks.started = std::move(started);
  return hooks;
}

// Sets the HDF5 reader's hooks for one test and takes them away after it.
class ReaderHooks {
 public:
  explicit ReaderHooks(const velkor::detail::Hdf5ReaderHooks& hooks) { velkor::detail::set_hdf5_reader_hooks(hooks); }
  ~ReaderHooks() { velkor::detail::set_hdf5_reader_hooks({}); }
  ReaderHooks(const ReaderHooks&) = delete;
  ReaderHooks& operator=(const ReaderHooks&) = delete;
};

}  // namespace

// ---------------------------------------------------------------- every version

TEST_F(MatFileTest, ReadsEveryNumericClassInEveryVersion) {
  struct Case {
    MatClass mat_class;
    std::string name;
    torch::Tensor values;  // what is written
    torch::Tensor expected;  // what must be read back
  };
  const torch::Tensor small = torch::tensor({{0, 1, 2}, {3, 4, 100}}, torch::kInt64);
  const torch::Tensor negative = torch::tensor({{-5, 1, 2}, {3, -4, 100}}, torch::kInt64);
  const std::vector<Case> cases = {
      {MatClass::Double, "double", torch::tensor({{0.5, -1.25, 3.0}, {1e10, 2.0, -0.0}}, torch::kFloat64),
       torch::tensor({{0.5, -1.25, 3.0}, {1e10, 2.0, -0.0}}, torch::kFloat64)},
      {MatClass::Single, "single", torch::tensor({{0.5, -1.25, 3.0}, {7.0, 2.0, 0.0}}),
       torch::tensor({{0.5, -1.25, 3.0}, {7.0, 2.0, 0.0}})},
      {MatClass::Int8, "int8", negative, negative.to(torch::kInt8)},
      {MatClass::UInt8, "uint8", small, small.to(torch::kUInt8)},
      {MatClass::Int16, "int16", negative * 300, (negative * 300).to(torch::kInt16)},
      {MatClass::UInt16, "uint16", small * 600, (small * 600).to(torch::kInt32)},
      {MatClass::Int32, "int32", negative * 100000, (negative * 100000).to(torch::kInt32)},
      {MatClass::UInt32, "uint32", small * 40000000, small * 40000000},
      {MatClass::Int64, "int64", negative * int64_t{100000000000}, negative * int64_t{100000000000}},
      {MatClass::UInt64, "uint64", small * int64_t{1000000000000}, (small * int64_t{1000000000000}).to(torch::kFloat64)},
      {MatClass::Logical, "logical", small, small.ne(0)},
  };
  for (MatVersion version : kAllVersions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(version_name(version) + " " + c.name);
      write_mat(path("var.mat"), {{"v", c.values, c.mat_class}}, version);
      const velkor::MatContents contents = velkor::read_mat(path("var.mat"));
      ASSERT_EQ(contents.size(), 1u);
      EXPECT_EQ(contents[0].name, "v");
      EXPECT_EQ(contents[0].mat_class, c.name);
      EXPECT_EQ(contents[0].shape, (std::vector<int64_t>{2, 3}));
      ASSERT_TRUE(contents[0].values.defined());
      EXPECT_EQ(contents[0].values.scalar_type(), c.expected.scalar_type());
      EXPECT_TRUE(torch::equal(contents[0].values, c.expected)) << contents[0].values;
    }
  }
}

TEST_F(MatFileTest, KeepsFileOrderAndStoredDimensions) {
  for (MatVersion version : kAllVersions) {
    SCOPED_TRACE(version_name(version));
    write_mat(path("many.mat"),
              {{"zeta", torch::zeros({2, 2, 2})},
               {"alpha", torch::tensor(3.0)},
               {"mid", torch::arange(4)},
               {"four", torch::zeros({1, 2, 3, 4})},
               {"beta", torch::zeros({3, 1, 2}), MatClass::UInt8}},
              version);
    const velkor::MatContents contents = velkor::read_mat(path("many.mat"));
    std::vector<std::string> names;
    std::vector<int64_t> ranks;
    for (const auto& entry : contents) {
      names.push_back(entry.name);
      ranks.push_back(entry.ndim());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid", "four", "beta"}));
    // A scalar and a vector are stored with two dimensions.
    EXPECT_EQ(ranks, (std::vector<int64_t>{3, 2, 2, 4, 3}));
  }
}


// ---------------------------------------------------------------- many variables

// A label file holding thousands of scalars beside its label map. Looking each
// variable up by name from the start of the file, as matio does, reads the
// directory once per variable: 35 s for 2,000 variables, minutes for 20,000.
TEST_F(MatFileTest, ThousandsOfVariablesAreReadInOneWalkOverTheDirectory) {
  const torch::Tensor labels = torch::tensor({{1.0, 2.0, 0.0, 1.0}, {2.0, 2.0, 1.0, 0.0}, {0.0, 1.0, 1.0, 2.0}});
  const auto write_label_file = [&](const std::string& file, int64_t scalars, MatVersion version) {
    std::vector<MatVariable> variables;
    for (int64_t i = 0; i < scalars; ++i) variables.push_back({"s" + std::to_string(i), torch::tensor(double(i))});
    variables.push_back({"gt", labels});
    write_mat(file, variables, version);
  };
  constexpr int64_t kScalars = 2000;
  for (MatVersion version : {MatVersion::V5, MatVersion::V5Compressed, MatVersion::V73, MatVersion::V4}) {
    SCOPED_TRACE(version_name(version));
    write_label_file(path("quarter.mat"), kScalars / 4, version);
    write_label_file(path("gt.mat"), kScalars, version);

    // A v7.3 file is read by the HDF5 reader's process: its reads are counted
    // once it has listed the file (it lives as long as the file is open).
    const bool hdf5 = version == MatVersion::V73;
    int reader = 0;
    const ReaderHooks hooks(on_start([&](int pid) { reader = pid; }));
    const auto read_counted = [&](const std::string& file, int64_t& reads) {
      const int64_t before = read_calls();
      velkor::MatFile opened(file);
      velkor::MatContents contents = opened.variables();
      for (velkor::MatEntry& entry : contents) entry.values = opened.read_values(entry.name);
      reads = hdf5 ? read_calls(reader) : read_calls() - before;
      return contents;
    };
    int64_t quarter_reads = 0, reads = 0;
    read_counted(path("quarter.mat"), quarter_reads);
    const velkor::MatContents contents = read_counted(path("gt.mat"), reads);

    ASSERT_EQ(contents.size(), static_cast<size_t>(kScalars + 1));
    std::map<std::string, const velkor::MatEntry*> by_name;
    for (const velkor::MatEntry& entry : contents) by_name[entry.name] = &entry;
    for (int64_t i = 0; i < kScalars; ++i) {
      const std::string name = "s" + std::to_string(i);
      ASSERT_EQ(by_name.count(name), 1u) << name;
      ASSERT_EQ(by_name[name]->values.item<double>(), static_cast<double>(i));
      // v7.3 files give the order of where HDF5 put the variables, close to it.
      if (version != MatVersion::V73) {
        ASSERT_EQ(contents[i].name, name);
      }
    }
    ASSERT_EQ(by_name.count("gt"), 1u);
    EXPECT_TRUE(torch::equal(by_name["gt"]->values, labels.to(torch::kFloat64)));
    // Four times the variables cost about four times the reads; a lookup from
    // the start for each variable costs sixteen times (and more in HDF5's
    // name index, walked from its start for each variable).
    if (quarter_reads >= 0) {
      EXPECT_LT(reads, 8 * quarter_reads) << quarter_reads << " reads, then " << reads;
    }
  }

  // Detected as the scene's label map: the last two-dimensional variable.
  write_mat(path("cube.mat"), {{"cube", torch::rand({3, 4, 2})}});
  write_label_file(path("gt.mat"), kScalars, MatVersion::V5Compressed);
  ::testing::internal::CaptureStdout();
  velkor::Lindquay scene(path("cube.mat"), path("gt.mat"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "train: 2 pixels across 2 classes\n");
  EXPECT_TRUE(torch::equal(scene.labels, labels.to(torch::kInt64)));
}

// ---------------------------------------------------------------- classes matio lists

namespace {

// One variable of every kind matio writes, besides plain numeric arrays.
// A 3x4 sparse double with three nonzeros (1 at (0,0), 2 at (2,2), 3 at
// (1,3)); matio's variable points into it, so it outlives the variable.
struct SparseThree {
  mat_uint32_t ir[3] = {0, 2, 1};
  mat_uint32_t jc[5] = {0, 1, 1, 2, 3};
  double nonzero[3] = {1, 2, 3};
  mat_sparse_t sparse = {};
  size_t dims[2] = {3, 4};

  matvar_t* variable(const char* name) {
    sparse.nzmax = 3;
    sparse.ir = ir;
    sparse.nir = 3;
    sparse.jc = jc;
    sparse.njc = 5;
    sparse.ndata = 3;
    sparse.data = nonzero;
    return Mat_VarCreate(name, MAT_C_SPARSE, MAT_T_DOUBLE, 2, dims, &sparse, MAT_F_DONT_COPY_DATA);
  }
};

void write_every_kind(const std::string& file, MatVersion version) {
  std::remove(file.c_str());
  mat_t* mat = Mat_CreateVer(file.c_str(), nullptr, version == MatVersion::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5);
  ASSERT_NE(mat, nullptr);
  const auto write = [&](matvar_t* var) {
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
  };
  size_t d11[2] = {1, 1}, d15[2] = {1, 5}, d34[2] = {3, 4}, d23[2] = {2, 3}, d12[2] = {1, 2}, d13[2] = {1, 3};
  size_t d00[2] = {0, 0}, d05[2] = {0, 5}, d302[3] = {3, 0, 2}, d222[3] = {2, 2, 2};
  char hello[] = "hello";
  char letters[] = "abcdefghijkl";
  double two = 2.0;
  double real[6] = {1, 2, 3, 4, 5, 6}, imaginary[6] = {6, 5, 4, 3, 2, 1};
  mat_complex_split_t waves = {real, imaginary};
  uint8_t flags[6] = {1, 0, 0, 1, 1, 0};
  const char* fields[2] = {"alpha", "beta"};

  write(Mat_VarCreate("text", MAT_C_CHAR, MAT_T_UINT8, 2, d15, hello, 0));
  write(Mat_VarCreate("rows", MAT_C_CHAR, MAT_T_UINT8, 2, d34, letters, 0));
  matvar_t* cells[2] = {Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d11, &two, 0),
                        Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UINT8, 2, d15, hello, 0)};
  write(Mat_VarCreate("box", MAT_C_CELL, MAT_T_CELL, 2, d12, cells, 0));
  matvar_t* no_cells[1] = {nullptr};
  write(Mat_VarCreate("nothing", MAT_C_CELL, MAT_T_CELL, 2, d00, no_cells, 0));
  const auto make_struct = [&](const char* name, int rank, size_t* dims, int elements) {
    matvar_t* var = Mat_VarCreateStruct(name, rank, dims, fields, 2);
    for (int k = 0; k < elements; ++k) {
      Mat_VarSetStructFieldByName(var, "alpha", k, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d11, &two, 0));
      Mat_VarSetStructFieldByName(var, "beta", k, Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UINT8, 2, d15, hello, 0));
    }
    return var;
  };
  write(make_struct("record", 2, d11, 1));
  write(make_struct("records", 2, d13, 3));
  write(make_struct("block", 3, d222, 8));
  write(Mat_VarCreateStruct("bare", 2, d11, nullptr, 0));
  write(Mat_VarCreateStruct("none", 2, d00, fields, 2));
  SparseThree thin;
  write(thin.variable("thin"));
  write(Mat_VarCreate("waves", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d23, &waves, MAT_F_COMPLEX));
  write(Mat_VarCreate("flags", MAT_C_UINT8, MAT_T_UINT8, 2, d23, flags, MAT_F_LOGICAL));
  write(Mat_VarCreate("hollow", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d05, nullptr, 0));
  write(Mat_VarCreate("void", MAT_C_UINT8, MAT_T_UINT8, 3, d302, nullptr, 0));
  Mat_Close(mat);
}

}  // namespace

// v7.3 files are read with HDF5 directly, so they must come out as matio's
// v5 reader gives the same variables: classes, dimensions, complexity, values.
TEST_F(MatFileTest, EveryKindOfVariableIsListedAlikeInV5AndV73) {
  const torch::Tensor six = torch::tensor({{1.0, 3.0, 5.0}, {2.0, 4.0, 6.0}}, torch::kFloat64);
  const std::map<std::string, Listed> expected = {
      {"text", {"char", {1}}},
      {"rows", {"char", {3}}},
      {"box", {"cell", {1, 2}}},
      {"nothing", {"cell", {0, 0}}},
      {"record", {"struct", {1, 1}}},
      {"records", {"struct", {1, 3}}},
      {"block", {"struct", {2, 2, 2}}},
      {"bare", {"struct", {1, 1}}},
      {"none", {"struct", {0, 0}}},
      {"thin", {"sparse", {3, 4}}},
      {"waves", {"double", {2, 3}, true, six}},
      {"flags", {"logical", {2, 3}, false, torch::tensor({{true, false, true}, {false, true, false}})}},
      {"hollow", {"double", {0, 5}, false, torch::empty({0, 5}, torch::kFloat64)}},
      {"void", {"uint8", {3, 0, 2}, false, torch::empty({3, 0, 2}, torch::kUInt8)}},
  };
  for (MatVersion version : {MatVersion::V5, MatVersion::V73}) {
    SCOPED_TRACE(version_name(version));
    write_every_kind(path("kinds.mat"), version);
    const velkor::MatContents contents = velkor::read_mat(path("kinds.mat"));
    ASSERT_EQ(contents.size(), expected.size());
    for (const velkor::MatEntry& entry : contents) {
      ASSERT_EQ(expected.count(entry.name), 1u) << entry.name;
      expect_listed(entry, expected.at(entry.name));
    }
  }
}

// ---------------------------------------------------------------- v7.3 as matio reads it

namespace {

void add_string_attribute(hid_t object, const char* name, const std::string& value) {
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, value.size());
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, type, value.c_str());
  H5Aclose(attribute);
  H5Sclose(space);
  H5Tclose(type);
}

void add_int_attribute(hid_t object, const char* name, int value) {
  const hid_t space = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, name, H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, H5T_NATIVE_INT, &value);
  H5Aclose(attribute);
  H5Sclose(space);
}

// A dataset of `values` (stored as `type`, laid out as `create_list` says)
// with HDF5's dimensions `dims` (none: a scalar) and, unless empty, the class
// attribute. The caller closes it.
hid_t add_dataset(hid_t where, const char* name, const std::vector<hsize_t>& dims, const std::vector<double>& values,
                  const std::string& matlab_class, hid_t type = H5T_IEEE_F64LE, hid_t create_list = H5P_DEFAULT) {
  const hid_t space =
      dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t dataset = H5Dcreate2(where, name, type, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
  H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  if (!matlab_class.empty()) add_string_attribute(dataset, "MATLAB_class", matlab_class);
  H5Sclose(space);
  return dataset;
}

// A 1 x n cell dataset holding `references`. The caller closes it.
hid_t add_cell(hid_t where, const char* name, const std::vector<hobj_ref_t>& references) {
  const hsize_t dims[2] = {references.size(), 1};
  const hid_t space = H5Screate_simple(2, dims, nullptr);
  const hid_t dataset = H5Dcreate2(where, name, H5T_STD_REF_OBJ, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dataset, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, references.data());
  add_string_attribute(dataset, "MATLAB_class", "cell");
  H5Sclose(space);
  return dataset;
}

// A v7.3 file made by matio (MATLAB's header before an empty HDF5 file), to
// which `add` adds objects.
void write_v73_with(const std::string& file, const std::function<void(hid_t)>& add) {
  write_mat(file, {}, MatVersion::V73);
  const hid_t handle = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(handle, 0);
  add(handle);
  H5Fclose(handle);
}

// A v7.3 file whose root group keeps the creation order of its links, as
// newer writers make them: MATLAB's 128-byte header, then HDF5.
void write_v73_keeping_creation_order(const std::string& file, const std::function<void(hid_t)>& add) {
  const hid_t create = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(create, 512);
  H5Pset_link_creation_order(create, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED);
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t handle = H5Fcreate(file.c_str(), H5F_ACC_TRUNC, create, access);
  ASSERT_GE(handle, 0);
  add(handle);
  H5Fclose(handle);
  H5Pclose(access);
  H5Pclose(create);
  std::string header = "MATLAB 7.3 MAT-file, written for a test";
  header.resize(124, ' ');
  header += std::string("\x00\x02", 2) + "IM";
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

}  // namespace

TEST_F(MatFileTest, V73FilesAreDescribedAndReadAsMatioReadsThem) {
  struct Case {
    std::string what;
    std::function<void(hid_t)> add;
    std::vector<std::pair<std::string, Listed>> listed;  // in order; empty when refused
    enum { None, Value, Type } refusal = None;
    std::vector<std::string> mentions = {};
  };
  const std::vector<double> six = {1, 2, 3, 4, 5, 6};
  const torch::Tensor six_read = torch::tensor({{1.0, 3.0, 5.0}, {2.0, 4.0, 6.0}}, torch::kFloat64);
  const std::vector<Case> cases = {
      {"a dataset without a MATLAB class",
       [&](hid_t f) { H5Dclose(add_dataset(f, "plain", {3, 2}, six, "")); },
       {}, Case::Value, {"'plain' has no MATLAB class"}},
      {"a group of a class that is neither struct nor sparse",
       [&](hid_t f) {
         const hid_t group = H5Gcreate2(f, "handle", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         add_string_attribute(group, "MATLAB_class", "function_handle");
         H5Gclose(group);
       },
       {}, Case::Value, {"'handle' is a group of class 'function_handle'"}},
      {"a link to nothing",
       [&](hid_t f) { H5Lcreate_soft("/nowhere", f, "lost", H5P_DEFAULT, H5P_DEFAULT); },
       {}, Case::Value, {"'lost' is a link to '/nowhere', which the file does not hold"}},
      {"numbers without dimensions",
       [&](hid_t f) { H5Dclose(add_dataset(f, "single_value", {}, six, "double")); },
       {}, Case::Value, {"Cannot read variable 'single_value'"}},
      {"text stored under the class double",
       [&](hid_t f) {
         const hid_t text = H5Tcopy(H5T_C_S1);
         H5Tset_size(text, 4);
         const hsize_t dims[1] = {2};
         const hid_t space = H5Screate_simple(1, dims, nullptr);
         const hid_t dataset = H5Dcreate2(f, "words", text, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Dwrite(dataset, text, H5S_ALL, H5S_ALL, H5P_DEFAULT, "abc\0def");
         add_string_attribute(dataset, "MATLAB_class", "double");
         H5Dclose(dataset);
         H5Sclose(space);
         H5Tclose(text);
       },
       {}, Case::Value, {"'words' is of class 'double' but does not store numbers"}},
      {"logical without its integer type",
       [&](hid_t f) { H5Dclose(add_dataset(f, "mask", {3, 2}, six, "logical", H5T_STD_U8LE)); },
       {}, Case::Type, {"'mask'", "not numeric"}},
      {"an empty marker over dimensions that hold elements",
       [&](hid_t f) {
         const hid_t dataset = add_dataset(f, "claims", {2}, {2, 3}, "double", H5T_STD_U64LE);
         add_int_attribute(dataset, "MATLAB_empty", 1);
         H5Dclose(dataset);
       },
       {}, Case::Value, {"Cannot read variable 'claims'"}},
      {"an empty array stored as its dimensions",
       [&](hid_t f) {
         const hid_t dataset = add_dataset(f, "hollow", {2}, {0, 4}, "double", H5T_STD_U64LE);
         add_int_attribute(dataset, "MATLAB_empty", 1);
         H5Dclose(dataset);
       },
       {{"hollow", {"double", {0, 4}, false, torch::empty({0, 4}, torch::kFloat64)}}}},
      {"a class stored as another type that holds its values",
       [&](hid_t f) { H5Dclose(add_dataset(f, "small", {2, 2}, {100, -100, 7, -7}, "int8")); },
       {{"small", {"int8", {2, 2}, false, torch::tensor({{100, 7}, {-100, -7}}, torch::kInt8)}}}},
      {"logical decoded from its integer type",
       [&](hid_t f) {
         const hid_t dataset = add_dataset(f, "mask", {3, 2}, {1, 0, 0, 1, 1, 0}, "logical", H5T_STD_U8LE);
         add_int_attribute(dataset, "MATLAB_int_decode", 1);
         H5Dclose(dataset);
       },
       {{"mask", {"logical", {2, 3}, false, torch::tensor({{true, false, true}, {false, true, false}})}}}},
      {"links to a variable",
       [&](hid_t f) {
         H5Dclose(add_dataset(f, "target", {3, 2}, six, "double"));
         H5Lcreate_soft("/target", f, "soft", H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_hard(f, "target", f, "alias", H5P_DEFAULT, H5P_DEFAULT);
       },
       {{"alias", {"double", {2, 3}, false, six_read}},
        {"soft", {"double", {2, 3}, false, six_read}},
        {"target", {"double", {2, 3}, false, six_read}}}},
      {"a cell whose element is a null reference",
       [&](hid_t f) { H5Dclose(add_cell(f, "box", {0})); },
       {}, Case::Value, {"'box' holds a reference to nothing"}},
      {"a cell that holds itself, and one that holds the first",
       [&](hid_t f) {
         const hid_t loop = add_cell(f, "loop", {0});
         hobj_ref_t self;
         H5Rcreate(&self, f, "/loop", H5R_OBJECT, -1);
         H5Dwrite(loop, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, &self);
         H5Dclose(loop);
         H5Dclose(add_cell(f, "outer", {self}));
       },
       {{"loop", {"cell", {1, 1}}}, {"outer", {"cell", {1, 1}}}}},
      {"MATLAB's own groups beside the variables",
       [&](hid_t f) {
         H5Gclose(H5Gcreate2(f, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         H5Dclose(add_dataset(f, "#subsystem#", {3, 2}, six, ""));
         H5Dclose(add_dataset(f, "x", {3, 2}, six, "double"));
       },
       {{"x", {"double", {2, 3}, false, six_read}}}},
      // A scene is one file: links that lead out of it are refused before
      // anything follows them (a FIFO would block its opener for ever).
      {"a variable that is a link to another file",
       [&](hid_t f) {
         write_v73_with(path("other.h5"),
                        [&](hid_t other) { H5Dclose(add_dataset(other, "cube", {3, 2}, six, "double")); });
         H5Lcreate_external("other.h5", "/cube", f, "cube", H5P_DEFAULT, H5P_DEFAULT);
       },
       {}, Case::Value, {"variable 'cube' is a link to another file ('other.h5'); a scene is one file"}},
      {"a variable that is a link to a FIFO",
       [&](hid_t f) {
         ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
         H5Lcreate_external("fifo", "/cube", f, "cube", H5P_DEFAULT, H5P_DEFAULT);
       },
       {}, Case::Value, {"variable 'cube' is a link to another file ('fifo')"}},
      {"a link within the file that leads through a link to another file",
       [&](hid_t f) {
         const hid_t group = H5Gcreate2(f, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Lcreate_external("elsewhere.h5", "/cube", group, "out", H5P_DEFAULT, H5P_DEFAULT);
         H5Gclose(group);
         H5Lcreate_soft("/g/out", f, "cube", H5P_DEFAULT, H5P_DEFAULT);
       },
       {}, Case::Value, {"variable 'cube' holds a link to another file ('elsewhere.h5')"}},
      {"a struct whose field is a link to another file",
       [&](hid_t f) {
         const hid_t group = H5Gcreate2(f, "record", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         add_string_attribute(group, "MATLAB_class", "struct");
         H5Lcreate_external("elsewhere.h5", "/cube", group, "field", H5P_DEFAULT, H5P_DEFAULT);
         H5Gclose(group);
       },
       {}, Case::Value, {"variable 'record' holds a link to another file ('elsewhere.h5')"}},
      // Class names as other writers store them.
      {"classes in NUL-padded and variable-length strings",
       [&](hid_t f) {
         const hsize_t dims[2] = {3, 2};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t scalar = H5Screate(H5S_SCALAR);
         const auto with_class = [&](const char* name, hid_t text_type, const void* text) {
           const hid_t dataset = H5Dcreate2(f, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
           H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, six.data());
           const hid_t attribute = H5Acreate2(dataset, "MATLAB_class", text_type, scalar, H5P_DEFAULT, H5P_DEFAULT);
           H5Awrite(attribute, text_type, text);
           H5Aclose(attribute);
           H5Dclose(dataset);
         };
         const hid_t padded = H5Tcopy(H5T_C_S1);
         H5Tset_size(padded, 8);
         H5Tset_strpad(padded, H5T_STR_NULLPAD);
         with_class("a_padded", padded, "single\0\0");
         H5Tset_size(padded, 6);
         with_class("b_exact", padded, "single");
         const hid_t variable = H5Tcopy(H5T_C_S1);
         H5Tset_size(variable, H5T_VARIABLE);
         const char* text = "int16";
         with_class("c_variable", variable, &text);
         H5Tclose(variable);
         H5Tclose(padded);
         H5Sclose(scalar);
         H5Sclose(space);
       },
       {{"a_padded", {"single", {2, 3}, false, six_read.to(torch::kFloat32)}},
        {"b_exact", {"single", {2, 3}, false, six_read.to(torch::kFloat32)}},
        {"c_variable", {"int16", {2, 3}, false, six_read.to(torch::kInt16)}}}},
      {"data stored through a filter that is not MATLAB's",
       [&](hid_t f) {
         const hsize_t dims[2] = {3, 2};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(create_list, 2, dims);
         H5Pset_scaleoffset(create_list, H5Z_SO_FLOAT_DSCALE, 2);
         const hid_t dataset = H5Dcreate2(f, "scaled", H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
         H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, six.data());
         add_string_attribute(dataset, "MATLAB_class", "double");
         H5Dclose(dataset);
         H5Pclose(create_list);
         H5Sclose(space);
       },
       {}, Case::Value, {"variable 'scaled' is stored with a filter this reader does not take"}},
      {"an empty array whose dimensions no tensor's strides can hold",
       [&](hid_t f) {
         H5Dclose(add_dataset(f, "hollow", {hsize_t{1} << 40, hsize_t{1} << 40, 0}, {}, "double"));
       },
       {}, Case::Value, {"its HDF5 structure is damaged"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_v73_with(path("odd.mat"), c.add);
    const std::string file = path("odd.mat");
    if (c.refusal == Case::Value) {
      for (const std::string& part : c.mentions) {
        // In the reader's words: HDF5 prints nothing, and no HDF5 function is named.
        ::testing::internal::CaptureStderr();
        EXPECT_THAT([&] { velkor::read_mat(file); },
                    ThrowsMessage<velkor::ValueError>(AllOf(HasSubstr(part), HasSubstr(file),
                                                            ::testing::Not(HasSubstr("H5")))));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      }
      continue;
    }
    if (c.refusal == Case::Type) {
      for (const std::string& part : c.mentions) {
        EXPECT_THAT([&] { velkor::read_mat(file); }, ThrowsMessage<velkor::TypeError>(HasSubstr(part)));
      }
      continue;
    }
    const velkor::MatContents contents = velkor::read_mat(file);
    ASSERT_EQ(contents.size(), c.listed.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(contents[i].name, c.listed[i].first);
      expect_listed(contents[i], c.listed[i].second);
    }
  }
}

// A variable without values is named by its kind when its values are asked for.
TEST_F(MatFileTest, VariablesWithoutValuesAreNamedByTheirKind) {
  write_every_kind(path("kinds.mat"), MatVersion::V5);
  write_v73_with(path("unknown.mat"), [&](hid_t f) {
    H5Dclose(add_dataset(f, "sheet", {3, 2}, {1, 2, 3, 4, 5, 6}, "table"));
  });
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"kinds.mat", "box", "is a cell array, not a numeric one"},
      {"kinds.mat", "thin", "is a sparse array, not a numeric one"},
      {"unknown.mat", "sheet", "is an array of a class this reader does not know, not a numeric one"},
  };
  for (const auto& [file, name, says] : cases) {
    velkor::MatFile opened(path(file));
    EXPECT_THAT([&] { opened.read_values(name); },
                ThrowsMessage<velkor::TypeError>(HasSubstr("'" + name + "' in '" + path(file) + "' " + says)));
  }
}

// gzip-chunked data: its header is listed without reading a chunk, a chunk
// that fails to inflate is corrupt, a size beyond what the stored chunks can
// inflate to is refused before anything is allocated, and a file that ends
// early is cut short.
TEST_F(MatFileTest, V73CompressedChunksAreCheckedWhenReadAndBoundedBefore) {
  const std::vector<double> values = [] {
    std::vector<double> v(60);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 1.5 * static_cast<double>(i);
    return v;
  }();
  haddr_t chunk_address = 0;
  hsize_t chunk_size = 0;
  write_v73_with(path("gzip.mat"), [&](hid_t f) {
    const hsize_t dims[3] = {3, 5, 4};  // MATLAB's 4 x 5 x 3
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create_list, 3, dims);
    H5Pset_deflate(create_list, 6);
    const hid_t dataset = H5Dcreate2(f, "cube", H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
    H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    add_string_attribute(dataset, "MATLAB_class", "double");
    H5Dflush(dataset);
    hsize_t offset[3];
    unsigned filter_mask = 0;
    H5Dget_chunk_info(dataset, space, 0, offset, &filter_mask, &chunk_address, &chunk_size);
    H5Dclose(dataset);
    H5Pclose(create_list);
    H5Sclose(space);
  });
  ASSERT_GT(chunk_size, 8u);
  const std::string good = velkor::testing::read_file(path("gzip.mat"));
  // HDF5's addresses count from its signature, after MATLAB's header block.
  const size_t chunk_start = good.find("\x89HDF\r\n\x1a\n") + chunk_address;
  ASSERT_EQ(good.at(chunk_start), '\x78');  // a zlib stream starts there
  const torch::Tensor expected =
      torch::tensor(values, torch::kFloat64).reshape({3, 5, 4}).permute({2, 1, 0});
  EXPECT_TRUE(torch::equal(velkor::read_mat(path("gzip.mat"))[0].values, expected));

  // The chunk's checksum (its last bytes) damaged: listed, then refused when read.
  std::string damaged = good;
  damaged[chunk_start + chunk_size - 1] ^= 0x5a;
  std::ofstream(path("damaged.mat"), std::ios::binary | std::ios::trunc) << damaged;
  velkor::MatFile listed(path("damaged.mat"));
  expect_listed(listed.variables().at(0), {"double", {4, 5, 3}});
  EXPECT_THAT([&] { listed.read_values("cube"); },
              ThrowsMessage<velkor::ValueError>(HasSubstr("Cannot read '" + path("damaged.mat") +
                                                          "': variable 'cube' is corrupt: its compressed data")));

  // 64 MB declared over one chunk of a few stored bytes.
  write_v73_with(path("claim.mat"), [&](hid_t f) {
    const hsize_t dims[3] = {64, 1024, 1024};
    const hid_t space = H5Screate_simple(3, dims, nullptr);
    const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create_list, 3, dims);
    H5Pset_deflate(create_list, 6);
    const hid_t dataset = H5Dcreate2(f, "cube", H5T_STD_U8LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
    const hsize_t origin[3] = {0, 0, 0};
    const std::string stored("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);  // zlib's stream of nothing
    H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin, stored.size(), stored.data());
    add_string_attribute(dataset, "MATLAB_class", "uint8");
    H5Dclose(dataset);
    H5Pclose(create_list);
    H5Sclose(space);
  });
  EXPECT_THAT([&] { velkor::MatFile opened(path("claim.mat")); },
              ThrowsMessage<velkor::ValueError>(HasSubstr(
                  "variable 'cube' is corrupt: it declares 67108864 bytes of data, more than its 8 compressed bytes")));

  std::ofstream(path("cut.mat"), std::ios::binary | std::ios::trunc) << good.substr(0, good.size() - 100);
  EXPECT_THAT([&] { velkor::MatFile opened(path("cut.mat")); },
              ThrowsMessage<velkor::ValueError>(HasSubstr("Cannot read '" + path("cut.mat") + "': it is cut short")));
}

// Variables come in the order they were written: by creation where the file
// keeps it, not by name and not by where HDF5 put them.
TEST_F(MatFileTest, V73VariablesComeInCreationOrderWhereTheFileKeepsIt) {
  write_v73_keeping_creation_order(path("ordered.mat"), [](hid_t f) {
    // Objects laid out as first, second, third, linked in the other order.
    std::vector<hid_t> objects;
    for (double value : {1.0, 2.0, 3.0}) {
      const hsize_t dims[2] = {1, 1};
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t dataset = H5Dcreate_anon(f, H5T_IEEE_F64LE, space, H5P_DEFAULT, H5P_DEFAULT);
      H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value);
      add_string_attribute(dataset, "MATLAB_class", "double");
      H5Sclose(space);
      objects.push_back(dataset);
    }
    H5Olink(objects[2], f, "c", H5P_DEFAULT, H5P_DEFAULT);
    H5Olink(objects[0], f, "a", H5P_DEFAULT, H5P_DEFAULT);
    H5Olink(objects[1], f, "b", H5P_DEFAULT, H5P_DEFAULT);
    for (hid_t object : objects) H5Dclose(object);
  });
  const velkor::MatContents contents = velkor::read_mat(path("ordered.mat"));
  ASSERT_EQ(contents.size(), 3u);
  const std::vector<std::pair<std::string, double>> expected = {{"c", 3.0}, {"a", 1.0}, {"b", 2.0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(contents[i].name, expected[i].first);
    EXPECT_EQ(contents[i].values.item<double>(), expected[i].second);
  }
}

// ---------------------------------------------------------------- headers before data

namespace {

// Bytes this process has read from files (the kernel's count), or -1.
int64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

RawV5Array raw_array(const std::string& name, std::vector<int32_t> dims, MatClass mat_class,
                     const torch::Tensor& values, MatClass stored_as) {
  RawV5Array array;
  array.name = name;
  array.dims = std::move(dims);
  array.mat_class = mat_class;
  array.stored_as = stored_as;
  array.real = velkor::testing::stored_bytes(values, stored_as);
  return array;
}

}  // namespace

// Opening a file lists its variables from their headers: a compressed
// variable is inflated only as far as its header, so a caller can refuse a
// file by what it declares before its data is inflated or allocated.
TEST_F(MatFileTest, OpeningReadsOnlyTheHeadersAndReadValuesReadsOneVariable) {
  // About 1 MB that does not compress, so reading it shows in the byte count.
  const torch::Tensor noise = torch::randint(0, 256, {64, 64, 256}, torch::kInt64);
  const torch::Tensor small = torch::tensor({{1.0, 2.0}, {3.0, 4.0}}, torch::kFloat64);
  const std::string noise_element =
      v5_compressed(v5_array_element(raw_array("noise", {64, 64, 256}, MatClass::UInt8, noise, MatClass::UInt8)));
  std::string damaged = noise_element;
  damaged.back() ^= 0x01;  // its checksum
  velkor::testing::write_raw_v5(
      path("two.mat"), {damaged, v5_compressed(v5_array_element(raw_array("small", {2, 2}, MatClass::Double, small,
                                                                           MatClass::UInt8)))});

  const int64_t before = bytes_read();
  velkor::MatFile file(path("two.mat"));
  const int64_t listed = bytes_read();
  ASSERT_EQ(file.variables().size(), 2u);
  expect_listed(file.variables()[0], {"uint8", {64, 64, 256}});
  expect_listed(file.variables()[1], {"double", {2, 2}});
  if (before >= 0) {
    EXPECT_LT(listed - before, 64 * 1024);
  }

  // One variable is read without the other.
  EXPECT_TRUE(torch::equal(file.read_values("small"), small));
  EXPECT_THAT([&] { file.read_values("noise"); },
              ThrowsMessage<velkor::ValueError>(
                  HasSubstr("'noise' is corrupt: its compressed data fails its checksum")));
  if (before >= 0) {
    EXPECT_GT(bytes_read() - listed, 1000 * 1000);
  }
  EXPECT_THROW(file.read_values("absent"), velkor::KeyError);
}

// A compressed variable must inflate to exactly its declared size and end
// its stream at the end of its compressed bytes with its checksum intact.
// "cut short" is said only when the file itself ends early; bytes that are
// there but wrong are "corrupt".
TEST_F(MatFileTest, CompressedDataIsVerifiedToItsEndAndItsChecksum) {
  const torch::Tensor values = torch::arange(60, torch::kFloat64).reshape({4, 5, 3}) * 1.5;
  RawV5Array array = raw_array("cube", {4, 5, 3}, MatClass::Double, values, MatClass::Double);
  const std::string element = v5_array_element(array);
  const std::string good = v5_compressed(element);
  // A miCOMPRESSED element around `stream` as given.
  const auto with_stream = [](const std::string& stream) {
    return velkor::testing::little_endian(15, 4) + velkor::testing::little_endian(stream.size(), 4) + stream;
  };
  const std::string stream = good.substr(8);
  RawV5Array overstated = array;
  overstated.declared_array_bytes = static_cast<int64_t>(element.size()) - 8 + 8;
  RawV5Array huge = array;
  huge.declared_array_bytes = 0x7fffff00;
  std::string bad_checksum = stream;
  bad_checksum.back() ^= 0x5a;
  std::string bad_header = stream;
  bad_header[0] ^= 0x0f;
  std::string bad_middle = stream;
  for (size_t i = stream.size() / 2; i < stream.size() / 2 + 6; ++i) bad_middle[i] ^= 0x55;
  const std::string next = v5_array_element(raw_array("next", {1, 1}, MatClass::Double, torch::ones({1, 1}),
                                                      MatClass::Double));

  struct Case {
    std::string what;
    std::vector<std::string> elements;
    std::string says;  // the problem, after the variable's name
    bool at_opening = false;  // found in the header, before any data
  };
  const std::vector<Case> cases = {
      {"a checksum that does not match", {with_stream(bad_checksum)},
       "'cube' is corrupt: its compressed data fails its checksum"},
      {"damaged deflate data", {with_stream(bad_middle)}, "'cube' is corrupt: its compressed data"},
      {"a damaged stream header", {with_stream(bad_header)},
       "'number 1' is corrupt: its compressed data is damaged", true},
      {"a stream that ends after its element's bytes", {with_stream(stream.substr(0, stream.size() - 5)), next},
       "'cube' is corrupt: its compressed data ends before its stream does"},
      {"bytes after the stream's end", {with_stream(stream + "extra"), next},
       "'cube' is corrupt: 5 bytes follow the end of its compressed data"},
      {"a stream holding more than the variable", {v5_compressed(element + std::string(8, '\x07'))},
       "'cube' is corrupt: its compressed data holds more than the variable declares"},
      {"a stream holding less than the variable", {v5_compressed(v5_array_element(overstated))},
       "'cube' is corrupt: its compressed data holds less than the variable declares"},
      {"a size beyond what its compressed bytes can inflate to", {v5_compressed(v5_array_element(huge))},
       "more than its", true},
      {"a file that ends inside it", {good.substr(0, good.size() - 20)}, "is cut short: it declares", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velkor::testing::write_raw_v5(path("bad.mat"), c.elements);
    const std::string file = path("bad.mat");
    const auto matches = ThrowsMessage<velkor::ValueError>(
        AllOf(HasSubstr("Cannot read '" + file + "': variable "), HasSubstr(c.says)));
    if (c.at_opening) {
      EXPECT_THAT([&] { velkor::MatFile opened(file); }, matches);
    } else {
      velkor::MatFile opened(file);
      EXPECT_THAT([&] { opened.read_values("cube"); }, matches);
    }
    const bool cut = c.says.find("cut short") != std::string::npos;
    EXPECT_THAT([&] { velkor::read_mat(file); },
                ThrowsMessage<velkor::ValueError>(HasSubstr(cut ? "cut short" : "corrupt")));
  }
  // The intact stream, with a variable after it, reads back.
  velkor::testing::write_raw_v5(path("good.mat"), {good, next});
  EXPECT_TRUE(torch::equal(velkor::read_mat(path("good.mat"))[0].values, values));
}

// ---------------------------------------------------------------- values as matio reads them

namespace {

// The values matio reads for variable `name`, as doubles with MATLAB's
// indexing (logical ones as 0 and 1).
torch::Tensor matio_values(const std::string& file, const std::string& name) {
  mat_t* mat = Mat_Open(file.c_str(), MAT_ACC_RDONLY);
  if (mat == nullptr) return {};
  matvar_t* var = Mat_VarRead(mat, name.c_str());
  Mat_Close(mat);
  if (var == nullptr) return {};
  size_t count = 1;
  std::vector<int64_t> reversed;
  for (int i = var->rank - 1; i >= 0; --i) {
    count *= var->dims[i];
    reversed.push_back(static_cast<int64_t>(var->dims[i]));
  }
  const void* data = var->isComplex ? static_cast<mat_complex_split_t*>(var->data)->Re : var->data;
  torch::Tensor values = torch::empty({static_cast<int64_t>(count)}, torch::kFloat64);
  double* out = values.data_ptr<double>();
  for (size_t i = 0; i < count; ++i) {
    switch (var->class_type) {
      case MAT_C_DOUBLE: out[i] = static_cast<const double*>(data)[i]; break;
      case MAT_C_SINGLE: out[i] = static_cast<const float*>(data)[i]; break;
      case MAT_C_INT8: out[i] = static_cast<const int8_t*>(data)[i]; break;
      case MAT_C_UINT8: out[i] = static_cast<const uint8_t*>(data)[i]; break;
      case MAT_C_INT16: out[i] = static_cast<const int16_t*>(data)[i]; break;
      case MAT_C_UINT16: out[i] = static_cast<const uint16_t*>(data)[i]; break;
      case MAT_C_INT32: out[i] = static_cast<const int32_t*>(data)[i]; break;
      case MAT_C_UINT32: out[i] = static_cast<const uint32_t*>(data)[i]; break;
      case MAT_C_INT64: out[i] = static_cast<double>(static_cast<const int64_t*>(data)[i]); break;
      case MAT_C_UINT64: out[i] = static_cast<double>(static_cast<const uint64_t*>(data)[i]); break;
      default: out[i] = NAN;
    }
  }
  // A logical array holds whether each value is non-zero.
  if (var->isLogical) values = values.ne(0).to(torch::kFloat64);
  Mat_VarFree(var);
  std::vector<int64_t> axes;
  for (int64_t axis = static_cast<int64_t>(reversed.size()) - 1; axis >= 0; --axis) axes.push_back(axis);
  return values.reshape(reversed).permute(axes);
}

}  // namespace

// Every numeric class from every stored type (MATLAB stores a double array
// as the smallest type that holds its values), compressed or not, in either
// byte order: the reader gives the values matio gives.
TEST_F(MatFileTest, ValuesFromEveryStoredTypeAndByteOrderAreMatios) {
  const std::vector<MatClass> classes = {MatClass::Double, MatClass::Single, MatClass::Int8,   MatClass::UInt8,
                                         MatClass::Int16,  MatClass::UInt16, MatClass::Int32,  MatClass::UInt32,
                                         MatClass::Int64,  MatClass::UInt64, MatClass::Logical};
  const torch::Tensor values = torch::tensor({{0, 1, 2}, {3, 100, 127}}, torch::kInt64);
  for (bool compressed : {false, true}) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "uncompressed") + (big_endian ? " big-endian" : ""));
      std::vector<std::string> elements;
      std::vector<std::string> names;
      for (size_t c = 0; c < classes.size(); ++c) {
        for (size_t s = 0; s + 1 < classes.size(); ++s) {  // logical is no stored type
          RawV5Array array = raw_array("v" + std::to_string(c) + "_" + std::to_string(s), {2, 3}, classes[c], values,
                                       classes[s]);
          array.big_endian = big_endian;
          if (c < 2 && s == 0) {  // complex: the real part is kept
            array.complex = true;
            array.imag = velkor::testing::stored_bytes(values + 1, classes[s]);
          }
          const std::string element = v5_array_element(array);
          elements.push_back(compressed ? v5_compressed(element, big_endian) : element);
          names.push_back(array.name);
        }
      }
      velkor::testing::write_raw_v5(path("types.mat"), elements, big_endian);
      const velkor::MatContents contents = velkor::read_mat(path("types.mat"));
      ASSERT_EQ(contents.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i] + " " + contents[i].mat_class);
        const torch::Tensor expected = matio_values(path("types.mat"), names[i]);
        ASSERT_TRUE(expected.defined());
        ASSERT_TRUE(contents[i].values.defined());
        EXPECT_TRUE(torch::equal(contents[i].values.to(torch::kFloat64), expected));
      }
    }
  }
}

TEST_F(MatFileTest, SharedScenesReadAsMatioReadsThem) {
  const std::vector<std::string> names = {"SalinasA_corrected.mat", "SalinasA_gt.mat",     "SalinasA_gt_1to6.mat",
                                          "SalinasA_corrected_v73.mat", "SalinasA_gt_1to6_v73.mat",
                                          "JasperRidge_R198.mat",   "JasperRidge_gt.mat",  "Samson.mat",
                                          "Samson_gt.mat"};
  for (const std::string& name : names) {
    const std::string file = std::string(VELKOR_SHARED_DATA) + "/" + name;
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is missing";
    SCOPED_TRACE(name);
    const velkor::MatContents contents = velkor::read_mat(file);
    ASSERT_EQ(contents.size(), 1u);
    const torch::Tensor expected = matio_values(file, contents[0].name);
    ASSERT_TRUE(expected.defined());
    EXPECT_TRUE(torch::equal(contents[0].values.to(torch::kFloat64), expected));
  }
}

// Damaged files of every version end in one line of the reader's own words.
TEST_F(MatFileTest, DamagedFilesEndInOneLineOfTheReadersOwnWords) {
  const torch::Tensor cube = torch::arange(120, torch::kFloat64).reshape({4, 5, 6});
  std::mt19937 random(7);
  for (MatVersion version : {MatVersion::V5, MatVersion::V5Compressed, MatVersion::V73, MatVersion::V4}) {
    SCOPED_TRACE(version_name(version));
    // v4 arrays have two dimensions.
    const bool v4 = version == MatVersion::V4;
    write_mat(path("good.mat"),
              {{"gt", torch::ones({4, 5})}, {v4 ? "flat" : "cube", v4 ? cube.reshape({20, 6}) : cube}}, version);
    const std::string good = velkor::testing::read_file(path("good.mat"));
    for (int i = 0; i < 60; ++i) {
      const std::string bytes = velkor::testing::mutate_bytes(good, i, random);
      std::ofstream(path("bad.mat"), std::ios::binary | std::ios::trunc) << bytes;
      ::testing::internal::CaptureStderr();
      std::string message;
      try {
        velkor::read_mat(path("bad.mat"));
      } catch (const std::exception& error) {
        message = error.what();
        EXPECT_TRUE(dynamic_cast<const velkor::ValueError*>(&error) || dynamic_cast<const velkor::TypeError*>(&error))
            << message;
      }
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << i;
      if (message.empty()) continue;
      EXPECT_THAT(message, HasSubstr(path("bad.mat")));
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      for (const char* internal : {"H5", "HDF5 error", "Unexpected end-of-file", "expected 4 bytes"}) {
        EXPECT_EQ(message.find(internal), std::string::npos) << message;
      }
    }
  }
}

// ---------------------------------------------------------------- one open file

// The file is opened once and read from what was opened: a file put in its
// place after opening is never read.
TEST_F(MatFileTest, ReadsWhatWasOpenedNotThePathAgain) {
  for (MatVersion version : {MatVersion::V5, MatVersion::V5Compressed, MatVersion::V4}) {
    SCOPED_TRACE(version_name(version));
    write_mat(path("scene.mat"), {{"v", torch::ones({2, 3})}}, version);
    write_mat(path("other.mat"), {{"v", torch::zeros({2, 3})}}, version);
    velkor::MatFile opened(path("scene.mat"));
    std::filesystem::rename(path("other.mat"), path("scene.mat"));
    EXPECT_TRUE(torch::equal(opened.read_values("v"), torch::ones({2, 3}, torch::kFloat64)));
  }
}

// ---------------------------------------------------------------- names stored twice

// Readers differ on which of two variables of one name they take (the first
// or the last), so a file that stores a name twice is refused, naming it.
TEST_F(MatFileTest, ANameStoredTwiceIsRefusedNamingIt) {
  const RawV5Array gt = raw_array("gt", {2, 2}, MatClass::Double, torch::ones({2, 2}), MatClass::Double);
  const RawV5Array other = raw_array("other", {1, 1}, MatClass::Double, torch::ones({1, 1}), MatClass::Double);
  const RawV5Array again = raw_array("gt", {3, 3}, MatClass::UInt8, torch::full({3, 3}, 2), MatClass::UInt8);
  const RawV5Array upper = raw_array("GT", {1, 1}, MatClass::Double, torch::ones({1, 1}), MatClass::Double);
  const auto v5 = [&](std::vector<RawV5Array> arrays, bool compressed, bool big_endian) {
    return [=](const std::string& file) {
      std::vector<std::string> elements;
      for (RawV5Array array : arrays) {
        array.big_endian = big_endian;
        const std::string element = v5_array_element(array);
        elements.push_back(compressed ? v5_compressed(element, big_endian) : element);
      }
      velkor::testing::write_raw_v5(file, elements, big_endian);
    };
  };
  const auto v4 = [](std::vector<std::string> names) {
    return [=](const std::string& file) {
      std::string bytes;
      for (const std::string& name : names) {
        velkor::testing::RawV4Variable variable;
        variable.name = name;
        variable.rows = variable.columns = 1;
        variable.data = velkor::testing::stored_bytes(torch::ones({1}), MatClass::Double);
        bytes += velkor::testing::v4_variable(variable);
      }
      std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
  };
  struct Case {
    std::string what;
    std::function<void(const std::string&)> write;
    std::string refused;  // empty: the file reads
  };
  const std::string twice = "variable 'gt' is stored twice (variables number 1 and 3 of the file)";
  const std::vector<Case> cases = {
      {"v5", v5({gt, other, again}, false, false), twice},
      {"v5 compressed", v5({gt, other, again}, true, false), twice},
      {"v5 big-endian", v5({gt, other, again}, false, true), twice},
      {"v5 one after the other", v5({gt, again}, true, false),
       "variable 'gt' is stored twice (variables number 1 and 2 of the file)"},
      {"v4", v4({"gt", "other", "gt"}), twice},
      {"v4 names alike up to their NUL", v4({"gt", std::string("gt\0x", 4)}),
       "variable 'gt' is stored twice (variables number 1 and 2 of the file)"},
      {"names that differ in case", v5({gt, upper}, false, false), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("twice.mat");
    c.write(file);
    if (c.refused.empty()) {
      EXPECT_EQ(velkor::read_mat(file).size(), 2u);
      continue;
    }
    EXPECT_THAT([&] { velkor::MatFile opened(file); },
                ThrowsMessage<velkor::ValueError>(
                    ::testing::StrEq("Cannot read '" + file + "': " + c.refused + "; a name may be stored once")));
  }
}

// ---------------------------------------------------------------- values their class cannot hold

// A variable's values are stored in a type of their own, which need not be
// its class's: MATLAB stores a double array as the smallest integer type that
// holds it. A stored value the class cannot hold (out of range, negative into
// an unsigned class, a fraction, NaN or an infinity into an integer class, a
// finite number beyond single precision's range into single) is refused as
// corrupt, naming the value and its position, in every layout; the values
// next to them read back exactly.
TEST_F(MatFileTest, ValuesTheirClassCannotHoldAreRefusedNamingValueAndPosition) {
  const double nan = std::nan("");
  const double two_to_63 = 9223372036854775808.0;
  const int64_t int64_max = std::numeric_limits<int64_t>::max();
  const int64_t int64_min = std::numeric_limits<int64_t>::min();
  struct Case {
    MatClass mat_class;
    MatClass stored_as;
    torch::Tensor values;  // as MATLAB indexes them
    std::string refused;   // "<value> at <position>"; empty: read back as `expected`
    torch::Tensor expected = {};
    bool small = false;  // the data inside its tag
  };
  const auto doubles = [](std::vector<double> v, std::vector<int64_t> shape) {
    return torch::tensor(v, torch::kFloat64).reshape(shape);
  };
  const auto longs = [](std::vector<int64_t> v, std::vector<int64_t> shape) {
    return torch::tensor(v, torch::kInt64).reshape(shape);
  };
  torch::Tensor in_3d = torch::ones({2, 2, 2}, torch::kInt64);
  in_3d[0][1][1] = 300;
  const std::vector<Case> cases = {
      {MatClass::UInt8, MatClass::Int16, longs({1, 2, 300, 4}, {2, 2}), "300 at (2, 1)"},
      {MatClass::UInt8, MatClass::Int16, longs({1, -1, 3, 4}, {2, 2}), "-1 at (1, 2)"},
      {MatClass::UInt8, MatClass::Int16, in_3d, "300 at (1, 2, 2)"},
      {MatClass::UInt8, MatClass::Int16, longs({0, 255, 7, 1}, {2, 2}), "",
       torch::tensor({0, 255, 7, 1}, torch::kUInt8).reshape({2, 2})},
      {MatClass::UInt8, MatClass::Double, doubles({2.9, 1, 1, 1}, {2, 2}), "2.9 at (1, 1)"},
      {MatClass::UInt8, MatClass::Double, doubles({1, 1, 1, nan}, {2, 2}), "nan at (2, 2)"},
      {MatClass::UInt8, MatClass::Double, doubles({1, 1, -INFINITY, 1}, {2, 2}), "-inf at (2, 1)"},
      {MatClass::UInt8, MatClass::UInt16, longs({1, 2, 3, 5605}, {2, 2}), "5605 at (2, 2)"},
      {MatClass::UInt16, MatClass::Int32, longs({65535, 65536}, {1, 2}), "65536 at (1, 2)"},
      {MatClass::Int8, MatClass::Single, doubles({-128, 127.5}, {1, 2}), "127.5 at (1, 2)"},
      {MatClass::Int8, MatClass::Single, doubles({-128, 127}, {1, 2}), "", torch::tensor({{-128, 127}}, torch::kInt8)},
      {MatClass::Int64, MatClass::Double, doubles({-two_to_63, two_to_63}, {1, 2}), "9.223372036854776e+18 at (1, 2)"},
      {MatClass::Int64, MatClass::Double, doubles({-two_to_63, 1}, {1, 2}), "", longs({int64_min, 1}, {1, 2})},
      {MatClass::Int32, MatClass::Int64, longs({int64_min, int64_max}, {1, 2}), "-9223372036854775808 at (1, 1)"},
      {MatClass::Int64, MatClass::UInt64, longs({int64_max, -1}, {1, 2}), "18446744073709551615 at (1, 2)"},
      {MatClass::Int64, MatClass::Int64, longs({int64_min, int64_max}, {1, 2}), "",
       longs({int64_min, int64_max}, {1, 2})},
      {MatClass::UInt64, MatClass::Int64, longs({0, int64_min}, {1, 2}), "-9223372036854775808 at (1, 2)"},
      {MatClass::UInt64, MatClass::Double, doubles({18446744073709549568.0, 0}, {1, 2}), "",
       doubles({18446744073709549568.0, 0}, {1, 2})},
      {MatClass::UInt64, MatClass::Double, doubles({18446744073709551616.0, 0}, {1, 2}),
       "1.8446744073709552e+19 at (1, 1)"},
      {MatClass::Single, MatClass::Double, doubles({1e39, 1}, {1, 2}), "1e+39 at (1, 1)"},
      {MatClass::Single, MatClass::Double, doubles({-3.4e38, INFINITY}, {1, 2}), "",
       torch::tensor({{-3.4e38f, INFINITY}}, torch::kFloat32)},
      {MatClass::Logical, MatClass::Int16, longs({1, 300, 0, 1}, {2, 2}), "300 at (1, 2)"},
      {MatClass::Logical, MatClass::Double, doubles({1, 0, 0, 1}, {2, 2}), "",
       torch::tensor({true, false, false, true}).reshape({2, 2})},
      {MatClass::UInt8, MatClass::Int16, longs({300}, {1, 1}), "300 at (1, 1)", {}, true},
      {MatClass::UInt8, MatClass::Int16, longs({7, -1}, {1, 2}), "-1 at (1, 2)", {}, true},
      {MatClass::UInt8, MatClass::Int16, longs({7, 255}, {1, 2}), "", torch::tensor({{7, 255}}, torch::kUInt8), true},
  };
  for (const Case& c : cases) {
    for (bool compressed : {false, true}) {
      for (bool big_endian : {false, true}) {
        std::vector<int32_t> dims(c.values.sizes().begin(), c.values.sizes().end());
        RawV5Array array = raw_array("v", dims, c.mat_class, c.values, c.stored_as);
        array.big_endian = big_endian;
        array.small_data = c.small;
        const std::string element = v5_array_element(array);
        const std::string file = path("v.mat");
        velkor::testing::write_raw_v5(file, {compressed ? v5_compressed(element, big_endian) : element}, big_endian);
        SCOPED_TRACE(velkor::testing::read_file(file).size());
        SCOPED_TRACE(c.refused + (compressed ? " compressed" : "") + (big_endian ? " big-endian" : "") +
                     (c.small ? " in its tag" : ""));
        velkor::MatFile opened(file);
        if (c.refused.empty()) {
          const torch::Tensor values = opened.read_values("v");
          EXPECT_EQ(values.scalar_type(), c.expected.scalar_type());
          EXPECT_TRUE(torch::equal(values, c.expected)) << values;
          continue;
        }
        const std::string class_name = opened.variables()[0].mat_class;
        EXPECT_THAT([&] { opened.read_values("v"); },
                    ThrowsMessage<velkor::ValueError>(::testing::StrEq(
                        "Cannot read '" + file + "': variable 'v' is corrupt: it is of class " + class_name +
                        " but stores the value " + c.refused + ", which that class cannot hold")));
      }
    }
  }
}

namespace {

// `value` stored as the number type of `stored`, little-endian; false when
// that type cannot hold it exactly.
template <typename T>
bool stored_exactly(long double value, std::string& bytes) {
  bool exact = false;
  if constexpr (std::is_floating_point_v<T>) {
    exact = !std::isfinite(value) || static_cast<long double>(static_cast<T>(value)) == value;
  } else {
    // Whole numbers in range; an integer type has no negative zero.
    exact = std::isfinite(value) && value == std::trunc(value) && !(value == 0 && std::signbit(value)) &&
            value >= static_cast<long double>(std::numeric_limits<T>::min()) &&
            value <= static_cast<long double>(std::numeric_limits<T>::max());
  }
  if (!exact) return false;
  const T stored = static_cast<T>(value);
  bytes.assign(reinterpret_cast<const char*>(&stored), sizeof(T));
  return true;
}

bool stored_exactly(long double value, MatClass stored, std::string& bytes) {
  switch (stored) {
    case MatClass::Double: return stored_exactly<double>(value, bytes);
    case MatClass::Single: return stored_exactly<float>(value, bytes);
    case MatClass::Int8: return stored_exactly<int8_t>(value, bytes);
    case MatClass::UInt8: return stored_exactly<uint8_t>(value, bytes);
    case MatClass::Int16: return stored_exactly<int16_t>(value, bytes);
    case MatClass::UInt16: return stored_exactly<uint16_t>(value, bytes);
    case MatClass::Int32: return stored_exactly<int32_t>(value, bytes);
    case MatClass::UInt32: return stored_exactly<uint32_t>(value, bytes);
    case MatClass::Int64: return stored_exactly<int64_t>(value, bytes);
    case MatClass::UInt64: return stored_exactly<uint64_t>(value, bytes);
    case MatClass::Logical: break;
  }
  return false;
}

// The smallest and largest value of an integer class (long double holds
// every 64-bit integer exactly).
std::pair<long double, long double> class_bounds(MatClass mat_class) {
  switch (mat_class) {
    case MatClass::Int8: return {-128.0L, 127.0L};
    case MatClass::UInt8: return {0.0L, 255.0L};
    case MatClass::Int16: return {-32768.0L, 32767.0L};
    case MatClass::UInt16: return {0.0L, 65535.0L};
    case MatClass::Int32: return {-2147483648.0L, 2147483647.0L};
    case MatClass::UInt32: return {0.0L, 4294967295.0L};
    case MatClass::Int64: return {-9223372036854775808.0L, 9223372036854775807.0L};
    default: return {0.0L, 18446744073709551615.0L};
  }
}

}  // namespace

// Every stored type under every numeric class, at and just past the class's
// bounds and with the values no integer class holds: a value is refused
// exactly when the class cannot hold it (double holds every number, single
// every number up to its largest finite one and the non-finite ones, an
// integer class the whole numbers from its smallest to its largest), and an
// accepted value reads back as the class holds it.
TEST_F(MatFileTest, EveryStoredTypeUnderEveryClassIsCheckedAtTheClassBounds) {
  const std::vector<MatClass> types = {MatClass::Double, MatClass::Single, MatClass::Int8,   MatClass::UInt8,
                                       MatClass::Int16,  MatClass::UInt16, MatClass::Int32,  MatClass::UInt32,
                                       MatClass::Int64,  MatClass::UInt64};
  const long double float_max = std::numeric_limits<float>::max();
  std::vector<long double> candidates = {0.0L, -0.0L, 1.0L, -1.0L, 0.5L, -2.5L, 1e39L, -1e39L, float_max,
                                         -float_max, std::numeric_limits<long double>::quiet_NaN(),
                                         std::numeric_limits<long double>::infinity(),
                                         -std::numeric_limits<long double>::infinity(),
                                         9223372036854775808.0L, 18446744073709551616.0L,
                                         18446744073709549568.0L, -9223372036854777856.0L};
  for (MatClass mat_class : types) {
    if (mat_class == MatClass::Double || mat_class == MatClass::Single) continue;
    const auto [low, high] = class_bounds(mat_class);
    for (long double value : {low - 1, low, low + 1, high - 1, high, high + 1}) candidates.push_back(value);
  }

  struct Stored {
    std::string name;
    MatClass mat_class;
    long double value;
  };
  std::vector<Stored> stored;
  std::vector<std::string> elements;
  for (size_t c = 0; c < types.size(); ++c) {
    for (size_t t = 0; t < types.size(); ++t) {
      for (long double value : candidates) {
        std::string bytes;
        if (!stored_exactly(value, types[t], bytes)) continue;
        RawV5Array array;
        array.name = "v" + std::to_string(stored.size());
        array.dims = {1, 1};
        array.mat_class = types[c];
        array.stored_as = types[t];
        array.real = bytes;
        elements.push_back(v5_array_element(array));
        stored.push_back({array.name, types[c], value});
      }
    }
  }
  velkor::testing::write_raw_v5(path("bounds.mat"), elements);
  velkor::MatFile opened(path("bounds.mat"));
  size_t refused = 0;
  for (const Stored& s : stored) {
    const std::string& mat_class = opened.numeric_variable(s.name).mat_class;
    const long double v = s.value;
    bool holds = true;
    if (s.mat_class == MatClass::Single) {
      holds = !std::isfinite(v) || std::fabs(v) <= float_max;
    } else if (s.mat_class != MatClass::Double) {
      const auto [low, high] = class_bounds(s.mat_class);
      holds = std::isfinite(v) && v == std::trunc(v) && v >= low && v <= high;
    }
    SCOPED_TRACE(s.name + ": " + fmt::format("{}", static_cast<double>(v)) + " under " + mat_class);
    if (!holds) {
      ++refused;
      EXPECT_THAT([&] { opened.read_values(s.name); },
                  ThrowsMessage<velkor::ValueError>(HasSubstr("is corrupt: it is of class " + mat_class)));
      continue;
    }
    const torch::Tensor values = opened.read_values(s.name);
    ASSERT_EQ(values.numel(), 1);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(values.item<double>()));
      continue;
    }
    // As the class holds it: exactly for integers (uint64 held as double,
    // rounded), rounded to single for single.
    long double read = 0;
    switch (values.scalar_type()) {
      case torch::kInt64: read = static_cast<long double>(values.item<int64_t>()); break;
      case torch::kFloat32: read = values.item<float>(); break;
      case torch::kFloat64: read = values.item<double>(); break;
      default: read = static_cast<long double>(values.to(torch::kInt64).item<int64_t>()); break;
    }
    const long double expected = s.mat_class == MatClass::Single ? static_cast<long double>(static_cast<float>(v))
                                 : s.mat_class == MatClass::Double || s.mat_class == MatClass::UInt64
                                     ? static_cast<long double>(static_cast<double>(v))
                                     : v;
    EXPECT_EQ(read, expected);
    // Integer classes hold one zero; single and double keep its sign.
    const bool floating = s.mat_class == MatClass::Single || s.mat_class == MatClass::Double;
    if (v == 0) {
      EXPECT_EQ(std::signbit(read), floating && std::signbit(v));
    }
  }
  EXPECT_GT(refused, 100u);
}

// ---------------------------------------------------------------- what is no variable

// Only variables follow a v5 file's header. Bytes that are there but hold no
// variable (after an element whose length falls short of its compressed
// stream, or after the last variable) make the file corrupt; a file that ends
// inside its header, a tag or an element is cut short.
TEST_F(MatFileTest, BytesThatHoldNoVariableAreCorruptAndAnEarlyEndIsCutShort) {
  const torch::Tensor values = torch::arange(60, torch::kFloat64).reshape({4, 5, 3}) * 1.5;
  const auto header = [&](bool big_endian) {
    velkor::testing::write_raw_v5(path("empty.mat"), {}, big_endian);
    return velkor::testing::read_file(path("empty.mat"));
  };
  const std::string packed =
      v5_compressed(v5_array_element(raw_array("cube", {4, 5, 3}, MatClass::Double, values, MatClass::Double)));
  const std::string next =
      v5_array_element(raw_array("next", {1, 1}, MatClass::Double, torch::ones({1, 1}), MatClass::Double));
  // The compressed element's length 20 bytes short of its stream.
  std::string short_length = packed;
  short_length.replace(4, 4, velkor::testing::little_endian(packed.size() - 8 - 20, 4));
  RawV5Array big_cube = raw_array("cube", {4, 5, 3}, MatClass::Double, values, MatClass::Double);
  big_cube.big_endian = true;
  const std::string big_packed = v5_compressed(v5_array_element(big_cube), true);

  struct Case {
    std::string what;
    std::string bytes;
    std::string says;  // after "Cannot read '<file>': "
  };
  const std::vector<Case> cases = {
      {"an element length short of its stream, then a variable", header(false) + short_length + next,
       "it is corrupt: the " + std::to_string(20 + next.size()) + " bytes after variable 'cube' hold no variable"},
      {"an element length short of its stream, last", header(false) + short_length,
       "it is corrupt: the 20 bytes after variable 'cube' hold no variable"},
      {"bytes after the last variable", header(false) + packed + next + "garbage after the end",
       "it is corrupt: the 21 bytes after variable 'next' hold no variable"},
      {"three bytes after the last variable", header(false) + packed + "abc",
       "it is corrupt: the 3 bytes after variable 'cube' hold no variable"},
      {"bytes after the header", header(false) + std::string(16, '\xff'),
       "it is corrupt: the 16 bytes after its header hold no variable"},
      {"a file cut inside a tag", header(false) + packed + next.substr(0, 3),
       "variable 'number 2' is cut short: the file ends inside its tag"},
      {"a file cut inside its first tag", header(false) + packed.substr(0, 5),
       "variable 'number 1' is cut short: the file ends inside its tag"},
      {"a big-endian file cut inside its first tag", header(true) + big_packed.substr(0, 6),
       "variable 'number 1' is cut short: the file ends inside its tag"},
      {"a file cut inside a variable", header(false) + packed.substr(0, packed.size() - 9),
       "variable 'number 1' is cut short: it declares " + std::to_string(packed.size() - 8) +
           " bytes and the file holds " + std::to_string(packed.size() - 17)},
      {"a file cut inside its header", header(false).substr(0, 100),
       "it is cut short: the file ends inside its 128-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("bad.mat");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_THAT([&] { velkor::MatFile opened(file); },
                ThrowsMessage<velkor::ValueError>(::testing::StrEq("Cannot read '" + file + "': " + c.says)));
  }
  // A header alone is a file without variables.
  std::ofstream(path("none.mat"), std::ios::binary | std::ios::trunc) << header(false);
  EXPECT_TRUE(velkor::read_mat(path("none.mat")).empty());
}

// ---------------------------------------------------------------- v4 files

namespace {

// What matio lists of `file`, in order, as MatEntry gives it (text without
// its last dimension).
std::vector<Listed> matio_listing(const std::string& file, std::vector<std::string>& names) {
  std::vector<Listed> listed;
  mat_t* mat = Mat_Open(file.c_str(), MAT_ACC_RDONLY);
  if (mat == nullptr) return listed;
  static const std::map<matio_classes, std::string> classes = {
      {MAT_C_DOUBLE, "double"}, {MAT_C_CHAR, "char"}, {MAT_C_SPARSE, "sparse"}};
  while (matvar_t* var = Mat_VarReadNextInfo(mat)) {
    std::vector<int64_t> dims(var->dims, var->dims + var->rank);
    if (var->class_type == MAT_C_CHAR) dims.pop_back();
    const auto found = classes.find(var->class_type);
    listed.push_back({found != classes.end() ? found->second : "?", dims, var->isComplex != 0});
    names.push_back(var->name != nullptr ? var->name : "");
    Mat_VarFree(var);
  }
  Mat_Close(mat);
  return listed;
}

velkor::testing::RawV4Variable v4(const std::string& name, int32_t type, int32_t rows, int32_t columns,
                                  std::string data, int32_t imaginary = 0) {
  velkor::testing::RawV4Variable variable;
  variable.name = name;
  variable.type = type;
  variable.rows = rows;
  variable.columns = columns;
  variable.imaginary = imaginary;
  variable.data = std::move(data);
  return variable;
}

}  // namespace

// v4 files are read by the reader itself, as matio reads them: a numeric
// array of any stored precision as class double, text as char, a sparse
// array as its stored triplets; in either byte order.
TEST_F(MatFileTest, V4FilesAreListedAndReadAsMatioReadsThem) {
  const torch::Tensor signed_values = torch::tensor({{-5, 1, 2}, {3, 100, -128}}, torch::kInt64);
  const torch::Tensor unsigned_values = torch::tensor({{0, 1, 2}, {3, 100, 255}}, torch::kInt64);
  write_mat(path("matio.mat"),
            {{"d", torch::tensor({{0.5, -1.25, 1e300}, {-0.0, 7.0, std::nan("")}}, torch::kFloat64)},
             {"f", torch::tensor({0.5, -1.25, 3.0, 1e30, 2.0, -HUGE_VAL}).reshape({2, 3}), MatClass::Single},
             {"i32", signed_values * 16000000, MatClass::Int32},
             {"i16", signed_values * 250, MatClass::Int16},
             {"u16", unsigned_values * 257, MatClass::UInt16},
             {"u8", unsigned_values, MatClass::UInt8},
             {"hollow", torch::empty({0, 5})}},
            MatVersion::V4);
  {
    mat_t* mat = Mat_CreateVer(path("kinds.mat").c_str(), nullptr, MAT_FT_MAT4);
    ASSERT_NE(mat, nullptr);
    size_t d23[2] = {2, 3}, d34[2] = {3, 4};
    double real[6] = {1, 2, 3, 4, 5, 6}, imaginary[6] = {6, 5, 4, 3, 2, 1};
    mat_complex_split_t waves = {real, imaginary};
    char letters[] = "abcdefghijkl";
    SparseThree thin;
    for (matvar_t* var : {Mat_VarCreate("waves", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, d23, &waves, MAT_F_COMPLEX),
                          Mat_VarCreate("rows", MAT_C_CHAR, MAT_T_UINT8, 2, d34, letters, 0),
                          thin.variable("thin")}) {
      ASSERT_NE(var, nullptr);
      EXPECT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
      Mat_VarFree(var);
    }
    Mat_Close(mat);
  }
  // By hand, in both byte orders: every precision, complex, text, sparse
  // (real and complex triplets), empty, a name cut at its NUL, no name.
  const std::vector<double> six = {1, 2, 3, 4, 200, 6};
  static const MatClass precisions[] = {MatClass::Double, MatClass::Single, MatClass::Int32,
                                        MatClass::Int16,  MatClass::UInt16, MatClass::UInt8};
  const auto stored = [](const std::vector<double>& v, MatClass as) {
    return velkor::testing::stored_bytes(torch::tensor(v, torch::kFloat64), as);
  };
  for (bool big_endian : {false, true}) {
    const int32_t m = big_endian ? 1000 : 0;
    std::vector<velkor::testing::RawV4Variable> variables;
    for (int32_t p = 0; p < 6; ++p) {
      variables.push_back(v4("p" + std::to_string(p), m + 10 * p, 2, 3, stored(six, precisions[p])));
      variables.push_back(
          v4("c" + std::to_string(p), m + 10 * p, 3, 2, stored(six, precisions[p]) + stored(six, precisions[p]), 1));
    }
    variables.push_back(v4("t", m + 51, 2, 3, stored({72, 105, 33, 104, 111, 32}, MatClass::UInt8)));
    variables.push_back(v4("sp", m + 2, 4, 3, stored({1, 3, 2, 4, 1, 2, 5, 5, 7, 8, 9, 0}, MatClass::Double)));
    variables.push_back(
        v4("spz", m + 2, 4, 4, stored({1, 3, 2, 4, 1, 2, 5, 5, 7, 8, 9, 0, 1, 1, 1, 0}, MatClass::Double)));
    variables.push_back(v4("e", m, 0, 0, ""));
    variables.push_back(v4(std::string("ab\0cd", 5), m, 1, 1, stored({3}, MatClass::Double)));
    variables.push_back(v4("", m + 30, 1, 2, stored({-7, 9}, MatClass::Int16)));
    std::string bytes;
    for (velkor::testing::RawV4Variable& variable : variables) {
      variable.big_endian = big_endian;
      bytes += velkor::testing::v4_variable(variable);
    }
    std::ofstream(path(big_endian ? "big.mat" : "little.mat"), std::ios::binary | std::ios::trunc) << bytes;
  }

  for (const std::string name : {"matio.mat", "kinds.mat", "little.mat", "big.mat"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    std::vector<std::string> names;
    const std::vector<Listed> expected = matio_listing(file, names);
    ASSERT_FALSE(expected.empty());
    velkor::MatFile opened(file);
    ASSERT_EQ(opened.variables().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const velkor::MatEntry& entry = opened.variables()[i];
      EXPECT_EQ(entry.name, names[i]);
      expect_listed(entry, expected[i]);
      if (!entry.is_numeric()) continue;
      const torch::Tensor values = opened.read_values(entry.name);
      EXPECT_EQ(values.scalar_type(), torch::kFloat64);
      const torch::Tensor matio = matio_values(file, names[i]);
      ASSERT_TRUE(matio.defined());
      // NaN where matio has NaN, every other value equal.
      EXPECT_TRUE(torch::equal(values.isnan(), matio.isnan()));
      EXPECT_TRUE(torch::equal(values.nan_to_num(0), matio.nan_to_num(0))) << values << matio;
    }
  }
}

// Every field of a v4 header is checked against the file before anything is
// read or allocated for it: a name of 2^31 - 1 bytes in a small file is
// refused within a small address space.
TEST_F(MatFileTest, V4HeadersAreCheckedAgainstTheFileBeforeAnythingIsAllocated) {
  const std::string one = velkor::testing::stored_bytes(torch::ones({1}), MatClass::Double);
  const auto with = [&](const std::function<void(velkor::testing::RawV4Variable&)>& change) {
    velkor::testing::RawV4Variable variable = v4("a", 0, 1, 1, one);
    change(variable);
    return velkor::testing::v4_variable(variable);
  };
  const std::string good = velkor::testing::v4_variable(v4("a", 0, 1, 1, one));
  const std::string padding(10000, '\0');
  const std::string trailing = "not a variable at all, just bytes";
  struct Case {
    std::string what;
    std::string bytes;
    std::string says;  // after "Cannot read '<file>': "
  };
  const std::vector<Case> cases = {
      {"a name of 2^31 - 1 bytes", with([](auto& v) { v.name_length = 2147483647; }) + padding,
       "variable 'number 1' is corrupt: its header declares a name of 2147483647 bytes"},
      {"a name of no bytes", with([](auto& v) { v.name_length = 0; }),
       "variable 'number 1' is corrupt: its header declares a name of 0 bytes"},
      {"a name beyond the file", good + with([](auto& v) { v.name_length = 4000; }),
       "variable 'number 2' is cut short: the file ends inside its name"},
      {"2^31 - 1 rows and columns", with([](auto& v) { v.rows = v.columns = 2147483647; }) + padding,
       "variable 'a' is cut short: it declares 2147483647\u00d72147483647 values and the file ends inside them"},
      {"a value short", with([](auto& v) { v.rows = 2; }),
       "variable 'a' is cut short: it declares 2\u00d71 values and the file ends inside them"},
      {"an imaginary part missing", with([](auto& v) { v.imaginary = 1; }),
       "variable 'a' is cut short: it declares 1\u00d71 values and the file ends inside them"},
      {"negative rows", with([](auto& v) { v.rows = -1; }),
       "variable 'number 1' is corrupt: its header declares -1\u00d71 values"},
      {"a complex flag of 7", with([](auto& v) { v.imaginary = 7; }),
       "variable 'number 1' is corrupt: its header's complex flag is 7"},
      {"text with an imaginary part", with([](auto& v) { v.type = 1; v.imaginary = 1; }) + one,
       "variable 'number 1' is corrupt: it is text with an imaginary part"},
      {"VAX D-float numbers", with([](auto& v) { v.type = 2000; }),
       "variable 'number 1' stores its numbers in the VAX D-float format, which this reader does not read "
       "(only IEEE numbers)"},
      {"VAX G-float numbers after a variable", good + with([](auto& v) { v.type = 3000; }),
       "variable 'number 2' stores its numbers in the VAX G-float format, which this reader does not read "
       "(only IEEE numbers)"},
      {"Cray numbers", with([](auto& v) { v.type = 4000; v.big_endian = true; }),
       "variable 'number 1' stores its numbers in the Cray format, which this reader does not read "
       "(only IEEE numbers)"},
      {"big-endian numbers under a little-endian header", with([](auto& v) { v.type = 1000; }),
       "variable 'number 1' is corrupt: its header's byte order is not the one its type word declares"},
      {"bytes after the last variable", good + trailing,
       "it is corrupt: the " + std::to_string(trailing.size()) + " bytes after variable 'a' hold no variable"},
      {"a few bytes after the last variable", good + "\xff\xff\xff\xff\xff",
       "it is corrupt: the 5 bytes after variable 'a' hold no variable"},
      {"a file cut inside a header", good + good.substr(0, 12),
       "variable 'number 2' is cut short: the file ends inside its header"},
      {"a file cut inside a name", good + good.substr(0, 21),
       "variable 'number 2' is cut short: the file ends inside its name"},
  };
  // Room for the test's own work, not for what a header claims.
  velkor::testing::AddressSpaceCap cap(int64_t{256} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("bad.mat");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_THAT([&] { velkor::MatFile opened(file); },
                ThrowsMessage<velkor::ValueError>(::testing::StrEq("Cannot read '" + file + "': " + c.says)));
  }
  // Too short for a header, or no v4 header: no .mat file at all.
  for (const std::string& bytes : {good.substr(0, 12), std::string("plain text, not a matrix\n")}) {
    std::ofstream(path("other.mat"), std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_THAT([&] { velkor::MatFile opened(path("other.mat")); },
                ThrowsMessage<velkor::ValueError>(
                    ::testing::StrEq("'" + path("other.mat") + "' is not a readable MATLAB .mat file")));
  }
}

// ---------------------------------------------------------------- v7.3: the reader's own process

namespace {

using velkor::detail::Hdf5ReaderHooks;

std::string damaged_structure(const std::string& file) {
  return "scene file '" + file + "' could not be read: its HDF5 structure is damaged";
}

// A zlib stream of `bytes`, as HDF5's deflate filter stores a chunk.
std::string zlib_stream(const std::string& bytes) { return v5_compressed(bytes).substr(8); }

std::string doubles(const std::vector<double>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
}

// A chunked dataset of doubles whose chunks are stored as given (`filter_mask`
// 1: deflate skipped), with the class attribute. The caller closes it.
hid_t add_stored_chunks(hid_t where, const char* name, const std::vector<hsize_t>& dims,
                        const std::vector<hsize_t>& chunk, const std::vector<std::string>& chunks,
                        uint32_t filter_mask = 0) {
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(create_list, static_cast<int>(chunk.size()), chunk.data());
  H5Pset_deflate(create_list, 6);
  const hid_t dataset = H5Dcreate2(where, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
  std::vector<hsize_t> origin(dims.size(), 0);
  for (const std::string& stored : chunks) {
    H5Dwrite_chunk(dataset, H5P_DEFAULT, filter_mask, origin.data(), stored.size(), stored.data());
    origin.back() += chunk.back();  // the chunks lie along the last dimension
  }
  add_string_attribute(dataset, "MATLAB_class", "double");
  H5Pclose(create_list);
  H5Sclose(space);
  return dataset;
}

// The byte at `offset` of `file` set to `value`.
void set_byte(const std::string& file, size_t offset, char value) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.put(value);
}

// A line of /proc/<pid>/<what> that starts with `key`, or "".
std::string proc_line(int pid, const std::string& what, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// Whether process `pid` has ended (it may wait to be reaped).
bool has_ended(int pid) {
  const std::string state = proc_line(pid, "status", "State:");
  return state.empty() || state.find("zombie") != std::string::npos;
}

// Whether process `pid`, killed, has ended: the system ends it soon after,
// so this waits for it, at most ten seconds.
bool ended(int pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The processes whose parent is this one, by /proc.
std::vector<int> children() {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (proc_line(pid, "status", "PPid:") == "PPid:\t" + std::to_string(getpid())) pids.push_back(pid);
  }
  return pids;
}

// Children of this process that have ended and wait to be reaped.
std::vector<int> zombie_children() {
  std::vector<int> zombies;
  for (int pid : children()) {
    if (proc_line(pid, "status", "State:").find("zombie") != std::string::npos) zombies.push_back(pid);
  }
  return zombies;
}

// The reader processes of this process that wait for a file: started, not
// among those handed one (`assigned`).
std::vector<int> waiting_readers(const std::set<int>& assigned) {
  std::vector<int> pids;
  for (int pid : children()) {
    if (assigned.count(pid) == 0 && proc_line(pid, "status", "Name:") == "Name:\tvelkor_hdf5_rea" && !has_ended(pid)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// A framed message of the reader's, as the stand-ins below say them.
std::string reader_message(const std::string& payload) {
  return velkor::testing::little_endian(payload.size(), 4) + payload;
}

// A stand-in for the reader at `program`: a shell script that writes
// `answers` on the channel, then runs `then`.
void write_stand_in(const std::string& program, const std::string& answers, const std::string& then) {
  std::string script = "#!/bin/sh\nexec 1>&3\nprintf '";
  for (unsigned char byte : answers) script += fmt::format("\\{:03o}", byte);
  script += "'\n" + then;
  std::ofstream(program, std::ios::trunc) << script;
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

// A struct, as matio writes it, in a v7.3 file.
void write_struct(const std::string& file) {
  mat_t* mat = Mat_CreateVer(file.c_str(), nullptr, MAT_FT_MAT73);
  ASSERT_NE(mat, nullptr);
  size_t one[2] = {1, 1};
  double two = 2.0;
  const char* fields[2] = {"alpha", "beta"};
  matvar_t* record = Mat_VarCreateStruct("record", 2, one, fields, 2);
  for (const char* field : fields) {
    Mat_VarSetStructFieldByName(record, field, 0, Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &two, 0));
  }
  EXPECT_EQ(Mat_VarWrite(mat, record, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(record);
  Mat_Close(mat);
}

}  // namespace

// Damage that crashes HDF5 1.10 or makes it spin for ever inside the
// library, where no check made before calling it can help: the read ends in
// one line naming the file, within the reader's CPU time.
TEST_F(MatFileTest, V73StructureThatHdf5CannotParseEndsTheReadInOneLine) {
  write_struct(path("good.mat"));
  const std::string good = velkor::testing::read_file(path("good.mat"));
  // A struct's field names are strings in a global heap; its first object's
  // size is 8 bytes at 24 past the heap's signature.
  const size_t heap = good.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  struct Case {
    std::string what;
    size_t offset;
    char value;
    std::string cause;  // what fired, after the damaged line
  };
  const std::vector<Case> cases = {
      {"a heap object of no size (HDF5 walks the heap for ever)", heap + 24, '\x00',
       ": its reader used up its CPU time limit of 3 s"},
      {"a heap object larger than its heap (HDF5 reads past its buffer)", heap + 26, '\xff', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("damaged.mat");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
    set_byte(file, c.offset, c.value);
    ::testing::internal::CaptureStderr();
    EXPECT_THAT([&] { velkor::read_mat(file); },
                ThrowsMessage<velkor::ValueError>(damaged_structure(file) + c.cause));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  // The programs end in that one line.
  const std::string file = path("damaged.mat");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
  set_byte(file, heap + 26, '\xff');
  write_mat(path("gt.mat"), {{"gt", torch::ones({4, 5})}}, MatVersion::V73);
  for (auto [main_function, program] : {std::pair{velkor::train_main, "train"}, {velkor::dovrik_main, "dovrik"}}) {
    SCOPED_TRACE(program);
    const velkor::testing::RunResult r = velkor::testing::run_main(
        main_function, program, {"--data", file, "--gt", path("gt.mat"), "--out-dir", path(std::string(program))});
    velkor::testing::expect_clean_error(r, damaged_structure(file));
  }
}

// The reader never outlives its program, not even at work on a file that
// keeps HDF5 busy: it ends with the program, not at its CPU limit. (In a
// process group of its own, the signals that end the program's job do not
// reach it.) The program here is a child; this process, its subreaper,
// takes over the reader and sees how it ended.
TEST_F(MatFileTest, V73ReaderEndsWithItsProgram) {
  write_struct(path("busy.mat"));
  const std::string good = velkor::testing::read_file(path("busy.mat"));
  const size_t heap = good.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  set_byte(path("busy.mat"), heap + 24, '\x00');  // HDF5 walks the heap for ever
  const ReaderHooks no_hooks({});
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t program = fork();
  if (program == 0) {
    close(told[0]);
    Hdf5ReaderHooks tell;
    tell.started = [&](int started) { (void)!write(told[1], &started, sizeof(started)); };
    velkor::detail::set_hdf5_reader_hooks(tell);
    try {
      velkor::MatFile file(path("busy.mat"));
    } catch (...) {
    }
    _exit(1);
  }
  close(told[1]);
  int reader = 0;
  const bool heard = program > 0 && read(told[0], &reader, sizeof(reader)) == static_cast<ssize_t>(sizeof(reader));
  close(told[0]);
  // Confined (its filter comes after its tie to the program), at work.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (heard && proc_line(reader, "status", "Seccomp:") != "Seccomp:\t2" &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (program > 0) {
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
  }
  int status = 0;
  const bool reaped = heard && waitpid(reader, &status, 0) == reader;
  // The reader started ahead beside it, which ends too.
  for (int pid : children()) {
    if (proc_line(pid, "status", "Name:") == "Name:\tvelkor_hdf5_rea") waitpid(pid, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(reaped);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The reader confines itself before HDF5 reads the file: a system-call
// filter, limits, and nothing of the program's but the file and its channel.
TEST_F(MatFileTest, V73ReaderRunsConfined) {
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  int pid = 0;
  {
    const ReaderHooks hooks(on_start([&](int started) { pid = started; }));
    velkor::MatFile file(path("v.mat"));
    // Listed: the reader now waits for a request, confined.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc_line(pid, "status", "Seccomp:"), "Seccomp:\t2");
    EXPECT_EQ(getpgid(pid), pid);  // a process group of its own
    EXPECT_THAT(proc_line(pid, "limits", "Max cpu time"), ::testing::MatchesRegex("Max cpu time +3 +4 +seconds *"));
    EXPECT_THAT(proc_line(pid, "limits", "Max file size"), ::testing::MatchesRegex("Max file size +0 +0 +bytes *"));
    EXPECT_THAT(proc_line(pid, "limits", "Max core file size"),
                ::testing::MatchesRegex("Max core file size +0 +0 +bytes *"));
    EXPECT_THAT(proc_line(pid, "limits", "Max open files"), ::testing::MatchesRegex("Max open files +5 +5 +files *"));
    EXPECT_THAT(proc_line(pid, "limits", "Max address space"), HasSubstr("bytes"));
    std::vector<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      descriptors.push_back(entry.path().filename().string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(pid) + "/fd/4"),
              std::filesystem::canonical(path("v.mat")));
    EXPECT_EQ(velkor::testing::read_file("/proc/" + std::to_string(pid) + "/environ"), "");
    EXPECT_TRUE(torch::equal(file.read_values("v"), torch::arange(6, torch::kFloat64).reshape({2, 3})));
  }
  // Ended with the file.
  EXPECT_TRUE(ended(pid));

  // A call outside the filter (opening a file) ends the reader.
  {
    Hdf5ReaderHooks probe;
    probe.probe = true;
    const ReaderHooks hooks(probe);
    EXPECT_THAT([&] { velkor::MatFile file(path("v.mat")); },
                ThrowsMessage<velkor::ValueError>(damaged_structure(path("v.mat"))));
  }
  // So does a signal to another process of this user's, which it never reaches.
  {
    const pid_t target = fork();
    if (target == 0) {
      while (true) pause();
    }
    ASSERT_GT(target, 0);
    Hdf5ReaderHooks probe;
    probe.probe = true;
    probe.probe_target = target;
    const ReaderHooks hooks(probe);
    EXPECT_THAT([&] { velkor::MatFile file(path("v.mat")); },
                ThrowsMessage<velkor::ValueError>(damaged_structure(path("v.mat"))));
    EXPECT_EQ(waitpid(target, nullptr, WNOHANG), 0);
    kill(target, SIGKILL);
    waitpid(target, nullptr, 0);
  }

  // Where the system refuses the filter, one warning says so, and the reader
  // reads under its limits all the same.
  Hdf5ReaderHooks refused;
  refused.without_filter = true;
  refused.started = [&](int started) { pid = started; };
  const ReaderHooks hooks(refused);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    velkor::MatFile file(path("v.mat"));
    EXPECT_EQ(proc_line(pid, "status", "Seccomp:"), "Seccomp:\t0");
    EXPECT_THAT(proc_line(pid, "limits", "Max file size"), ::testing::MatchesRegex("Max file size +0 +0 +bytes *"));
    EXPECT_TRUE(torch::equal(file.read_values("v"), torch::arange(6, torch::kFloat64).reshape({2, 3})));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: this system refuses the system-call filter of the HDF5 reader; it reads v7.3 files in a "
            "process of its own, under its limits, without it\n");
}

// A reader killed from outside ends the read in one line that says so, not
// that the file is damaged; one paused with its job goes on when continued.
// An ended reader is reaped at once.
TEST_F(MatFileTest, V73ReaderThatDiesOrStallsEndsTheReadInOneLine) {
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  const std::string file = path("v.mat");
  const torch::Tensor values = torch::arange(6, torch::kFloat64).reshape({2, 3});
  const std::string outside = "scene file '" + file + "' could not be read: its HDF5 reader was ended from outside by ";
  {
    const ReaderHooks hooks(on_start([](int pid) { kill(pid, SIGKILL); }));
    EXPECT_THAT([&] { velkor::MatFile opened(file); },
                ThrowsMessage<std::runtime_error>(outside + "SIGKILL (the system's out-of-memory killer sends SIGKILL)"));
    EXPECT_EQ(zombie_children(), std::vector<int>{});
  }
  int pid = 0;
  Hdf5ReaderHooks stalled;
  stalled.started = [&](int started) { pid = started; };
  stalled.wait_limit = std::chrono::milliseconds(300);
  const ReaderHooks hooks(stalled);
  {
    velkor::MatFile opened(file);
    kill(pid, SIGTERM);
    EXPECT_THAT([&] { opened.read_values("v"); }, ThrowsMessage<std::runtime_error>(outside + "SIGTERM"));
    EXPECT_EQ(zombie_children(), std::vector<int>{});
    // And stays ended.
    EXPECT_THAT([&] { opened.read_values("v"); }, ThrowsMessage<std::runtime_error>(outside + "SIGTERM"));
  }
  // The job paused for far longer than the wait, the reader first, then
  // this process while it waits; continued, the read completes.
  {
    velkor::MatFile opened(file);
    const int reader = pid;
    kill(reader, SIGSTOP);
    const pid_t pauser = fork();
    if (pauser == 0) {
      usleep(100 * 1000);
      kill(getppid(), SIGSTOP);
      usleep(1000 * 1000);
      kill(getppid(), SIGCONT);
      usleep(1000 * 1000);
      kill(reader, SIGCONT);
      _exit(0);
    }
    ASSERT_GT(pauser, 0);
    EXPECT_TRUE(torch::equal(opened.read_values("v"), values));
    waitpid(pauser, nullptr, 0);
  }
  EXPECT_TRUE(ended(pid));
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// How a reader ended is what the read's one line names: its own limits, a
// crash or an end without an answer are the file's damage; a signal from
// outside and a reader that makes no progress are not.
TEST_F(MatFileTest, V73ReaderEndIsNamedInOneLine) {
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  const std::string file = path("v.mat");
  const std::string could_not_read = "scene file '" + file + "' could not be read: ";
  const uint64_t memory_limit_mib = ((uint64_t{1} << 30) + std::filesystem::file_size(file) + (1 << 20) - 1) >> 20;
  const std::string started = reader_message("\x01\x01");
  const std::string no_answer = could_not_read + "its HDF5 reader gave no answer and made no progress for 0.5 s";
  struct Case {
    std::string what;
    std::string answers;
    std::string then;  // what the stand-in does after its answers
    std::string message;
    bool damage;
  };
  const std::vector<Case> cases = {
      {"out of memory", started, "exit 4\n",
       damaged_structure(file) + ": its reader ran out of its memory limit of " + std::to_string(memory_limit_mib) +
           " MiB",
       true},
      {"its CPU time limit", started, "kill -XCPU $$\n",
       damaged_structure(file) + ": its reader used up its CPU time limit of 3 s", true},
      {"a crash", started, "kill -SEGV $$\n", damaged_structure(file), true},
      {"an abort", started, "kill -ABRT $$\n", damaged_structure(file), true},
      {"SIGTERM from outside", started, "kill -TERM $$\n",
       could_not_read + "its HDF5 reader was ended from outside by SIGTERM", false},
      {"SIGKILL from outside", started, "kill -KILL $$\n",
       could_not_read + "its HDF5 reader was ended from outside by SIGKILL (the system's out-of-memory killer sends "
                        "SIGKILL)",
       false},
      {"asleep before it starts", "", "exec sleep 1000\n", no_answer, false},
      {"silence after it starts", started, "exec /bin/cat <&3 >/dev/null\n", no_answer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hdf5ReaderHooks stand_in;
    stand_in.program = path("stand_in.sh");
    stand_in.wait_limit = std::chrono::milliseconds(500);
    write_stand_in(stand_in.program, c.answers, c.then);
    {
      const ReaderHooks hooks(stand_in);
      if (c.damage) {
        EXPECT_THAT([&] { velkor::MatFile opened(file); }, ThrowsMessage<velkor::ValueError>(c.message));
      } else {
        EXPECT_THAT([&] { velkor::MatFile opened(file); }, ThrowsMessage<std::runtime_error>(c.message));
      }
    }
    // The one read, and the one started ahead (which ran the same script).
    EXPECT_EQ(zombie_children(), std::vector<int>{});
  }
}

// The reader's answers are believed only when they make sense: a stand-in
// that answers nonsense ends the read in the same one line.
TEST_F(MatFileTest, V73ReaderThatAnswersNonsenseEndsTheReadInOneLine) {
  using velkor::testing::little_endian;
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  const std::string file = path("v.mat");
  const auto message = reader_message;
  const auto text = [](const std::string& value) { return little_endian(value.size(), 4) + value; };
  const std::string started = message("\x01\x01");
  // "v", double, neither logical nor complex, 2 x 3; then the end of the listing.
  const std::string listed = message("\x02" + text("v") + little_endian(6, 4) + std::string(2, '\0') +
                                     little_endian(2, 4) + little_endian(2, 8) + little_endian(3, 8)) +
                             message("\x03");
  // Contiguous doubles of HDF5's dims `dims` at `address`.
  const auto layout = [&](uint64_t rows, uint64_t columns, uint64_t address) {
    return message("\x05" + little_endian(2, 4) + little_endian(rows, 8) + little_endian(columns, 8) +
                   std::string("\x01\x08\x01\x00", 4) + little_endian(8, 4) + little_endian(0, 4) +
                   std::string(1, '\0') + little_endian(address, 8) + little_endian(rows * columns * 8, 8));
  };
  // Doubles of HDF5's 3 x 2 in one chunk, without filters, with chunk options `options`.
  const auto chunked_layout = [&](uint32_t options) {
    return message("\x05" + little_endian(2, 4) + little_endian(3, 8) + little_endian(2, 8) +
                   std::string("\x01\x08\x01\x00", 4) + little_endian(8, 4) + little_endian(0, 4) + "\x02" +
                   little_endian(3, 8) + little_endian(2, 8) + little_endian(0, 4) + little_endian(options, 4));
  };
  struct Case {
    std::string what;
    std::string answers;
    bool at_read = false;  // the listing is believed; the read's answer is not
    bool waits = true;     // after its answers the stand-in waits for the channel to close
    bool sound = false;    // the answers are believed: the values are read
  };
  // The one chunk where the values are (as matio stored them), then the end of the answer.
  const size_t values_at = velkor::testing::read_file(file).find(doubles({0, 3, 1, 4, 2, 5}));
  ASSERT_NE(values_at, std::string::npos);
  const std::string one_chunk =
      message("\x07" + little_endian(1, 4) + little_endian(0, 4) + little_endian(values_at, 8) + little_endian(48, 8)) +
      message("\x08");
  const std::vector<Case> cases = {
      {"an answer of no kind it gives", started + message("\x09")},
      {"a message longer than any it sends", started + little_endian(0x7fffffff, 4)},
      {"a class that does not exist",
       started + message("\x02" + text("v") + little_endian(99, 4) + std::string(2, '\0') + little_endian(0, 4))},
      {"dimensions whose elements overflow",
       started + message("\x02" + text("v") + little_endian(6, 4) + std::string(2, '\0') + little_endian(2, 4) +
                         little_endian(uint64_t{1} << 40, 8) + little_endian(uint64_t{1} << 40, 8))},
      {"a refusal in words of many lines", started + message(std::string("\x04\x03", 2) + text("v") + text("x\ny"))},
      {"a layout of other dimensions than its listing", started + listed + layout(2, 3, 512), true},
      {"data beyond the end of the file", started + listed + layout(3, 2, uint64_t{1} << 40), true},
      {"chunk options it does not take", started + listed + chunked_layout(0x6) + one_chunk, true},
      {"chunk options it takes", started + listed + chunked_layout(0x2) + one_chunk, true, true, true},
      {"an end without an answer", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stand-in: its answers on the channel, then (unless it ends) the
    // channel read to its end.
    const std::string program = path("stand_in.sh");
    write_stand_in(program, c.answers, c.waits ? "exec /bin/cat <&3 >/dev/null\n" : "");
    Hdf5ReaderHooks stand_in;
    stand_in.program = program;
    stand_in.wait_limit = std::chrono::milliseconds(500);
    const ReaderHooks hooks(stand_in);
    const auto damaged = ThrowsMessage<velkor::ValueError>(damaged_structure(file));
    if (c.sound) {
      velkor::MatFile opened(file);
      EXPECT_TRUE(torch::equal(opened.read_values("v"), torch::arange(6, torch::kFloat64).reshape({2, 3})));
    } else if (c.at_read) {
      velkor::MatFile opened(file);
      EXPECT_THAT([&] { opened.read_values("v"); }, damaged);
    } else {
      EXPECT_THAT([&] { velkor::MatFile opened(file); }, damaged);
    }
  }
}

// A reader is started ahead for the next file; one that has ended meanwhile
// is replaced, unseen.
TEST_F(MatFileTest, V73ReaderStartedAheadThatEndedIsReplaced) {
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  std::set<int> assigned;
  const ReaderHooks hooks(on_start([&](int pid) { assigned.insert(pid); }));
  const auto waiting = [&] { return waiting_readers(assigned); };
  // Opened one after the other, as a scene's two files are: one of them
  // leaves a reader waiting.
  velkor::MatFile first(path("v.mat"));
  std::optional<velkor::MatFile> second;
  if (waiting().empty()) second.emplace(path("v.mat"));
  const std::vector<int> spares = waiting();
  ASSERT_EQ(spares.size(), 1u);
  kill(spares[0], SIGKILL);
  ASSERT_TRUE(ended(spares[0]));
  velkor::MatFile third(path("v.mat"));
  EXPECT_TRUE(torch::equal(third.read_values("v"), torch::arange(6, torch::kFloat64).reshape({2, 3})));
  // The one that ended is reaped.
  EXPECT_EQ(zombie_children(), std::vector<int>{});
}

// A reader started ahead is an optimisation: under an open-file limit that
// leaves room for one reader only, a v7.3 file is read by that one; with no
// room even for it, the line names the limit, not memory.
TEST_F(MatFileTest, V73FileIsReadWhereAnOpenFileLimitLeavesNoRoomForTheReaderStartedAhead) {
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  const std::string file = path("v.mat");
  // Read once without the limit first: the sanitizers' first check of an
  // object's type opens descriptors. (The hooks set after end the reader it
  // started ahead.)
  velkor::MatFile(file).read_values("v");
  std::set<int> assigned;
  const ReaderHooks hooks(on_start([&](int pid) { assigned.insert(pid); }));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  // The limit raised one descriptor at a time from where nothing more can
  // be opened, until the file reads.
  std::string last_failure;
  std::optional<velkor::MatFile> opened;
  torch::Tensor values;
  for (int room = 0; room < 16 && !values.defined(); ++room) {
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(lowest_free + room);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
    std::exception_ptr failure;
    try {
      opened.emplace(file);
      values = opened->read_values("v");
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Looked at with the limit lifted: the sanitizers' checks open descriptors.
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        last_failure = error.what();
      }
    }
  }
  ASSERT_TRUE(values.defined()) << last_failure;
  EXPECT_TRUE(torch::equal(values, torch::arange(6, torch::kFloat64).reshape({2, 3})));
  // With room for the one reader only: none was started ahead.
  EXPECT_EQ(waiting_readers(assigned), std::vector<int>{});
  EXPECT_EQ(last_failure, "scene file '" + file + "' could not be read: its HDF5 reader '" +
                              velkor::detail::hdf5_reader_beside(std::filesystem::read_symlink("/proc/self/exe"), file) +
                              "' cannot be started: the open-file limit (ulimit -n) is reached");
}

// The reader is started only by its absolute path beside the program: never
// one found in the working directory or on PATH, not even where the
// program's own path cannot be read; a long path is kept whole.
TEST_F(MatFileTest, V73ReaderIsStartedOnlyFromBesideTheProgram) {
  using velkor::detail::hdf5_reader_beside;
  EXPECT_EQ(hdf5_reader_beside("/opt/velkor/bin/train", "s.mat"), "/opt/velkor/bin/velkor_hdf5_reader");
  std::string deep = "/";
  for (int i = 0; i < 600; ++i) deep += "directory/";
  EXPECT_EQ(hdf5_reader_beside(deep + "train", "s.mat"), deep + "velkor_hdf5_reader");
  for (const std::string executable : {"", "train", "bin/train"}) {
    SCOPED_TRACE(executable);
    EXPECT_THAT([&] { hdf5_reader_beside(executable, "s.mat"); },
                ThrowsMessage<velkor::FileNotFoundError>(
                    "scene file 's.mat' could not be read: its HDF5 reader, velkor_hdf5_reader beside this program, "
                    "cannot be found: this program's own path cannot be read from /proc/self/exe"));
  }

  // A reader planted in the working directory, named by a relative path, never runs.
  write_mat(path("v.mat"), {{"v", torch::arange(6, torch::kFloat64).reshape({2, 3})}}, MatVersion::V73);
  write_stand_in(path("velkor_hdf5_reader"), "", "touch '" + path("ran") + "'\n");
  const std::filesystem::path working_directory = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const std::string program : {"velkor_hdf5_reader", "./velkor_hdf5_reader"}) {
    SCOPED_TRACE(program);
    Hdf5ReaderHooks planted;
    planted.program = program;
    const ReaderHooks hooks(planted);
    EXPECT_THAT([&] { velkor::MatFile opened(path("v.mat")); },
                ThrowsMessage<velkor::FileNotFoundError>("scene file '" + path("v.mat") +
                                                         "' could not be read: its HDF5 reader '" + program +
                                                         "' is not an absolute path"));
  }
  std::filesystem::current_path(working_directory);
  EXPECT_FALSE(std::filesystem::exists(path("ran")));
}

// Each chunk is inflated by the reader's own inflating: into exactly the
// chunk's size, the stream ending where its stored bytes end, its checksum
// checked. A chunk that falls short is refused, never read past its end.
TEST_F(MatFileTest, V73ChunksInflateToExactlyTheirSize) {
  std::vector<double> values(15);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  const std::string chunk = doubles(values);  // HDF5's 3 x 5: 120 bytes
  const std::string stream = zlib_stream(chunk);
  std::string bad_checksum = stream;
  bad_checksum.back() ^= 0x5a;
  struct Case {
    std::string what;
    std::string stored;
    uint32_t filter_mask;
    std::string says;  // empty: read back
  };
  const std::vector<Case> cases = {
      {"the whole chunk", stream, 0, ""},
      {"a chunk stored as it is (deflate skipped)", chunk, 1, ""},
      {"a stream of less than the chunk", zlib_stream(chunk.substr(0, 100)), 0,
       "is corrupt: its compressed data holds less than its chunk's 120 bytes"},
      {"a stream of more than the chunk", zlib_stream(chunk + chunk), 0,
       "is corrupt: its compressed data holds more than its chunk's 120 bytes"},
      {"a stream cut short", stream.substr(0, stream.size() - 6), 0,
       "is corrupt: its compressed data ends before its stream does"},
      {"bytes after the stream", stream + "extra", 0, "is corrupt: 5 bytes follow the end of its compressed data"},
      {"a damaged checksum", bad_checksum, 0, "is corrupt: its compressed data fails its checksum"},
      {"a chunk stored short of its size", chunk.substr(0, 100), 1,
       "is corrupt: a chunk of it stores 100 bytes of the 120 its size calls for"},
  };
  const torch::Tensor expected = torch::tensor(values, torch::kFloat64).reshape({3, 5}).t();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("chunk.mat");
    std::remove(file.c_str());
    write_v73_with(file, [&](hid_t f) { H5Dclose(add_stored_chunks(f, "cube", {3, 5}, {3, 5}, {c.stored}, c.filter_mask)); });
    velkor::MatFile opened(file);
    if (c.says.empty()) {
      EXPECT_TRUE(torch::equal(opened.read_values("cube"), expected));
    } else {
      EXPECT_THAT([&] { opened.read_values("cube"); },
                  ThrowsMessage<velkor::ValueError>("Cannot read '" + file + "': variable 'cube' " + c.says));
      // The reader is still there for the next request.
      EXPECT_THAT([&] { opened.read_values("cube"); },
                  ThrowsMessage<velkor::ValueError>(HasSubstr("variable 'cube' " + c.says)));
    }
  }
}

// Chunks must be of a size the data justifies: not far larger than the
// dataset, not so small that the chunk index outgrows the data. Refused
// when the file is opened, before any chunk is looked up.
TEST_F(MatFileTest, V73ChunkLayoutsBeyondWhatTheDataNeedsAreRefusedWhenListed) {
  struct Case {
    std::string what;
    std::vector<hsize_t> dims, chunk;
    bool growable;  // HDF5 allows chunks beyond a dimension only where it may grow
    std::string says;
  };
  const std::vector<Case> cases = {
      {"one chunk far larger than its dataset", {10}, {1 << 22}, true,
       "is stored in chunks far larger than its data: 1 of 33554432 bytes for its 80 bytes"},
      {"chunks of one element", {100, 100}, {1, 1}, false, "is stored in 10000 chunks, too many for its 10000 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("chunks.mat");
    std::remove(file.c_str());
    write_v73_with(file, [&](hid_t f) {
      const std::vector<hsize_t> most(c.dims.size(), H5S_UNLIMITED);
      const hid_t space = H5Screate_simple(static_cast<int>(c.dims.size()), c.dims.data(),
                                           c.growable ? most.data() : nullptr);
      const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(create_list, static_cast<int>(c.chunk.size()), c.chunk.data());
      const hid_t dataset = H5Dcreate2(f, "cube", H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
      add_string_attribute(dataset, "MATLAB_class", "double");
      H5Dclose(dataset);
      H5Pclose(create_list);
      H5Sclose(space);
    });
    EXPECT_THAT([&] { velkor::MatFile opened(file); },
                ThrowsMessage<velkor::ValueError>("Cannot read '" + file + "': variable 'cube' " + c.says));
  }
}

// What other writers store (h5py among them) reads to its values: data in
// the other byte order, compact data, chunks that overhang the dataset's
// edges, shuffled, deflated and checksummed, complex numbers in chunks.
TEST_F(MatFileTest, V73StoredLayoutsReadToTheirValues) {
  const auto range = [](int64_t n, double scale, double offset) {
    std::vector<double> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = scale * static_cast<double>(i) + offset;
    return v;
  };
  // MATLAB's view of values stored in HDF5's dims.
  const auto matlab = [](const std::vector<double>& v, int64_t rows, int64_t columns) {
    return torch::tensor(v, torch::kFloat64).reshape({rows, columns}).t();
  };
  const auto chunked = [](const std::vector<hsize_t>& chunk, bool shuffle, bool deflate, bool checksum) {
    const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create_list, static_cast<int>(chunk.size()), chunk.data());
    if (shuffle) H5Pset_shuffle(create_list);
    if (deflate) H5Pset_deflate(create_list, 4);
    if (checksum) H5Pset_fletcher32(create_list);
    return create_list;
  };
  struct Case {
    std::string what;
    std::function<void(hid_t)> add;
    Listed listed;
  };
  const std::vector<double> edges = range(35, 3.0, -50.0);
  const std::vector<Case> cases = {
      {"big-endian integers",
       [&](hid_t f) { H5Dclose(add_dataset(f, "v", {3, 2}, range(6, -7.0, 1.0), "int32", H5T_STD_I32BE)); },
       {"int32", {2, 3}, false, matlab(range(6, -7.0, 1.0), 3, 2).to(torch::kInt32)}},
      {"compact data",
       [&](hid_t f) {
         const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_layout(create_list, H5D_COMPACT);
         H5Dclose(add_dataset(f, "v", {3, 2}, range(6, 1000.0, 7.0), "uint16", H5T_STD_U16LE, create_list));
         H5Pclose(create_list);
       },
       {"uint16", {2, 3}, false, matlab(range(6, 1000.0, 7.0), 3, 2).to(torch::kInt32)}},
      {"chunks over the edges, shuffled, deflated and checksummed, big-endian",
       [&](hid_t f) {
         const hid_t create_list = chunked({4, 4}, true, true, true);
         H5Dclose(add_dataset(f, "v", {5, 7}, edges, "int16", H5T_STD_I16BE, create_list));
         H5Pclose(create_list);
       },
       {"int16", {7, 5}, false, matlab(edges, 5, 7).to(torch::kInt16)}},
      {"chunks checksummed only",
       [&](hid_t f) {
         const hid_t create_list = chunked({2, 3}, false, false, true);
         H5Dclose(add_dataset(f, "v", {5, 7}, edges, "double", H5T_IEEE_F64LE, create_list));
         H5Pclose(create_list);
       },
       {"double", {7, 5}, false, matlab(edges, 5, 7)}},
      {"a chunk larger than a dataset that may grow",
       [&](hid_t f) {
         const hsize_t dims[1] = {10}, most[1] = {H5S_UNLIMITED}, chunk[1] = {16};
         const hid_t space = H5Screate_simple(1, dims, most);
         const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(create_list, 1, chunk);
         H5Pset_deflate(create_list, 4);
         const hid_t dataset = H5Dcreate2(f, "v", H5T_STD_U8LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
         const std::vector<double> v = range(10, 20.0, 5.0);
         H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
         add_string_attribute(dataset, "MATLAB_class", "uint8");
         H5Dclose(dataset);
         H5Pclose(create_list);
         H5Sclose(space);
       },
       {"uint8", {10}, false, torch::tensor(range(10, 20.0, 5.0), torch::kFloat64).to(torch::kUInt8)}},
      {"complex numbers in deflated chunks",
       [&](hid_t f) {
         const hid_t complex_type = H5Tcreate(H5T_COMPOUND, 16);
         H5Tinsert(complex_type, "real", 0, H5T_IEEE_F64LE);
         H5Tinsert(complex_type, "imag", 8, H5T_IEEE_F64LE);
         const hsize_t dims[2] = {3, 2};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t create_list = chunked({2, 2}, false, true, false);
         const hid_t dataset = H5Dcreate2(f, "v", complex_type, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
         const std::vector<double> pairs = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6};
         H5Dwrite(dataset, complex_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pairs.data());
         add_string_attribute(dataset, "MATLAB_class", "double");
         H5Dclose(dataset);
         H5Pclose(create_list);
         H5Sclose(space);
         H5Tclose(complex_type);
       },
       {"double", {2, 3}, true, matlab({1, 2, 3, 4, 5, 6}, 3, 2)}},
      {"complex numbers as h5py stores them",
       [&](hid_t f) {
         const hid_t complex_type = H5Tcreate(H5T_COMPOUND, 8);
         H5Tinsert(complex_type, "r", 0, H5T_IEEE_F32LE);
         H5Tinsert(complex_type, "i", 4, H5T_IEEE_F32LE);
         const hsize_t dims[2] = {3, 2};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t dataset = H5Dcreate2(f, "v", complex_type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         const std::vector<float> pairs = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6};
         H5Dwrite(dataset, complex_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, pairs.data());
         add_string_attribute(dataset, "MATLAB_class", "single");
         H5Dclose(dataset);
         H5Sclose(space);
         H5Tclose(complex_type);
       },
       {"single", {2, 3}, true, matlab({1, 2, 3, 4, 5, 6}, 3, 2).to(torch::kFloat32)}},
      {"chunks one element deep, too large to gather",
       [&](hid_t f) {
         const hid_t create_list = chunked({17000, 1}, false, false, false);
         H5Dclose(add_dataset(f, "v", {17000, 3}, range(51000, 0.5, -7.0), "double", H5T_IEEE_F64LE, create_list));
         H5Pclose(create_list);
       },
       {"double", {3, 17000}, false, matlab(range(51000, 0.5, -7.0), 17000, 3)}},
      {"small chunks a writer was told to use",
       [&](hid_t f) {
         const hid_t create_list = chunked({1, 2}, false, true, false);
         H5Dclose(add_dataset(f, "v", {5, 7}, edges, "double", H5T_IEEE_F64LE, create_list));
         H5Pclose(create_list);
       },
       {"double", {7, 5}, false, matlab(edges, 5, 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path("v.mat").c_str());
    write_v73_with(path("v.mat"), c.add);
    const velkor::MatContents contents = velkor::read_mat(path("v.mat"));
    ASSERT_EQ(contents.size(), 1u);
    expect_listed(contents[0], c.listed);
  }

  // The chunk indexes of HDF5's newer format: one chunk, a fixed array, an
  // array that may grow, a B-tree of two dimensions that may grow.
  std::remove(path("new.mat").c_str());
  write_v73_keeping_creation_order(path("new.mat"), [&](hid_t f) {
    const auto add = [&](const char* name, const std::vector<hsize_t>& chunk, const std::vector<hsize_t>& most) {
      const hsize_t dims[2] = {5, 7};
      const hid_t space = H5Screate_simple(2, dims, most.empty() ? nullptr : most.data());
      const hid_t create_list = chunked(chunk, false, true, false);
      const hid_t dataset = H5Dcreate2(f, name, H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
      H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, edges.data());
      add_string_attribute(dataset, "MATLAB_class", "double");
      H5Dclose(dataset);
      H5Pclose(create_list);
      H5Sclose(space);
    };
    add("one", {5, 7}, {});
    add("fixed", {2, 3}, {});
    add("growing", {2, 3}, {H5S_UNLIMITED, 7});
    add("tree", {2, 3}, {H5S_UNLIMITED, H5S_UNLIMITED});
  });
  const velkor::MatContents contents = velkor::read_mat(path("new.mat"));
  ASSERT_EQ(contents.size(), 4u);
  for (const velkor::MatEntry& entry : contents) expect_listed(entry, {"double", {7, 5}, false, matlab(edges, 5, 7)});
  // HDF5 1.10 looks up the chunks of an array growing along its last
  // dimension in the wrong places: refused, never read from there.
  std::remove(path("new.mat").c_str());
  write_v73_keeping_creation_order(path("new.mat"), [&](hid_t f) {
    const hsize_t dims[2] = {5, 7}, most[2] = {5, H5S_UNLIMITED};
    const hid_t space = H5Screate_simple(2, dims, most);
    const hid_t create_list = chunked({2, 3}, false, true, false);
    const hid_t dataset = H5Dcreate2(f, "v", H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
    H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, edges.data());
    add_string_attribute(dataset, "MATLAB_class", "double");
    H5Dclose(dataset);
    H5Pclose(create_list);
    H5Sclose(space);
  });
  if (!H5_VERSION_GE(1, 14, 4)) {
    EXPECT_THAT([&] { velkor::read_mat(path("new.mat")); },
                ThrowsMessage<velkor::ValueError>(HasSubstr("variable 'v' has a chunk index this reader cannot look up")));
  }

  // A checksummed chunk whose bytes changed is refused.
  std::remove(path("v.mat").c_str());
  haddr_t address = 0;
  write_v73_with(path("v.mat"), [&](hid_t f) {
    const hid_t create_list = chunked({5, 7}, false, false, true);
    const hid_t dataset = add_dataset(f, "v", {5, 7}, edges, "double", H5T_IEEE_F64LE, create_list);
    H5Dflush(dataset);
    const hsize_t origin[2] = {0, 0};
    unsigned mask = 0;
    hsize_t size = 0;
    H5Dget_chunk_info_by_coord(dataset, origin, &mask, &address, &size);
    H5Dclose(dataset);
    H5Pclose(create_list);
  });
  const std::string stored = velkor::testing::read_file(path("v.mat"));
  set_byte(path("v.mat"), stored.find("\x89HDF\r\n\x1a\n") + address + 17, '\x42');
  velkor::MatFile opened(path("v.mat"));
  EXPECT_THAT([&] { opened.read_values("v"); },
              ThrowsMessage<velkor::ValueError>(HasSubstr("variable 'v' is corrupt: a chunk of it fails its checksum")));
}

namespace {

// The values HDF5 itself reads from variable `name` of `file`, as doubles
// in MATLAB's view.
torch::Tensor hdf5_values(const std::string& file, const std::string& name) {
  const hid_t handle = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dataset = H5Dopen2(handle, name.c_str(), H5P_DEFAULT);
  const hid_t space = H5Dget_space(dataset);
  std::vector<hsize_t> dims(static_cast<size_t>(H5Sget_simple_extent_ndims(space)));
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  torch::Tensor values = torch::empty(std::vector<int64_t>(dims.begin(), dims.end()), torch::kFloat64);
  const herr_t status = H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data_ptr());
  H5Sclose(space);
  H5Dclose(dataset);
  H5Fclose(handle);
  EXPECT_GE(status, 0);
  std::vector<int64_t> reversed;
  for (int64_t axis = values.dim() - 1; axis >= 0; --axis) reversed.push_back(axis);
  return values.permute(reversed);
}

// How HDF5 stores the chunk of variable `name` of `file` that starts at
// `origin` (HDF5's order).
struct StoredChunk {
  unsigned filter_mask = 0;
  hsize_t size = 0;
};
StoredChunk stored_chunk(const std::string& file, const std::string& name, const std::vector<hsize_t>& origin) {
  const hid_t handle = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  const hid_t dataset = H5Dopen2(handle, name.c_str(), H5P_DEFAULT);
  StoredChunk chunk;
  haddr_t address = HADDR_UNDEF;
  EXPECT_GE(H5Dget_chunk_info_by_coord(dataset, origin.data(), &chunk.filter_mask, &address, &chunk.size), 0);
  H5Dclose(dataset);
  H5Fclose(handle);
  return chunk;
}

}  // namespace

// HDF5 may leave the chunks over a dataset's edges unfiltered, which the
// dataset's layout says and its chunk index does not: those are read as
// stored and the others through their filters, to the values HDF5 itself
// reads, whatever the filters, in a cube as MATLAB chunks it and in a label map.
TEST_F(MatFileTest, V73UnfilteredEdgeChunksReadToHdf5sValues) {
  struct Pipeline {
    std::string what;
    bool shuffle, deflate, fletcher32;
  };
  const std::vector<Pipeline> pipelines = {
      {"shuffled", true, false, false},
      {"deflated", false, true, false},
      {"checksummed", false, false, true},
      {"shuffled and deflated", true, true, false},
      {"deflated and checksummed", false, true, true},
      {"shuffled, deflated and checksummed", true, true, true},
  };
  struct Variable {
    MatVariable variable;
    std::vector<uint64_t> chunk;  // HDF5's order
    std::vector<hsize_t> last;    // where the last chunk, over every edge, starts
    hsize_t chunk_bytes;
  };
  // HDF5's 13 bands x 7 columns x 5 rows in chunks of one row, and 11 x 9.
  const std::vector<Variable> variables = {
      {{"cube", velkor::testing::index_encoded_cube(5, 7, 13) - 30000, MatClass::Int16}, {8, 4, 1}, {8, 4, 4}, 64},
      {{"gt", torch::arange(99).reshape({9, 11}) * 7 % 23, MatClass::UInt8}, {4, 4}, {8, 8}, 16},
  };
  for (const Variable& v : variables) {
    for (const Pipeline& p : pipelines) {
      SCOPED_TRACE(v.variable.name + ", " + p.what);
      const std::string file = path("edges.mat");
      write_mat(file, {}, MatVersion::V73);
      velkor::testing::add_v73_chunked(file, v.variable, {v.chunk, p.shuffle, p.deflate, p.fletcher32, true});
      // The file is what the case is about: the edge chunk stored as it is.
      const StoredChunk edge = stored_chunk(file, v.variable.name, v.last);
      EXPECT_EQ(edge.filter_mask, 0u);
      EXPECT_EQ(edge.size, v.chunk_bytes);
      const torch::Tensor expected = hdf5_values(file, v.variable.name);
      const velkor::MatContents contents = velkor::read_mat(file);
      ASSERT_EQ(contents.size(), 1u);
      const torch::Tensor& read = contents[0].values;
      EXPECT_TRUE(torch::equal(read, expected.to(read.scalar_type()))) << read;
    }
  }

  // An edge chunk the layout leaves unfiltered must be stored so: the
  // chunk's bytes exactly, its mask saying that no filter, or every one, was
  // applied. Written directly over the label map's last chunk.
  const std::string raw(16, '\x05');
  struct Case {
    std::string what;
    std::string stored;
    uint32_t filter_mask;
    std::string says;  // empty: read as HDF5 reads it
  };
  const std::vector<Case> cases = {
      {"stored with every filter skipped", raw, 3, ""},
      {"stored short of the chunk", raw.substr(0, 15), 0,
       "is corrupt: a chunk of it stores 15 bytes of the 16 its size calls for"},
      {"stored with a checksum", raw + "sum!", 0,
       "is corrupt: a chunk of it stores 20 bytes of the 16 its size calls for"},
      {"its mask saying it was checksummed", raw, 1, "has a damaged chunk index"},
  };
  const Variable& labels = variables[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = path("edges.mat");
    write_mat(file, {}, MatVersion::V73);
    velkor::testing::add_v73_chunked(file, labels.variable, {labels.chunk, false, true, true, true});
    const hid_t handle = H5Fopen(file.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hid_t dataset = H5Dopen2(handle, "gt", H5P_DEFAULT);
    // Written once at another size first: HDF5 keeps the mask of a chunk
    // rewritten at its size.
    for (const std::string& stored : {c.stored + "?", c.stored}) {
      EXPECT_GE(H5Dwrite_chunk(dataset, H5P_DEFAULT, c.filter_mask, labels.last.data(), stored.size(), stored.data()),
                0);
    }
    H5Dclose(dataset);
    H5Fclose(handle);
    EXPECT_EQ(stored_chunk(file, "gt", labels.last).filter_mask, c.filter_mask);
    if (c.says.empty()) {
      const torch::Tensor expected = hdf5_values(file, "gt");
      EXPECT_EQ(expected[8][8].item<double>(), 5.0);
      const velkor::MatContents contents = velkor::read_mat(file);
      EXPECT_TRUE(torch::equal(contents.at(0).values, expected.to(torch::kUInt8)));
    } else {
      EXPECT_THAT([&] { velkor::read_mat(file); },
                  ThrowsMessage<velkor::ValueError>("Cannot read '" + file + "': variable 'gt' " + c.says));
    }
  }

  // Chunk layout flags beyond those HDF5 knows (the options are those flags)
  // are refused in one line: HDF5 does not read such a layout.
  const std::string file = path("edges.mat");
  write_mat(file, {}, MatVersion::V73);
  velkor::testing::add_v73_chunked(file, labels.variable, {labels.chunk, false, true, false, true});
  // The layout message: version 4, chunked, its flags, rank 3 (two and the element's).
  const std::string stored = velkor::testing::read_file(file);
  const size_t layout = stored.find(std::string("\x04\x02\x01\x03", 4));
  ASSERT_NE(layout, std::string::npos);
  ASSERT_EQ(stored.find(std::string("\x04\x02\x01\x03", 4), layout + 1), std::string::npos);
  set_byte(file, layout + 2, '\x05');
  EXPECT_THAT([&] { velkor::read_mat(file); },
              ThrowsMessage<velkor::ValueError>("Cannot read '" + file +
                                                "': variable 'gt' is corrupt: its header is damaged"));
}

// A chunk is looked up through the chunk index by its place, never by a
// walk over the index from its start (HDF5 1.10's way of telling where a
// chunk is, in time the square of the chunks' count): label maps of tens of
// thousands of chunks read within the reader's CPU time of a few seconds
// (HDF5's walks over these indexes take 8 and 50 seconds).
TEST_F(MatFileTest, V73ManyChunksAreLookedUpOneByOne) {
  const torch::Tensor rows = torch::arange(2048).view({2048, 1}), columns = torch::arange(2048).view({1, 2048});
  struct Case {
    std::string what;
    bool latest_format;
    uint64_t chunk;
  };
  const std::vector<Case> cases = {
      {"HDF5's newer format: 16,384 chunks in an array", true, 16},
      {"MATLAB's format: 65,536 chunks in a B-tree", false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each chunk its own labels, its first row apart.
    const int64_t size = static_cast<int64_t>(c.chunk);
    const torch::Tensor labels =
        (rows / size * 7 + columns / size * 3 + rows.remainder(size).eq(0).to(torch::kLong)) % 17;
    const std::string file = path("labels.mat");
    write_mat(file, {}, MatVersion::V73);
    velkor::testing::add_v73_chunked(file, {"gt", labels, MatClass::UInt8}, {{c.chunk, c.chunk}, false, true},
                                     c.latest_format);
    const velkor::MatContents contents = velkor::read_mat(file);
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_TRUE(torch::equal(contents[0].values, labels.to(torch::kUInt8)));
  }
}

// A chunk the index cannot place is refused in the file's words: one never
// written (while another lies outside the array, so that the count of
// chunks agrees), one the index places beyond the end of the file.
TEST_F(MatFileTest, V73ChunksTheIndexCannotPlaceAreRefusedInTheFilesWords) {
  const std::string stream = zlib_stream(doubles({1, 2, 3, 4, 5, 6}));  // a chunk of HDF5's 2 x 3
  const auto write = [&](const std::vector<std::vector<hsize_t>>& origins) {
    std::remove(path("v.mat").c_str());
    write_v73_with(path("v.mat"), [&](hid_t f) {
      const hsize_t dims[2] = {4, 6}, chunk[2] = {2, 3};
      const hid_t space = H5Screate_simple(2, dims, nullptr);
      const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(create_list, 2, chunk);
      H5Pset_deflate(create_list, 6);
      const hid_t dataset = H5Dcreate2(f, "v", H5T_IEEE_F64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
      for (const std::vector<hsize_t>& origin : origins) {
        EXPECT_GE(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, origin.data(), stream.size(), stream.data()), 0);
      }
      add_string_attribute(dataset, "MATLAB_class", "double");
      H5Dclose(dataset);
      H5Pclose(create_list);
      H5Sclose(space);
    });
  };
  const std::string refused = "Cannot read '" + path("v.mat") + "': variable 'v' ";
  write({{0, 0}, {0, 3}, {2, 0}, {4, 0}});
  EXPECT_THAT([&] { velkor::read_mat(path("v.mat")); },
              ThrowsMessage<velkor::ValueError>(refused + "is missing data: a chunk of it was never written"));

  // The last chunk's address in MATLAB's chunk index (a version-1 B-tree
  // node: its header, then keys of 8 + 8 x 3 bytes between the addresses)
  // set past the end of the file.
  write({{0, 0}, {0, 3}, {2, 0}, {2, 3}});
  const std::string good = velkor::testing::read_file(path("v.mat"));
  const size_t node = good.find("TREE\x01");
  ASSERT_NE(node, std::string::npos);
  const size_t last_address = node + 24 + 3 * (32 + 8) + 32;
  for (int i = 0; i < 8; ++i) set_byte(path("v.mat"), last_address + static_cast<size_t>(i), i == 3 ? '\x01' : '\0');
  const StoredChunk moved = stored_chunk(path("v.mat"), "v", {2, 3});
  ASSERT_EQ(moved.size, stream.size());
  EXPECT_THAT([&] { velkor::read_mat(path("v.mat")); },
              ThrowsMessage<velkor::ValueError>(refused + "is cut short: the file ends inside its data"));
}

// MATLAB_class decides the class, whatever type the values are stored as: a
// value the class cannot hold is refused, naming it and where it is, never
// clamped or wrapped.
TEST_F(MatFileTest, V73ValuesTheirClassCannotHoldAreRefused) {
  const double nan = std::nan("");
  struct Case {
    std::string matlab_class;
    hid_t type;
    double value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"uint8", H5T_STD_I8LE, -1, "-1"},       {"uint8", H5T_STD_I16LE, 300, "300"},
      {"int16", H5T_IEEE_F64LE, 2.9, "2.9"},  {"int16", H5T_STD_I32LE, 70000, "70000"},
      {"int32", H5T_IEEE_F64LE, nan, "nan"},  {"uint32", H5T_STD_I64LE, -5, "-5"},
      {"int8", H5T_STD_U8LE, 200, "200"},     {"single", H5T_IEEE_F64LE, 1e39, "1e+39"},
      {"uint16", H5T_IEEE_F32BE, 70000, "70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matlab_class + " " + c.shown);
    for (bool chunks : {false, true}) {
      SCOPED_TRACE(chunks ? "chunked" : "contiguous");
      const std::string file = path("values.mat");
      std::remove(file.c_str());
      // HDF5's 5 x 7 (MATLAB's 7 x 5), the value at HDF5's (4, 6): in the last chunk, over the edges.
      std::vector<double> values(35, 1.0);
      values[34] = c.value;
      write_v73_with(file, [&](hid_t f) {
        const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
        const hsize_t chunk[2] = {4, 4};
        if (chunks) H5Pset_chunk(create_list, 2, chunk);
        if (chunks) H5Pset_deflate(create_list, 4);
        H5Dclose(add_dataset(f, "v", {5, 7}, values, c.matlab_class, c.type, create_list));
        H5Pclose(create_list);
      });
      EXPECT_THAT([&] { velkor::read_mat(file); },
                  ThrowsMessage<velkor::ValueError>("Cannot read '" + file + "': variable 'v' is corrupt: it is of class " +
                                                    c.matlab_class + " but stores the value " + c.shown +
                                                    " at (7, 5), which that class cannot hold"));
    }
  }

  // Of two values refused, in chunks of their own, the first is named: in
  // chunks of one element, and in chunks one element deep (their rows run
  // along HDF5's first dimension).
  for (const std::vector<hsize_t>& chunk : std::vector<std::vector<hsize_t>>{{1, 1}, {4, 1}}) {
    SCOPED_TRACE(chunk[0]);
    const std::string file = path("values.mat");
    std::remove(file.c_str());
    std::vector<double> values(35, 1.0);
    values[3] = -3;
    values[30] = -30;
    write_v73_with(file, [&](hid_t f) {
      const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
      H5Pset_chunk(create_list, 2, chunk.data());
      H5Dclose(add_dataset(f, "v", {5, 7}, values, "uint8", H5T_IEEE_F64LE, create_list));
      H5Pclose(create_list);
    });
    EXPECT_THAT([&] { velkor::read_mat(file); },
                ThrowsMessage<velkor::ValueError>(HasSubstr("stores the value -3 at (4, 1), which that class")));
  }
}

// Every dataset the reader reads, inside cells too, passes the storage
// check: data kept in another file (a FIFO would block for ever) is refused.
TEST_F(MatFileTest, V73NestedDatasetsKeepingTheirDataElsewhereAreRefused) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const auto external = [&](const char* target) {
    const hid_t create_list = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_external(create_list, target, 0, 16);
    return create_list;
  };
  struct Case {
    std::string what;
    std::function<void(hid_t)> add;
  };
  const std::vector<Case> cases = {
      {"an empty array in a cell whose dimensions are in a FIFO",
       [&](hid_t f) {
         // Where MATLAB keeps the elements of cells.
         const hid_t refs = H5Gcreate2(f, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         const hid_t create_list = external(path("fifo").c_str());
         const hsize_t dims[1] = {2};
         const hid_t space = H5Screate_simple(1, dims, nullptr);
         const hid_t element = H5Dcreate2(refs, "a", H5T_STD_U64LE, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
         add_string_attribute(element, "MATLAB_class", "double");
         add_int_attribute(element, "MATLAB_empty", 1);
         hobj_ref_t reference;
         H5Rcreate(&reference, f, "/#refs#/a", H5R_OBJECT, -1);
         H5Dclose(element);
         H5Sclose(space);
         H5Pclose(create_list);
         H5Gclose(refs);
         H5Dclose(add_cell(f, "box", {reference}));
       }},
      {"a cell in a cell whose references are in another file",
       [&](hid_t f) {
         const hid_t refs = H5Gcreate2(f, "#refs#", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Dclose(add_dataset(refs, "a", {1, 1}, {1}, "double"));
         const hid_t create_list = external(path("elsewhere.bin").c_str());
         const hsize_t dims[2] = {2, 1};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t inner = H5Dcreate2(refs, "b", H5T_STD_REF_OBJ, space, H5P_DEFAULT, create_list, H5P_DEFAULT);
         add_string_attribute(inner, "MATLAB_class", "cell");
         H5Dclose(inner);
         H5Sclose(space);
         H5Pclose(create_list);
         H5Gclose(refs);
         hobj_ref_t reference;
         H5Rcreate(&reference, f, "/#refs#/b", H5R_OBJECT, -1);
         H5Dclose(add_cell(f, "box", {reference}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path("nested.mat").c_str());
    write_v73_with(path("nested.mat"), c.add);
    EXPECT_THAT([&] { velkor::read_mat(path("nested.mat")); },
                ThrowsMessage<velkor::ValueError>(HasSubstr("variable 'box' keeps its data in another file")));
  }
}

// Listing a cell of thousands of elements looks at each element once, with
// no lookup of its name: within the reader's CPU time of a few seconds (a
// name lookup per element took over a minute).
TEST_F(MatFileTest, V73CellOfThousandsOfElementsIsListedInOneWalk) {
  std::remove(path("cells.mat").c_str());
  mat_t* mat = Mat_CreateVer(path("cells.mat").c_str(), nullptr, MAT_FT_MAT73);
  ASSERT_NE(mat, nullptr);
  constexpr size_t kElements = 8000;
  size_t one[2] = {1, 1}, row[2] = {1, kElements};
  std::vector<matvar_t*> cells;
  for (size_t i = 0; i < kElements; ++i) {
    double value = static_cast<double>(i);
    cells.push_back(Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, one, &value, 0));
  }
  matvar_t* cell = Mat_VarCreate("names", MAT_C_CELL, MAT_T_CELL, 2, row, cells.data(), 0);
  EXPECT_EQ(Mat_VarWrite(mat, cell, MAT_COMPRESSION_NONE), 0);
  Mat_VarFree(cell);
  Mat_Close(mat);
  const velkor::MatContents contents = velkor::read_mat(path("cells.mat"));
  ASSERT_EQ(contents.size(), 1u);
  expect_listed(contents[0], {"cell", {1, static_cast<int64_t>(kElements)}});
}
