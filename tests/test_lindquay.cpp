/*
 * Loads small MATLAB scenes written by the tests and compares the cube, label map, splits and
 * error messages with values worked out in the test itself. Most tests follow one path: write a
 * data file and a ground-truth file into the fixture's temporary directory, construct the dataset
 * from both paths, then inspect its public tensors or the text of the exception. Refused inputs
 * are built byte by byte, so that sizes, types or checksums can contradict each other. Shuffling
 * depends on a process-wide random generator, so some tests compare against a separately seeded
 * one. The last two tests check a network's input-size rule against real training steps and load a
 * real scene, skipping it when its files are absent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <matio.h>
#include <sys/stat.h>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/datasets/lindquay.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/numpy_random.h"

using velkor::Lindquay;
using velkor::LindquayOptions;
using velkor::testing::MatClass;
using velkor::testing::MatVariable;
using velkor::testing::MatVersion;
using velkor::testing::v5_array_element;
using velkor::testing::v5_compressed;
using velkor::testing::version_name;
using velkor::testing::write_mat;

namespace {

// Loops over this list reuse the same file names, so each pass overwrites the files of the one
// before. V7.3 files are HDF5 containers and the other two use the older binary layout, so a pass
// over the list covers separate reading paths.
const std::vector<MatVersion> kAllVersions = {MatVersion::V5, MatVersion::V5Compressed, MatVersion::V73};

// GoogleTest builds a new fixture object for each test, so the directory is created afresh each
// time and file names cannot clash between tests. TearDown removes it with everything inside, also
// after a failed assertion.
class LindquayTest : public ::testing::Test {
 protected:
  std::string dir_ = velkor::testing::make_temp_dir("velkor_lindquay");
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return (std::filesystem::path(dir_) / name).string(); }
};

// Runs `body`, expects an exception of type E and returns its message.
template <typename E, typename F>
std::string error_message(F body) {
  // Only E and types derived from it are caught. An exception of another type leaves this helper
  // and fails the test in GoogleTest, so the call checks the error's type as well as returning its
  // text.
  try {
    body();
  } catch (const E& error) {
    return error.what();
  }
  // This failure is non-fatal and the function still returns, so the caller goes on to match its
  // expected text against an empty string and usually reports a second failure.
  ADD_FAILURE() << "expected exception not thrown";
  return "";
}

// A label map of one row per class: class k (1-based) fills the first counts[k-1] pixels of row k-1.
torch::Tensor label_rows(const std::vector<int64_t>& counts) {
  // The width is that of the largest class and at least 1; the rest of each shorter row stays 0,
  // meaning unlabelled. Counts {1, 2, 3, 10, 15} give a 5 x 15 map with 31 labelled pixels.
  int64_t width = 1;
  for (int64_t n : counts) width = std::max(width, n);
  torch::Tensor labels = torch::zeros({static_cast<int64_t>(counts.size()), width}, torch::kInt64);
  for (size_t k = 0; k < counts.size(); ++k) labels[k].slice(0, 0, counts[k]).fill_(static_cast<int64_t>(k) + 1);
  return labels;
}

std::vector<int64_t> class_counts(const Lindquay& dataset, const torch::Tensor& coords) {
  // num_classes counts label 0 too, so there is one slot fewer than that, and class k is counted
  // at index k - 1. The coordinates must point at labelled pixels: a label of 0 would index before
  // the start of the vector.
  std::vector<int64_t> counts(dataset.num_classes - 1, 0);
  for (int64_t i = 0; i < coords.size(0); ++i) {
    ++counts[dataset.labels[coords[i][0].item<int64_t>()][coords[i][1].item<int64_t>()].item<int64_t>() - 1];
  }
  return counts;
}

}  // namespace

// ---------------------------------------------------------------- reading

TEST_F(LindquayTest, CubeElementHWCLandsAtDataCHW) {
  // The three extents differ, so a reader that swaps two axes produces another shape or puts
  // values in other places. MATLAB stores arrays column by column while torch is row-major, which
  // makes this an easy mistake.
  const torch::Tensor cube = velkor::testing::index_encoded_cube(4, 5, 3);
  for (MatVersion version : kAllVersions) {
    SCOPED_TRACE(version_name(version));
    velkor::testing::write_cube(path("cube.mat"), "cube", cube, version);
    velkor::testing::write_label_map(path("gt.mat"), "gt", torch::ones({4, 5}), version);

    const velkor::MatContents contents = velkor::read_mat(path("cube.mat"));
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].shape, (std::vector<int64_t>{4, 5, 3}));
    EXPECT_TRUE(torch::equal(contents[0].values, cube));

    Lindquay dataset(path("cube.mat"), path("gt.mat"));
    ASSERT_EQ(dataset.data.sizes(), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(dataset.num_bands, 3);
    // z-score is monotonic, so the order of values must follow the encoding.
    const double mean = cube.mean().item<double>();
    // Passing false selects the population deviation, dividing by N rather than N - 1. The
    // expectation is computed in height, width, band order and then permuted to bands first, as
    // the dataset stores it.
    const double std = cube.std(false).item<double>();
    const torch::Tensor expected = ((cube - mean) / (std + 1e-8)).permute({2, 0, 1}).to(torch::kFloat32);
    EXPECT_TRUE(torch::allclose(dataset.data, expected, 1e-5, 1e-6));
  }
}

TEST_F(LindquayTest, UnreadableFilesAreTypedErrorsNamingTheFile) {
  const std::string missing = path("missing.mat");
  EXPECT_THAT(error_message<velkor::FileNotFoundError>([&] { velkor::read_mat(missing); }),
              ::testing::HasSubstr(missing));

  std::ofstream(path("text.mat")) << "this is not a MATLAB file\n";
  std::ofstream(path("empty.mat")).close();
  for (const std::string& name : {std::string("text.mat"), std::string("empty.mat")}) {
    const std::string message = error_message<velkor::ValueError>([&] { velkor::read_mat(path(name)); });
    EXPECT_THAT(message, ::testing::HasSubstr(path(name)));
    // The message must fit on one line, because the programs show just the first line of an error.
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  // A directory is reported as a file not found, while the pipe below, which does exist, gives a
  // ValueError.
  EXPECT_THROW(velkor::read_mat(dir_), velkor::FileNotFoundError);
  // A pipe is no file to read: opening it would wait for a writer.
  ASSERT_EQ(mkfifo(path("pipe.mat").c_str(), 0600), 0);
  EXPECT_THAT(error_message<velkor::ValueError>([&] { velkor::read_mat(path("pipe.mat")); }),
              ::testing::HasSubstr("'" + path("pipe.mat") + "' is not a regular file"));

  // Truncated files: matio only logs the damage, the reader must not return
  // a partial or zero-filled array.
  for (MatVersion version : kAllVersions) {
    SCOPED_TRACE(version_name(version));
    velkor::testing::write_cube(path("whole.mat"), "cube", torch::rand({10, 10, 10}), version);
    std::ifstream whole(path("whole.mat"), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the statement would
    // declare a function named bytes instead of reading the file.
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    // The output stream is a temporary, so it is flushed and closed at the end of this statement,
    // before read_mat opens the cut file.
    std::ofstream(path("cut.mat"), std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    EXPECT_THAT(error_message<velkor::ValueError>([&] { velkor::read_mat(path("cut.mat")); }),
                ::testing::HasSubstr(path("cut.mat")));
  }

  // Through the dataset: the data file is read first, then the ground truth.
  velkor::testing::write_label_map(path("gt.mat"), "gt", torch::ones({2, 2}));
  EXPECT_THAT(error_message<velkor::ValueError>([&] { Lindquay(path("text.mat"), path("gt.mat")); }),
              ::testing::HasSubstr("text.mat"));
  // The file passed as data holds just a 2-D variable, so key detection would fail too. Getting
  // the missing-file error shows that the second file is opened before any detection takes place.
  EXPECT_THAT(error_message<velkor::FileNotFoundError>([&] { Lindquay(path("gt.mat"), missing); }),
              ::testing::HasSubstr(missing));
}

TEST_F(LindquayTest, NonNumericVariablesCountByShapeButCannotBeUsed) {
  // Written with matio directly: the fixture writes numeric arrays only.
  mat_t* mat = Mat_CreateVer(path("mixed.mat").c_str(), nullptr, MAT_FT_MAT5);
  ASSERT_NE(mat, nullptr);
  // Takes ownership of the variable and frees it after writing. The arrays passed with
  // MAT_F_DONT_COPY_DATA stay owned by the test and must live until this call returns. A fatal
  // assertion here leaves the lambda only, not the test.
  auto write = [&](matvar_t* var) {
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(var);
  };
  // The values are laid out column by column, so the map is {1, 0} over {2, 1}. Its largest label,
  // 2, gives the three classes expected at the end, label 0 included.
  std::vector<double> gt = {1, 2, 0, 1};
  size_t gt_dims[2] = {2, 2};
  write(Mat_VarCreate("gt", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, gt_dims, gt.data(), MAT_F_DONT_COPY_DATA));
  char note[] = "hello";
  size_t note_dims[2] = {1, 5};
  write(Mat_VarCreate("note", MAT_C_CHAR, MAT_T_UINT8, 2, note_dims, note, MAT_F_DONT_COPY_DATA));
  double one = 1.0;
  size_t scalar_dims[2] = {1, 1};
  // The inner variable is created with flag 0, so matio copies the value. Freeing the outer cell
  // variable also frees this one, so it must not be freed separately.
  matvar_t* cells[1] = {Mat_VarCreate(nullptr, MAT_C_DOUBLE, MAT_T_DOUBLE, 2, scalar_dims, &one, 0)};
  size_t cell_dims[2] = {1, 1};
  write(Mat_VarCreate("box", MAT_C_CELL, MAT_T_CELL, 2, cell_dims, cells, 0));
  Mat_Close(mat);

  const velkor::MatContents contents = velkor::read_mat(path("mixed.mat"));
  ASSERT_EQ(contents.size(), 3u);
  // A character row reads as one string, so it has one dimension and is passed over.
  EXPECT_EQ(contents[1].mat_class, "char");
  EXPECT_EQ(contents[1].ndim(), 1);
  EXPECT_FALSE(contents[1].values.defined());
  EXPECT_EQ(contents[2].mat_class, "cell");
  EXPECT_EQ(contents[2].ndim(), 2);

  // The 1 x 1 cell is the last two-dimensional variable: detected, then refused.
  velkor::testing::write_cube(path("cube.mat"), "cube", torch::rand({2, 2, 3}));
  EXPECT_THAT(error_message<velkor::TypeError>([&] { Lindquay(path("cube.mat"), path("mixed.mat")); }),
              ::testing::HasSubstr("'box'"));
  // With both keys given, detection does not run, so the cell variable in the same file does no
  // harm.
  Lindquay dataset(path("cube.mat"), path("mixed.mat"), LindquayOptions().data_key("cube").labels_key("gt"));
  EXPECT_EQ(dataset.num_classes, 3);
}

// ---------------------------------------------------------------- key detection

TEST(FindKeys, LastThreeAndTwoDimensionalVariablesWin) {
  // Entries carry a name and a shape but no values, so detection has to work from those two alone.
  auto entry = [](const std::string& name, std::vector<int64_t> shape) {
    velkor::MatEntry e;
    e.name = name;
    e.shape = std::move(shape);
    return e;
  };
  struct Case {
    velkor::MatContents mat;
    std::string data_key;
    std::string labels_key;
  };
  // In the third case "b" beats "a" and the 1 x 1 "s" beats "g", since position decides and size
  // does not. In the last case "__globals__" is the final 3-D entry, yet "cube" is expected: names
  // starting with two underscores are passed over, as are the 1-D and 4-D entries.
  const std::vector<Case> cases = {
      {{entry("cube", {4, 4, 3}), entry("gt", {4, 4})}, "cube", "gt"},
      {{entry("gt", {4, 4}), entry("cube", {4, 4, 3})}, "cube", "gt"},
      {{entry("a", {4, 4, 3}), entry("g", {4, 4}), entry("b", {4, 4, 3}), entry("s", {1, 1})}, "b", "s"},
      {{entry("__header__", {4, 4}), entry("cube", {4, 4, 3}), entry("v", {5}), entry("w", {1, 2, 3, 4}),
        entry("gt", {4, 4}), entry("__globals__", {4, 4, 3})},
       "cube", "gt"},
  };
  for (const Case& c : cases) {
    const auto [data_key, labels_key] = velkor::_find_keys(c.mat);
    EXPECT_EQ(data_key, c.data_key);
    EXPECT_EQ(labels_key, c.labels_key);
  }

  // One line: the programs print an error's first line only.
  const std::string expected_tail = ". Pass manually: Lindquay(..., data_key='...', labels_key='...')";
  struct Failure {
    velkor::MatContents mat;
    std::string available;
  };
  // These cover an empty map, no usable 3-D entry, no 2-D entry and neither of them. In the second
  // case the only 3-D entry has an underscored name, so it can neither be chosen nor appear in the
  // list of available names.
  const std::vector<Failure> failures = {
      {{}, "[]"},
      {{entry("__header__", {4, 4, 3}), entry("gt", {4, 4})}, "['gt']"},
      {{entry("cube", {4, 4, 3}), entry("other", {4, 4, 2})}, "['cube', 'other']"},
      {{entry("v", {7}), entry("w", {1, 2, 3, 4})}, "['v', 'w']"},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(error_message<velkor::ValueError>([&] { velkor::_find_keys(f.mat); }),
              "Could not auto-detect keys. Available: " + f.available + expected_tail);
  }
}

TEST_F(LindquayTest, DetectionRunsOnTheMergedMapOfBothFiles) {
  const torch::Tensor cube = torch::rand({3, 4, 2});
  const torch::Tensor other_cube = torch::rand({3, 4, 2}) + 5;
  // The largest label is 3 here and 4 in other_gt, so num_classes comes out as 4 or 5 and tells
  // which of the two maps was loaded.
  const torch::Tensor gt = torch::tensor({{1, 1, 2, 2}, {1, 0, 2, 0}, {0, 0, 0, 3}});
  const torch::Tensor other_gt = torch::tensor({{4, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});

  // "g" sits in both files: it keeps the data file's place (before "h"), so the
  // last two-dimensional variable is "h"; the cube comes from the data file.
  write_mat(path("d1.mat"), {{"g", other_gt}, {"cube", cube}});
  write_mat(path("t1.mat"), {{"h", gt}, {"g", other_gt}});
  Lindquay first(path("d1.mat"), path("t1.mat"));
  EXPECT_TRUE(torch::equal(first.labels, gt.to(torch::kInt64)));
  EXPECT_EQ(first.num_classes, 4);

  // "lab" is 3-D in the data file but 2-D in the ground-truth file: the merged
  // map holds the ground truth's array, so "lab" is detected as the label map.
  write_mat(path("d2.mat"), {{"cube", cube}, {"lab", other_cube}});
  write_mat(path("t2.mat"), {{"lab", gt}});
  Lindquay second(path("d2.mat"), path("t2.mat"));
  EXPECT_TRUE(torch::equal(second.labels, gt.to(torch::kInt64)));
  EXPECT_EQ(second.num_bands, 2);

  // A given data key alone does not stop detection, and is replaced.
  write_mat(path("d3.mat"), {{"a", other_cube}, {"b", cube}});
  write_mat(path("t3.mat"), {{"gt", gt}});
  // Detection runs because the labels key is absent, and its result, the last 3-D variable "b",
  // overrides the given "a". The two reference datasets below name both keys and so bypass
  // detection. Normalisation removes the offset of 5 between the cubes, so they differ through
  // their random values.
  Lindquay replaced(path("d3.mat"), path("t3.mat"), LindquayOptions().data_key("a"));
  Lindquay from_b(path("d3.mat"), path("t3.mat"), LindquayOptions().data_key("b").labels_key("gt"));
  Lindquay from_a(path("d3.mat"), path("t3.mat"), LindquayOptions().data_key("a").labels_key("gt"));
  EXPECT_TRUE(torch::equal(replaced.data, from_b.data));
  EXPECT_FALSE(torch::equal(replaced.data, from_a.data));

  // A scalar after the label map becomes the detected label map, whose
  // shape then differs from the cube's.
  write_mat(path("t4.mat"), {{"gt", gt}, {"count", torch::tensor(3.0)}});
  EXPECT_THAT(error_message<velkor::ValueError>([&] { Lindquay(path("d3.mat"), path("t4.mat")); }),
              ::testing::AllOf(::testing::HasSubstr("'count'"), ::testing::HasSubstr("1\u00d71"),
                               ::testing::HasSubstr("3\u00d74\u00d72")));

  // The cube is read from the data file and the label map from the
  // ground-truth file: a detected name that its own file does not hold with
  // that many dimensions gives way to that file's own last such variable.
  write_mat(path("t5.mat"), {{"gt", gt}, {"stray", other_cube}});
  write_mat(path("d5.mat"), {{"cube", cube}, {"lab", gt}});
  write_mat(path("t6.mat"), {{"lab", other_cube}, {"gt", gt}});
  for (const auto& [data_file, gt_file] :
       {std::pair<std::string, std::string>{"d3.mat", "t5.mat"}, {"d5.mat", "t6.mat"}}) {
    SCOPED_TRACE(data_file + " " + gt_file);
    // With d3 and t5 the merged map's last 3-D name is "stray", which the data file lacks, so its
    // own last cube "b" is used. With d5 and t6 the ground truth's 3-D "lab" replaces the data
    // file's 2-D one and is detected as the cube, but the data file has "lab" in two dimensions
    // only, so "cube" is used.
    Lindquay own(path(data_file), path(gt_file));
    Lindquay given(path(data_file), path(gt_file),
                   LindquayOptions().data_key(data_file == "d3.mat" ? "b" : "cube").labels_key("gt"));
    EXPECT_TRUE(torch::equal(own.data, given.data));
    EXPECT_TRUE(torch::equal(own.labels, gt.to(torch::kInt64)));
  }

  // One file holding both variables serves as both paths.
  write_mat(path("both.mat"), {{"cube", cube}, {"gt", gt}}, MatVersion::V73);
  Lindquay both(path("both.mat"), path("both.mat"));
  EXPECT_TRUE(torch::equal(both.labels, gt.to(torch::kInt64)));
}

TEST_F(LindquayTest, KeyAndShapeErrors) {
  const torch::Tensor cube = torch::rand({3, 4, 2});
  const torch::Tensor gt = torch::ones({3, 4});
  write_mat(path("cube.mat"), {{"cube", cube}});
  write_mat(path("gt.mat"), {{"gt", gt}});
  write_mat(path("gt_3d.mat"), {{"gt3", cube}});
  write_mat(path("both.mat"), {{"cube", cube}, {"gt", gt}, {"flat", gt}, {"deep", torch::ones({3, 4, 2, 1, 2})}});

  // Only 3-D variables: detection fails and lists the names of both files.
  EXPECT_EQ(error_message<velkor::ValueError>([&] { Lindquay(path("cube.mat"), path("gt_3d.mat")); }),
            "Could not auto-detect keys. Available: ['cube', 'gt3']. "
            "Pass manually: Lindquay(..., data_key='...', labels_key='...')");

  // Given keys that their own file does not hold.
  EXPECT_THAT(error_message<velkor::KeyError>([&] {
                Lindquay(path("cube.mat"), path("gt.mat"), LindquayOptions().data_key("nope").labels_key("gt"));
              }),
              ::testing::HasSubstr("'nope'"));
  EXPECT_THAT(error_message<velkor::KeyError>([&] {
                // "cube" does exist in the data file, but a given labels key is looked up in the
                // ground-truth file alone. The merged map serves detection, not explicit keys.
                Lindquay(path("cube.mat"), path("gt.mat"), LindquayOptions().data_key("cube").labels_key("cube"));
              }),
              ::testing::HasSubstr("'cube'"));

  // A cube that is not 3-D, a label map that is not 2-D.
  for (const std::string& key : {std::string("flat"), std::string("deep")}) {
    EXPECT_THAT(error_message<velkor::ValueError>([&] {
                  Lindquay(path("both.mat"), path("both.mat"), LindquayOptions().data_key(key).labels_key("gt"));
                }),
                ::testing::HasSubstr("3-D"));
  }
  EXPECT_THAT(error_message<velkor::ValueError>([&] {
                Lindquay(path("both.mat"), path("both.mat"), LindquayOptions().data_key("cube").labels_key("cube"));
              }),
              ::testing::HasSubstr("2-D"));
}

// ---------------------------------------------------------------- values

TEST_F(LindquayTest, LabelMapOfWholeNumbersInAnyClassNeedsAClass) {
  write_mat(path("cube.mat"), {{"cube", torch::rand({2, 3, 2})}});
  // Each class listed can hold 65535 exactly; an 8-bit or signed 16-bit class could not. Whatever
  // the stored class, the labels come out as int64.
  for (MatClass mat_class : {MatClass::Double, MatClass::Single, MatClass::UInt16, MatClass::Int64}) {
    write_mat(path("gt.mat"), {{"gt", torch::tensor({{2.0, 0.0, 0.0}, {1.0, 65535.0, 3.0}}), mat_class}});
    Lindquay dataset(path("cube.mat"), path("gt.mat"));
    EXPECT_TRUE(torch::equal(dataset.labels, torch::tensor({{2, 0, 0}, {1, 65535, 3}}, torch::kInt64)));
    EXPECT_EQ(dataset.labels.scalar_type(), torch::kInt64);
    // The class count is the largest label plus one, not the number of distinct labels: the map
    // has just four classes with pixels, yet the result is 65535 + 1.
    EXPECT_EQ(dataset.num_classes, 65536);
  }
  write_mat(path("none.mat"), {{"gt", torch::zeros({2, 3})}});
  EXPECT_THAT(error_message<velkor::ValueError>([&] { Lindquay(path("cube.mat"), path("none.mat")); }),
              ::testing::HasSubstr("no class"));
}

TEST_F(LindquayTest, NormalisesOverTheWholeCube) {
  // Bands on very different scales: a per-band normalisation would flatten them.
  torch::Tensor cube = torch::rand({5, 6, 3}, torch::kFloat64);
  cube.select(2, 2).mul_(1000).add_(5000);
  write_mat(path("cube.mat"), {{"cube", cube, MatClass::Single}});
  write_mat(path("gt.mat"), {{"gt", torch::ones({5, 6})}});
  // The file stores single precision, so the expected values start from the cube rounded to
  // float32. Going back to float64 keeps the rounding of the reference statistics well below the
  // tolerance.
  const torch::Tensor stored = cube.to(torch::kFloat32).to(torch::kFloat64);

  Lindquay zscore(path("cube.mat"), path("gt.mat"));
  EXPECT_EQ(zscore.data.scalar_type(), torch::kFloat32);
  const torch::Tensor expected_z = (stored - stored.mean()) / (stored.std(false) + 1e-8);
  EXPECT_TRUE(torch::allclose(zscore.data.to(torch::kFloat64), expected_z.permute({2, 0, 1}), 1e-6, 1e-6));
  EXPECT_NEAR(zscore.data.to(torch::kFloat64).mean().item<double>(), 0.0, 1e-6);
  EXPECT_NEAR(zscore.data.to(torch::kFloat64).std(false).item<double>(), 1.0, 1e-6);

  Lindquay minmax(path("cube.mat"), path("gt.mat"), LindquayOptions().use_fp16(true));
  EXPECT_EQ(minmax.data.scalar_type(), torch::kFloat32);
  const torch::Tensor expected_m = (stored - stored.min()) / ((stored.max() - stored.min()) + 1e-8);
  EXPECT_TRUE(torch::allclose(minmax.data.to(torch::kFloat64), expected_m.permute({2, 0, 1}), 1e-6, 1e-7));
  // The minimum maps to exactly 0, since it is subtracted from itself. The small constant in the
  // divisor can only push the maximum down, so it does not exceed 1.
  EXPECT_EQ(minmax.data.min().item<float>(), 0.0f);
  EXPECT_LE(minmax.data.max().item<float>(), 1.0f);

  write_mat(path("flat.mat"), {{"cube", torch::full({5, 6, 4}, 7.0)}});
  for (bool use_fp16 : {true, false}) {
    // Both the deviation and the range of a constant cube are 0. The 1e-8 in the divisor turns 0 /
    // 0 into 0 / 1e-8, so the result is all zeros rather than NaN.
    Lindquay constant(path("flat.mat"), path("gt.mat"), LindquayOptions().use_fp16(use_fp16));
    EXPECT_TRUE(torch::equal(constant.data, torch::zeros({4, 5, 6})));
  }
}

// ---------------------------------------------------------------- splits

TEST_F(LindquayTest, PieceSizesPerClass) {
  struct Case {
    double train_ratio;
    double val_ratio;
    std::vector<int64_t> class_sizes;
    std::vector<int64_t> train, val, test;
  };
  // Train takes n times its ratio, cut to a whole number but at least 1 and at most n; val does
  // the same with what is left, and test gets the rest. For 15 pixels at 0.2 and 0.1 that is 3, 1
  // and 11; for 3 pixels, 0.6 and 0.3 are both raised to 1. At 0.8 and 0.5, val wants 5 of 10 but
  // only 2 remain. The ratio 1e300 gives a product that fits no integer type, and must still mean
  // the whole class.
  const std::vector<Case> cases = {
      {0.2, 0.1, {1, 2, 3, 10, 15}, {1, 1, 1, 2, 3}, {0, 1, 1, 1, 1}, {0, 0, 1, 7, 11}},
      {0.9, 0.1, {2}, {1}, {1}, {0}},
      {0.0, 0.0, {1, 2, 5}, {1, 1, 1}, {0, 1, 1}, {0, 0, 3}},
      {0.8, 0.5, {10}, {8}, {2}, {0}},
      {1.5, 0.5, {4}, {4}, {0}, {0}},
      {1e300, -3.0, {3}, {3}, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ratios " + std::to_string(c.train_ratio) + " " + std::to_string(c.val_ratio));
    const torch::Tensor labels = label_rows(c.class_sizes);
    write_mat(path("cube.mat"), {{"cube", torch::rand({labels.size(0), labels.size(1), 1})}});
    write_mat(path("gt.mat"), {{"gt", labels}});
    Lindquay dataset(path("cube.mat"), path("gt.mat"), "train", c.train_ratio, c.val_ratio);
    EXPECT_EQ(class_counts(dataset, dataset.train_coords), c.train);
    EXPECT_EQ(class_counts(dataset, dataset.val_coords), c.val);
    EXPECT_EQ(class_counts(dataset, dataset.test_coords), c.test);
  }
}

TEST_F(LindquayTest, SplitsAreSeededDisjointAndCoverEveryLabelledPixel) {
  const auto scene = velkor::testing::make_synthetic_scene(12, 16, 4, 5, 3);
  // Class 3 is left without pixels: it must still count as a class.
  torch::Tensor labels = scene.labels.clone();
  labels.masked_fill_(labels == 3, 0);
  const auto paths = velkor::testing::write_scene(dir_, scene.cube, labels, MatVersion::V5Compressed);

  Lindquay train(paths.data_path, paths.gt_path, "train");
  Lindquay val(paths.data_path, paths.gt_path, "val");
  ::testing::internal::CaptureStdout();
  Lindquay test(paths.data_path, paths.gt_path, "test");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The printed number of classes is 5 although class 3 has no pixels, because it follows the
  // highest label.
  EXPECT_EQ(printed, "test: " + std::to_string(test.coords.size(0)) + " pixels across 5 classes\n");

  for (const Lindquay* other : {&val, &test}) {
    // An instance holds the coordinates of all three pieces, whichever split it was asked for.
    // Equal lists across instances are what keeps training pixels out of the evaluation when the
    // splits are built separately.
    EXPECT_TRUE(torch::equal(other->train_coords, train.train_coords));
    EXPECT_TRUE(torch::equal(other->val_coords, train.val_coords));
    EXPECT_TRUE(torch::equal(other->test_coords, train.test_coords));
  }
  // The own split's array is the very array, not a copy.
  EXPECT_TRUE(train.coords.is_same(train.train_coords));
  EXPECT_TRUE(val.coords.is_same(val.val_coords));
  EXPECT_TRUE(test.coords.is_same(test.test_coords));

  // Masks are disjoint and add up to the label map (labelled pixels only).
  EXPECT_TRUE(torch::equal(train.split_mask + val.split_mask + test.split_mask, labels.clamp_min(0)));
  EXPECT_EQ(((train.split_mask > 0) & (test.split_mask > 0)).sum().item<int64_t>(), 0);
  EXPECT_EQ(((train.split_mask > 0) & (val.split_mask > 0)).sum().item<int64_t>(), 0);
  // A mask holds the class number at the pixels of its own split and 0 elsewhere. An equal count
  // shows that no coordinate is listed twice.
  EXPECT_EQ((train.split_mask > 0).sum().item<int64_t>(), train.coords.size(0));

  // Rows are grouped by class in ascending order, each class shuffled with
  // NumPy's generator seeded once, one class after another.
  velkor::NumpyRandomState generator(42);
  std::vector<torch::Tensor> expected_train;
  for (int64_t class_id = 1; class_id < train.num_classes; ++class_id) {
    torch::Tensor class_coords = torch::nonzero(labels == class_id).contiguous();
    generator.shuffle(class_coords);
    const int64_t n = class_coords.size(0);
    if (n == 0) continue;
    // The front of the shuffled class goes to training, under the same rule of at least one pixel.
    // The factor 0.2 must match the dataset's default ratio, since the instances above pass none.
    expected_train.push_back(class_coords.slice(0, 0, std::max<int64_t>(1, static_cast<int64_t>(n * 0.2))));
  }
  EXPECT_TRUE(torch::equal(train.train_coords, torch::cat(expected_train)));

  // Another seed gives another split; the same seed the same one.
  Lindquay reseeded(paths.data_path, paths.gt_path, LindquayOptions().seed(7));
  Lindquay reseeded_again(paths.data_path, paths.gt_path, LindquayOptions().seed(7));
  EXPECT_FALSE(torch::equal(reseeded.train_coords, train.train_coords));
  EXPECT_TRUE(torch::equal(reseeded.train_coords, reseeded_again.train_coords));
}

TEST_F(LindquayTest, OneSampleWholeScene) {
  const auto scene = velkor::testing::make_synthetic_scene(6, 7, 3, 2);
  const auto paths = velkor::testing::write_scene(dir_, scene.cube, scene.labels);
  Lindquay dataset(paths.data_path, paths.gt_path, "val");
  // The dataset's size is one scene, not its number of pixels. The index is ignored, so 5 and -1
  // return the same example, and its tensors are the dataset's own: changing them in place would
  // change the dataset.
  EXPECT_EQ(dataset.size().value(), 1u);
  for (int64_t index : {0, 5, -1}) {
    const auto example = dataset[index];
    EXPECT_TRUE(example.data.is_same(dataset.data));
    EXPECT_TRUE(example.target.is_same(dataset.split_mask));
  }
  EXPECT_TRUE(dataset.get(3).target.is_same(dataset.split_mask));
  EXPECT_EQ(dataset.split_mask.scalar_type(), torch::kInt64);
  EXPECT_EQ(dataset.coords.scalar_type(), torch::kInt64);

  // A data loader of batch size 1 yields the whole scene once per pass.
  auto loader = torch::data::make_data_loader(dataset.map(torch::data::transforms::Stack<>()),
                                              torch::data::DataLoaderOptions().batch_size(1));
  int batches = 0;
  for (const auto& batch : *loader) {
    // Stacking puts a batch dimension in front, so the 3 x 6 x 7 cube becomes 1 x 3 x 6 x 7.
    EXPECT_EQ(batch.data.sizes(), (std::vector<int64_t>{1, 3, 6, 7}));
    EXPECT_TRUE(torch::equal(batch.target[0], dataset.split_mask));
    ++batches;
  }
  EXPECT_EQ(batches, 1);
}

TEST_F(LindquayTest, BadSplitSeedOrRatioFailsAfterLoadingAndPrintsNothing) {
  const auto scene = velkor::testing::make_synthetic_scene(6, 7, 3, 2);
  const auto paths = velkor::testing::write_scene(dir_, scene.cube, scene.labels);
  for (const std::string& split : {std::string("Train"), std::string("TEST"), std::string("")}) {
    ::testing::internal::CaptureStdout();
    const std::string message =
        error_message<velkor::ValueError>([&] { Lindquay(paths.data_path, paths.gt_path, split); });
    // The pixel summary is printed only for a dataset that was built, so a refused split name
    // leaves standard output empty.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(message, "split must be 'train', 'val', or 'test'. Got: '" + split + "'");
  }
  EXPECT_THROW(Lindquay(paths.data_path, paths.gt_path, LindquayOptions().seed(-1)), velkor::ValueError);
  // This is 2 to the power 32, one above the largest seed that NumPy's legacy generator accepts.
  // It has to be refused rather than wrapped round to 0.
  EXPECT_THROW(Lindquay(paths.data_path, paths.gt_path, LindquayOptions().seed(4294967296LL)), velkor::ValueError);
  EXPECT_THROW(Lindquay(paths.data_path, paths.gt_path, LindquayOptions().train_ratio(NAN)), velkor::ValueError);
}

// ---------------------------------------------------------------- refused inputs

namespace {

using velkor::testing::RawV5Array;

// Every file under `dir` with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Comparing two of these maps detects files that were added, removed or changed, since both the
  // paths and the contents must agree.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

// The declared byte counts, the stored type and the imaginary part keep their defaults here. Tests
// that need a contradictory file overwrite those fields afterwards.
RawV5Array raw_array(const std::string& name, std::vector<int32_t> dims, MatClass mat_class, std::string real) {
  RawV5Array array;
  array.name = name;
  array.dims = std::move(dims);
  array.mat_class = mat_class;
  array.real = std::move(real);
  return array;
}

std::string doubles(int64_t count, double value = 1.0) {
  return velkor::testing::stored_bytes(torch::full({count}, value, torch::kFloat64), MatClass::Double);
}

// A refused input: what to write, which error and what its message names.
struct Refusal {
  std::string what;
  std::function<void(const std::string& dir)> write;  // writes data.mat and gt.mat
  // The field order matters, as the cases below are initialised by position. The kind selects the
  // exception type that must be thrown, and every string in mentions has to occur in its message.
  enum { Value, Type } kind = Value;
  std::vector<std::string> mentions;
};

}  // namespace

TEST_F(LindquayTest, RefusedInputsFailAtLoadWithOneLineNamingTheCauseAndChangeNothing) {
  const torch::Tensor gt_83x86 = torch::ones({83, 86});
  const torch::Tensor small_cube = torch::rand({4, 5, 3});
  const torch::Tensor small_gt = torch::ones({4, 5});
  auto file = [](const std::string& dir, const std::string& name) { return dir + "/" + name; };
  // Pairs the damaged data file with an intact 83 x 86 label map, so the error can only come from
  // the cube.
  auto raw = [&](const std::string& dir, const std::vector<std::string>& elements) {
    velkor::testing::write_raw_v5(file(dir, "data.mat"), elements);
    write_mat(file(dir, "gt.mat"), {{"gt", gt_83x86}});
  };
  // The dims ask for 83 * 86 * 204 = 1456152 values, but just 100 are stored. Here the element's
  // length agrees with the stored bytes, so the fault shows only when the length is compared with
  // the dims.
  const RawV5Array short_data = raw_array("cube", {83, 86, 204}, MatClass::Double, doubles(100));
  RawV5Array overlong_claim = raw_array("cube", {83, 86, 204}, MatClass::Double, doubles(100));
  // Now the data element itself claims all 11649216 bytes. Reading by that length would run past
  // the end of the array and into whatever follows.
  overlong_claim.declared_data_bytes = 83 * 86 * 204 * 8;
  RawV5Array huge_claim = raw_array("cube", {600, 600, 204}, MatClass::Double, doubles(100));
  huge_claim.declared_data_bytes = 600 * 600 * 204 * 8;
  // Here the enclosing array claims the full size as well, so the header alone shows that the
  // variable extends beyond the end of the file. That allows a refusal before about 587 MB are
  // allocated.
  huge_claim.declared_array_bytes = 600 * 600 * 204 * 8 + 80;
  // Placed straight after the overlong cube, so a reader that follows the claimed length would
  // take these bytes for cube values.
  const std::string next = v5_array_element(raw_array("next", {1, 3}, MatClass::Double, doubles(3, 5.0)));
  RawV5Array complex_cube = raw_array("cube", {4, 5, 3}, MatClass::Double, doubles(60));
  complex_cube.complex = true;
  complex_cube.imag = doubles(60, 2.0);
  RawV5Array complex_gt = raw_array("gt", {4, 5}, MatClass::Double, doubles(20));
  complex_gt.complex = true;
  complex_gt.imag = doubles(20, 0.5);
  // The name carries terminal control sequences: one sets the window title, one clears the screen,
  // and the last two bytes are the UTF-8 form of a control character. Printed raw, they would act
  // on the user's terminal.
  const std::string evil = "cube\x1b]0;owned\x07\x1b[2J\xc2\x9b";

  const std::vector<Refusal> cases = {
      {"v5 data element shorter than its dims", [&](const std::string& d) { raw(d, {v5_array_element(short_data)}); },
       Refusal::Value, {"data.mat", "'cube'", "83\u00d786\u00d7204", "holds 100"}},
      {"compressed data element shorter than its dims",
       [&](const std::string& d) { raw(d, {v5_compressed(v5_array_element(short_data))}); }, Refusal::Value,
       {"data.mat", "'cube'", "holds 100"}},
      {"data running into the next variable",
       [&](const std::string& d) { raw(d, {v5_array_element(overlong_claim), next}); }, Refusal::Value,
       {"data.mat", "'cube'", "corrupt"}},
      {"compressed data ending early",
       [&](const std::string& d) { raw(d, {v5_compressed(v5_array_element(overlong_claim))}); }, Refusal::Value,
       {"data.mat", "'cube'", "corrupt"}},
      {"small file declaring a 600x600x204 cube",
       [&](const std::string& d) { raw(d, {v5_array_element(huge_claim)}); }, Refusal::Value,
       {"data.mat", "cut short"}},
      {"v7.3 data never written",
       [&](const std::string& d) {
         velkor::testing::write_v73_unwritten(file(d, "data.mat"), "cube", {600, 600, 204}, false);
         write_mat(file(d, "gt.mat"), {{"gt", gt_83x86}});
       },
       Refusal::Value, {"data.mat", "'cube'", "never written"}},
      {"v7.3 chunks partly written",
       [&](const std::string& d) {
         velkor::testing::write_v73_unwritten(file(d, "data.mat"), "cube", {83, 86, 8}, true, 3);
         write_mat(file(d, "gt.mat"), {{"gt", gt_83x86}});
       },
       Refusal::Value, {"data.mat", "'cube'", "3 of its 8 chunks"}},
      {"data file cut inside its first tag",
       [&](const std::string& d) {
         const std::string cube =
             v5_compressed(v5_array_element(raw_array("cube", {4, 5, 3}, MatClass::Double, doubles(60))));
         // A tag takes 8 bytes in this format, so 5 bytes end inside it. No name has been read by
         // then, which is why the message refers to the variable by its number.
         velkor::testing::write_raw_v5(file(d, "data.mat"), {cube.substr(0, 5)});
         write_mat(file(d, "gt.mat"), {{"gt", small_gt}});
       },
       Refusal::Value, {"data.mat", "variable 'number 1' is cut short: the file ends inside its tag"}},
      {"label map of class uint8 storing 300",
       [&](const std::string& d) {
         write_mat(file(d, "data.mat"), {{"cube", small_cube}});
         RawV5Array gt = raw_array("gt", {4, 5}, MatClass::UInt8,
                                   velkor::testing::stored_bytes(torch::full({20}, 300), MatClass::Int16));
         // The format allows values to be stored in another numeric type than the array's class.
         // The 300 is therefore readable as int16 but outside the 0 to 255 of uint8; a plain
         // conversion would turn it into 44, a valid-looking label.
         gt.stored_as = MatClass::Int16;
         velkor::testing::write_raw_v5(file(d, "gt.mat"), {v5_compressed(v5_array_element(gt))});
       },
       Refusal::Value, {"gt.mat", "variable 'gt' is corrupt: it is of class uint8 but stores the value 300 at (1, 1)"}},
      {"v5 label map shorter than its dims",
       [&](const std::string& d) {
         write_mat(file(d, "data.mat"), {{"cube", small_cube}});
         velkor::testing::write_raw_v5(file(d, "gt.mat"), {v5_array_element(raw_array("gt", {4, 5}, MatClass::UInt8, "\x01"))});
       },
       Refusal::Value, {"gt.mat", "'gt'"}},
      {"transposed label map",
       [&](const std::string& d) {
         // Both maps have 7138 pixels, so comparing element counts would not notice the swap;
         // height and width must each be compared.
         write_mat(file(d, "data.mat"), {{"cube", torch::rand({83, 86, 2})}});
         write_mat(file(d, "gt.mat"), {{"gt", torch::ones({86, 83})}});
       },
       Refusal::Value, {"86\u00d783", "83\u00d786\u00d72", "'gt'", "'cube'"}},
      {"one-pixel cube",
       [&](const std::string& d) {
         write_mat(file(d, "data.mat"), {{"cube", torch::rand({1, 1, 5})}});
         write_mat(file(d, "gt.mat"), {{"gt", gt_83x86}});
       },
       Refusal::Value, {"83\u00d786", "1\u00d71\u00d75"}},
      {"cube without bands",
       [&](const std::string& d) {
         write_mat(file(d, "data.mat"), {{"cube", torch::rand({4, 5, 0})}});
         write_mat(file(d, "gt.mat"), {{"gt", small_gt}});
       },
       Refusal::Value, {"'cube'", "empty", "4\u00d75\u00d70"}},
      {"complex cube",
       [&](const std::string& d) {
         velkor::testing::write_raw_v5(file(d, "data.mat"), {v5_array_element(complex_cube)});
         write_mat(file(d, "gt.mat"), {{"gt", small_gt}});
       },
       Refusal::Type, {"'cube'", "complex"}},
      {"complex label map",
       [&](const std::string& d) {
         write_mat(file(d, "data.mat"), {{"cube", small_cube}});
         velkor::testing::write_raw_v5(file(d, "gt.mat"), {v5_array_element(complex_gt)});
       },
       Refusal::Type, {"'gt'", "complex"}},
      {"escape sequences in a variable name",
       [&](const std::string& d) {
         velkor::testing::write_raw_v5(file(d, "data.mat"),
                                       {v5_array_element(raw_array(evil, {4, 5, 3}, MatClass::Double, doubles(60)))});
         // The cube with the odd name is itself valid, and the label value 1.5 causes the refusal.
         // The loop below then checks that no raw escape character reaches the message.
         write_mat(file(d, "gt.mat"), {{"gt", torch::full({4, 5}, 1.5)}});
       },
       Refusal::Value, {"1.5"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = velkor::testing::make_temp_dir("velkor_refused");
    c.write(dir);
    // Taken after the case has written its files, so the comparison at the end of the loop shows
    // that a failed load neither changes its inputs nor leaves new files beside them.
    const auto before = snapshot(dir);
    ::testing::internal::CaptureStdout();
    std::string message;
    if (c.kind == Refusal::Type) {
      message = error_message<velkor::TypeError>([&] { velkor::load_scene_splits(file(dir, "data.mat"), file(dir, "gt.mat")); });
    } else {
      message = error_message<velkor::ValueError>([&] { velkor::load_scene_splits(file(dir, "data.mat"), file(dir, "gt.mat")); });
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    for (const std::string& part : c.mentions) EXPECT_THAT(message, ::testing::HasSubstr(part));
    EXPECT_EQ(snapshot(dir), before);
    std::filesystem::remove_all(dir);
  }
}

// The scene's header check (a caller's: the band count against a model's,
// the memory the run needs) runs once both variables are found and their
// headers checked, before any of their data is inflated; so a scene it
// refuses costs no more than its headers, whatever its data declares.
TEST_F(LindquayTest, HeaderCheckRunsAfterTheHeadersAndBeforeAnyData) {
  const auto compressed = [](RawV5Array array, bool damaged) {
    std::string element = v5_compressed(v5_array_element(array));
    // A zlib stream ends with a checksum of the inflated data. Flipping one bit of its last byte
    // leaves the header and the values readable, and the damage shows only when the stream is read
    // to its end.
    if (damaged) element.back() ^= 0x01;  // the stream's checksum
    return element;
  };
  const RawV5Array cube = raw_array("cube", {4, 5, 3}, MatClass::Double, doubles(60, 2.0));
  const RawV5Array gt = raw_array("gt", {4, 5}, MatClass::Double, doubles(20));
  velkor::testing::write_raw_v5(path("cube.mat"), {compressed(cube, false)});
  velkor::testing::write_raw_v5(path("cube_damaged.mat"), {compressed(cube, true)});
  velkor::testing::write_raw_v5(path("gt.mat"), {compressed(gt, false)});
  velkor::testing::write_raw_v5(path("gt_damaged.mat"), {compressed(gt, true)});
  write_mat(path("gt_other_size.mat"), {{"gt", torch::ones({5, 4})}});

  std::vector<velkor::SceneHeader> seen;
  // Records each header it receives and then refuses it. It captures the vector by reference, so
  // the vector must outlive these options.
  const auto refusing = LindquayOptions().check_header([&](const velkor::SceneHeader& header) {
    seen.push_back(header);
    throw velkor::ValueError("refused by its header");
  });
  for (const auto& [data_file, gt_file] :
       {std::pair<std::string, std::string>{"cube_damaged.mat", "gt.mat"}, {"cube.mat", "gt_damaged.mat"}}) {
    SCOPED_TRACE(data_file + " " + gt_file);
    seen.clear();
    EXPECT_EQ(
        error_message<velkor::ValueError>([&] { velkor::load_scene_splits(path(data_file), path(gt_file), refusing); }),
        "refused by its header");
    // One call, although three splits are requested, because the scene is read once for all of
    // them. The damaged checksum was not reported first, so the data had not been read through at
    // that point.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data_path, path(data_file));
    EXPECT_EQ(seen[0].cube_key, "cube");
    EXPECT_EQ(std::vector<int64_t>({seen[0].height, seen[0].width, seen[0].bands}), std::vector<int64_t>({4, 5, 3}));
    // Passed, the data is read and found damaged.
    EXPECT_THAT(error_message<velkor::ValueError>([&] {
                  Lindquay(path(data_file), path(gt_file),
                           LindquayOptions().check_header([](const velkor::SceneHeader&) {}));
                }),
                ::testing::HasSubstr("is corrupt: its compressed data fails its checksum"));
  }
  // Headers that fail the scene's own checks never reach it.
  seen.clear();
  EXPECT_THAT(
      error_message<velkor::ValueError>([&] { Lindquay(path("cube.mat"), path("gt_other_size.mat"), refusing); }),
      ::testing::HasSubstr("their height and width must match"));
  EXPECT_TRUE(seen.empty());
  // The undamaged pair loads, so the errors above come from the flipped bit and not from the way
  // the files are built.
  Lindquay intact(path("cube.mat"), path("gt.mat"));
  EXPECT_EQ(intact.num_bands, 3);
}

TEST_F(LindquayTest, LabelsMustBeWholeNumbersUpTo65535) {
  // One more than the largest int32. Narrowing the label to 32 bits before checking its range
  // would turn it into a negative number, and the message would then show the wrong value.
  const double two_to_31 = 2147483648.0;
  struct Case {
    double offending;  // written at two pixels of a 3 x 4 map of ones
    MatClass mat_class;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {two_to_31, MatClass::Double, "2147483648"},
      {65536.0, MatClass::Int32, "65536"},
      {-1.0, MatClass::Int16, "-1"},
      {1.5, MatClass::Double, "1.5"},
      {0.25, MatClass::Single, "0.25"},
      {NAN, MatClass::Double, "NaN"},
      {INFINITY, MatClass::Double, "inf"},
      {-INFINITY, MatClass::Single, "-inf"},
      {1e300, MatClass::Double, "1e+300"},
  };
  write_mat(path("cube.mat"), {{"cube", torch::rand({3, 4, 2})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Double precision is needed to carry the offending values to the file: 1e300 would become
    // infinity in float32 and be reported as "inf".
    torch::Tensor labels = torch::ones({3, 4}, torch::kFloat64);
    labels[0][1] = c.offending;
    labels[2][3] = c.offending;
    write_mat(path("gt.mat"), {{"gt", labels, c.mat_class}});
    const std::string message = error_message<velkor::ValueError>([&] { Lindquay(path("cube.mat"), path("gt.mat")); });
    EXPECT_THAT(message, ::testing::HasSubstr("holds " + c.shown + " at 2 pixels"));
    EXPECT_THAT(message, ::testing::HasSubstr("'gt'"));
  }
  // The largest uint64: the reader holds it as a double.
  velkor::testing::write_raw_v5(path("gt64.mat"),
                                {v5_array_element(raw_array("gt", {3, 4}, MatClass::UInt64, std::string(8 * 12, '\xff')))});
  // All bits set is 18446744073709551615, which rounds to 2 to the power 64 as a double. The test
  // therefore checks the count of 3 * 4 = 12 pixels and not the printed digits.
  EXPECT_THAT(error_message<velkor::ValueError>([&] { Lindquay(path("cube.mat"), path("gt64.mat")); }),
              ::testing::HasSubstr("at 12 pixels"));
}

TEST_F(LindquayTest, CubeWithNonFiniteValuesIsRefusedWithTheirCount) {
  write_mat(path("gt.mat"), {{"gt", torch::ones({3, 4})}});
  const std::vector<double> bad_values = {NAN, INFINITY, -INFINITY, 1e39};  // 1e39 overflows float32
  for (double bad : bad_values) {
    for (bool use_fp16 : {false, true}) {
      SCOPED_TRACE(std::to_string(bad) + (use_fp16 ? " min-max" : " z-score"));
      // The cube is float64 so that 1e39 reaches the file as a finite number. It becomes infinite
      // only on conversion to float32, so checking the stored values alone would miss it. The bad
      // values include the first and the last element, which catches a count that leaves out an
      // end.
      torch::Tensor cube = torch::rand({3, 4, 5}, torch::kFloat64);
      cube[1][2][3] = bad;
      cube[0][0][0] = bad;
      cube[2][3][4] = bad;
      write_mat(path("cube.mat"), {{"cube", cube}});
      EXPECT_THAT(error_message<velkor::ValueError>(
                      [&] { Lindquay(path("cube.mat"), path("gt.mat"), LindquayOptions().use_fp16(use_fp16)); }),
                  ::testing::AllOf(::testing::HasSubstr("holds 3 values"), ::testing::HasSubstr("'cube'")));
    }
  }
}

TEST_F(LindquayTest, ControlCharactersFromFilesArePrintedEscaped) {
  // Mixes an escape sequence, two single control bytes, a control character encoded in two UTF-8
  // bytes, and a byte that is not valid UTF-8. Each offending byte is expected as its own \x
  // escape, while the printable "[2J" stays as it is.
  const std::string evil = "x\x1b[2J\x07\x7f\xc2\x9b\xff";
  // Detection fails: the names are listed.
  velkor::testing::write_raw_v5(path("data.mat"),
                                {v5_array_element(raw_array(evil, {2, 2, 2}, MatClass::Double, doubles(8)))});
  write_mat(path("gt3.mat"), {{"other", torch::ones({2, 2, 2})}});
  EXPECT_EQ(error_message<velkor::ValueError>([&] { Lindquay(path("data.mat"), path("gt3.mat")); }),
            "Could not auto-detect keys. Available: ['x\\x1b[2J\\x07\\x7f\\xc2\\x9b\\xff', 'other']. "
            "Pass manually: Lindquay(..., data_key='...', labels_key='...')");
  // Printable UTF-8 stays as it is.
  EXPECT_EQ(velkor::printable("b\u00e4nd \u00d7 \u4e2d"), "b\u00e4nd \u00d7 \u4e2d");
  // The length is passed explicitly because construction from the literal alone would stop at the
  // zero byte and test just "a".
  EXPECT_EQ(velkor::printable(std::string("a\0b", 3)), "a\\x00b");
  // A name that the data file lacks.
  write_mat(path("gt.mat"), {{"gt", torch::ones({2, 2})}});
  write_mat(path("plain.mat"), {{"cube", torch::ones({2, 2, 2})}});
  EXPECT_THAT(error_message<velkor::KeyError>([&] {
                Lindquay(path("plain.mat"), path("gt.mat"), LindquayOptions().data_key(evil + "2").labels_key("gt"));
              }),
              ::testing::HasSubstr("'x\\x1b[2J\\x07\\x7f\\xc2\\x9b\\xff2'"));
}

TEST_F(LindquayTest, SceneSplitsShareOneReadAndEqualSeparateInstances) {
  const auto scene = velkor::testing::make_synthetic_scene(12, 16, 4, 5, 3);
  const auto paths = velkor::testing::write_scene(dir_, scene.cube, scene.labels, MatVersion::V5Compressed);
  for (bool use_fp16 : {false, true}) {
    SCOPED_TRACE(use_fp16);
    const auto options = LindquayOptions().seed(11).train_ratio(0.3).use_fp16(use_fp16);
    // Whatever the generator did before, each instance re-seeds it.
    velkor::global_random_state().seed(3);
    torch::Tensor scratch = torch::arange(10);
    velkor::global_random_state().shuffle(scratch);

    ::testing::internal::CaptureStdout();
    // The options are copied because the setter modifies the object it is called on. Asking for
    // "test" does not limit the result: all three splits are built and print their summaries in
    // the order train, val, test.
    velkor::SceneSplits splits = velkor::load_scene_splits(paths.data_path, paths.gt_path, LindquayOptions(options).split("test"));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "train: " + std::to_string(splits.train.coords.size(0)) + " pixels across 5 classes\n" +
                           "val: " + std::to_string(splits.val.coords.size(0)) + " pixels across 5 classes\n" +
                           "test: " + std::to_string(splits.test.coords.size(0)) + " pixels across 5 classes\n");

    const Lindquay* built[] = {&splits.train, &splits.val, &splits.test};
    const char* names[] = {"train", "val", "test"};
    for (int i = 0; i < 3; ++i) {
      Lindquay alone(paths.data_path, paths.gt_path, LindquayOptions(options).split(names[i]));
      EXPECT_TRUE(torch::equal(built[i]->data, alone.data));
      EXPECT_TRUE(torch::equal(built[i]->labels, alone.labels));
      EXPECT_TRUE(torch::equal(built[i]->train_coords, alone.train_coords));
      EXPECT_TRUE(torch::equal(built[i]->val_coords, alone.val_coords));
      EXPECT_TRUE(torch::equal(built[i]->test_coords, alone.test_coords));
      EXPECT_TRUE(torch::equal(built[i]->split_mask, alone.split_mask));
      EXPECT_EQ(built[i]->num_classes, alone.num_classes);
      EXPECT_EQ(built[i]->num_bands, alone.num_bands);
      // One read: the cube and label map are the same tensors in all three.
      EXPECT_TRUE(built[i]->data.is_same(splits.train.data));
      EXPECT_TRUE(built[i]->labels.is_same(splits.train.labels));
    }
    EXPECT_TRUE(splits.val.coords.is_same(splits.val.val_coords));
    // The cube and labels are shared between the splits, but each has its own mask, so writing to
    // one mask leaves the others alone.
    EXPECT_FALSE(splits.val.split_mask.is_same(splits.test.split_mask));
  }
}

TEST(MarrowickInputSize, CheckAgreesWithTrainingTheNetwork) {
  torch::manual_seed(0);
  velkor::Marrowick model(velkor::MarrowickOptions(3, 3).num_filters(2).num_blocks(1).base_filters(2));
  model->train();
  // The sizes lie on both sides of multiples of 16. Four halvings, rounded down, take 15 x 40 to a
  // height of 0, 16 x 16 and 31 x 31 to 1 x 1, but 16 x 32 and 17 x 33 to 1 x 2. This agrees with
  // the 16 x 32 that the message has to name.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{1, 1},   {4, 4},   {1, 64},  {64, 1},  {0, 40},
                                                          {15, 40}, {16, 16}, {31, 31}, {16, 32}, {32, 16},
                                                          {17, 33}, {40, 40}};
  for (const auto& [height, width] : sizes) {
    SCOPED_TRACE(std::to_string(height) + "x" + std::to_string(width));
    bool trains = true;
    try {
      // The expected answer comes from a real forward and backward pass in training mode with a
      // batch of one. If the network's depth or normalisation changes, the size check must follow,
      // or the two disagree here.
      model->forward(torch::rand({1, 3, height, width})).sum().backward();
    } catch (const c10::Error&) {
      trains = false;
    }
    if (trains) {
      EXPECT_NO_THROW(velkor::check_marrowick_input_size(height, width));
    } else {
      EXPECT_THAT(error_message<velkor::ValueError>([&] { velkor::check_marrowick_input_size(height, width); }),
                  ::testing::AllOf(::testing::HasSubstr(std::to_string(height) + "\u00d7" + std::to_string(width)),
                                   ::testing::HasSubstr("16\u00d732")));
    }
  }
}

// ---------------------------------------------------------------- real scene

TEST(LindquayRealScene, SalinasAReadsTheSameFromV5AndV73) {
  const velkor::testing::SceneFiles v5 = velkor::testing::salinas_a_files();
  const velkor::testing::SceneFiles v73 =
      velkor::testing::scene_files(VELKOR_SHARED_DATA, "SalinasA_corrected_v73.mat", "SalinasA_gt_1to6_v73.mat");
  const velkor::testing::SceneFiles original_gt = velkor::testing::salinas_a_files("SalinasA_gt.mat");
  for (const velkor::testing::SceneFiles& files : {v5, v73, original_gt})
    if (!files.missing.empty()) GTEST_SKIP() << files.missing;

  Lindquay from_v5(v5.data, v5.gt, "train");
  Lindquay from_v73(v73.data, v73.gt, "train");
  EXPECT_EQ(from_v5.data.sizes(), (std::vector<int64_t>{204, 83, 86}));
  EXPECT_EQ(from_v5.num_bands, 204);
  EXPECT_EQ(from_v5.num_classes, 7);
  // Exact equality is required rather than a tolerance: the container format must not affect the
  // values, the normalisation or the seeded split.
  EXPECT_TRUE(torch::equal(from_v5.data, from_v73.data));
  EXPECT_TRUE(torch::equal(from_v5.labels, from_v73.labels));
  EXPECT_TRUE(torch::equal(from_v5.train_coords, from_v73.train_coords));
  // Of the 83 * 86 = 7138 pixels, 1790 are unlabelled. The three splits together must cover the
  // remaining 5348.
  EXPECT_EQ(from_v5.train_coords.size(0) + from_v5.val_coords.size(0) + from_v5.test_coords.size(0),
            83 * 86 - 1790);

  Lindquay original(original_gt.data, original_gt.gt, "test");
  // This label map reaches 14, which gives 15 classes, yet it labels the same 5348 pixels as the
  // one with 7 classes above. A larger class count therefore does not mean more labelled data.
  EXPECT_EQ(original.num_classes, 15);
  EXPECT_EQ((original.labels > 0).sum().item<int64_t>(), 83 * 86 - 1790);
}
