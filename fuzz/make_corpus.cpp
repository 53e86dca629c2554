// Writes the seed files of the fuzz targets that the project's own writers
// and matio make (fuzz/make_corpus.py writes those of PyTorch and Python):
//
//   fuzz_make_corpus FUZZ_DIR/corpus
//
// Files named "real-*" are what a writer really writes; the replay requires
// the readers to take them. Files named "crafted-*" are edge cases written by
// hand or bent from real ones, which the readers may take or refuse. Each is
// a few kilobytes at most. The files are kept in the repository; run this
// again only to renew them.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <matio.h>
#include <torch/torch.h>

#include "fuzz/fuzz_targets.h"
#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/models_file.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/weights_io.h"

namespace fs = std::filesystem;
using namespace velkor;
using namespace velkor::testing;

namespace {

// Root of the corpus. main sets it before the first group runs, and put reads it on each call, so
// nothing can be written earlier.
fs::path corpus_dir;

// `target` has to be the name of a FuzzTarget, as its corpus is the directory called after it. An
// existing seed of the same name is overwritten, so another run renews the files in place; seeds
// under names no longer used here stay behind.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(corpus_dir / target);
  // The stream is a temporary that flushes and closes at the end of this statement, before the
  // size is reported.
  std::ofstream(corpus_dir / target / name, std::ios::binary) << bytes;
  std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

// Runs a writer that takes a path and keeps what it wrote.
std::string written_by(const std::function<void(const std::string&)>& write, const std::string& suffix) {
  // The directory is made on the first call and shared by later ones, with one file name per
  // suffix. That works because the contents come back as a string before the next writer starts:
  // the two mat_of calls inside a scene_pair both use file.mat, one after the other.
  static const std::string dir = make_temp_dir("velkor_corpus");
  const std::string path = dir + "/file" + suffix;
  // Lets a writer start from nothing instead of from the last file with this suffix; when there is
  // none, fs::remove returns false without throwing.
  fs::remove(path);
  write(path);
  return read_file(path);
}

// ------------------------------------------------------------- models files

ForestRecord small_forest(int64_t bands, const std::vector<int64_t>& classes) {
  // Classes map to local labels 1 to k and 0 stays unassigned, which is why the bias and the
  // network options count k + 1. For classes {2, 3}, global_to_local is {2: 1, 3: 2},
  // local_to_global is its inverse and head.bias has 3 entries. The classes must be distinct for
  // the two maps to stay inverse.
  ForestRecord forest;
  const int64_t k = static_cast<int64_t>(classes.size());
  forest.state_dict.insert("cobrevin.conv.weight", torch::linspace(-1, 1, 8).reshape({2, 1, 4}));
  forest.state_dict.insert("head.bias", torch::zeros({k + 1}));
  forest.state_dict.insert("palvane.bn.num_batches_tracked", torch::tensor(int64_t{3}));
  for (int64_t i = 0; i < k; ++i) {
    forest.global_to_local[classes[static_cast<size_t>(i)]] = i + 1;
    forest.local_to_global[i + 1] = classes[static_cast<size_t>(i)];
  }
  forest.network = MarrowickOptions(bands, k + 1).num_filters(1).num_blocks(1).base_filters(2);
  return forest;
}

// Both forests are built from the same arguments, so the network options of the first hold for the
// second too. Without a router, router_state stays as constructed, which gives the reader nodes of
// both kinds.
NodeResult small_node(int64_t bands, const std::vector<int64_t>& classes, bool with_router) {
  NodeResult node;
  node.forests = {small_forest(bands, classes), small_forest(bands, classes)};
  if (with_router) {
    StateDict router;
    // The 4 columns equal the node's d_model set below; change them together.
    router.insert("head.0.weight", torch::full({2, 4}, 0.5f));
    router.insert("head.0.bias", torch::zeros({2}));
    node.router_state = router;
  }
  node.node_classes = classes;
  node.network = node.forests[0].network;
  node.d_model = 4;
  return node;
}

// The sizes agree across the parts: the nodes take 5 bands and in_proj.weight is 4 by 5, while
// A_log is 4 by 2, the values of d_model and d_state. A change to one has to be carried to the
// others.
ModelsFile small_models_file(bool with_encoder) {
  ModelsFile models;
  models.trained_models.insert("root", small_node(5, {1, 2, 3}, true));
  models.trained_models.insert("root_R", small_node(5, {2, 3}, false));
  // The root {1, 2, 3} splits into {1} and {2, 3}, and the latter into {2} and {3}, with the level
  // growing from 0 to 2. The two nodes that split are the ones given trained models above.
  models.tree = *tree_node({1, 2, 3}, 0, tree_node({1}, 1), tree_node({2, 3}, 1, tree_node({2}, 2), tree_node({3}, 2)));
  // Without the encoder, ssm_state stays empty and the models_file target skips its
  // state_dict_from_ivalue step, so the two files take different branches there.
  if (with_encoder) {
    StateDict encoder;
    encoder.insert("ssm.in_proj.weight", torch::linspace(0, 1, 20).reshape({4, 5}));
    encoder.insert("ssm.A_log", torch::zeros({4, 2}, torch::kDouble));
    models.ssm_state = state_dict_to_ivalue(encoder);
  }
  models.d_model = 4;
  models.d_state = 2;
  return models;
}

// A models file is itself pickle data, so the same bytes seed both targets: one just parses them,
// the other also interprets the result.
void models_files() {
  for (const bool encoder : {true, false}) {
    const std::string bytes =
        written_by([&](const std::string& path) { write_models_file(small_models_file(encoder), path); }, ".pkl");
    const std::string name = encoder ? "real-models.pkl" : "real-models-no-encoder.pkl";
    put("models_file", name, bytes);
    put("pickle", name, bytes);
  }
  put("models_file", "crafted-shared-subtree.pkl", shared_subtree_models_pickle(24));
  put("pickle", "crafted-shared-list.pkl", shared_nest_pickle("list", 24));
  put("pickle", "crafted-shared-dict.pkl", shared_nest_pickle("dict", 24));
  auto record = new_record();
  // The last letter takes two bytes in UTF-8, so the text has four characters in five bytes.
  record.insert("text", std::string("caf\xc3\xa9"));
  // The integers straddle storage widths: 255 is the most an unsigned byte holds, 65536 the first
  // value past two bytes, 2^40 needs more than four, and -1 needs a sign.
  record.insert("numbers", c10::List<int64_t>({0, -1, 255, 65536, int64_t{1} << 40}));
  // Both values are exact in half precision, so the conversion loses nothing.
  record.insert("half", torch::tensor({1.5, -2.0}).to(torch::kHalf));
  record.insert("flags", torch::tensor({true, false}));
  record.insert("bytes", torch::arange(6, torch::kUInt8).reshape({2, 3}));
  // A shape of 0 by 3 has dimensions but no elements, so its storage is empty.
  record.insert("empty", torch::zeros({0, 3}));
  record.insert("none", c10::IValue());
  record.insert("ratio", 0.25);
  put("pickle", "real-record.pkl", pickle_dumps(record));
}

// ------------------------------------------------------------ weight files

void weight_files() {
  // Mixes ranks and dtypes: float tensors of four and one dimensions, a double vector and an int64
  // scalar without dimensions.
  StateDict state;
  state.insert("conv.weight", torch::linspace(-1, 1, 12).reshape({2, 1, 2, 3}));
  state.insert("conv.bias", torch::tensor({0.5f, -0.5f}));
  state.insert("bn.running_mean", torch::zeros({2}, torch::kDouble));
  state.insert("bn.num_batches_tracked", torch::tensor(int64_t{9}));
  put("weights", "real-state-dict.pth",
      written_by([&](const std::string& path) { write_state_dict(state, path); }, ".pth"));
  // Nests the same state one level down, beside an integer and a list of strings. The weights
  // target treats the top level as the state dictionary and so meets values that are not tensors,
  // which is why the seed is called crafted.
  auto record = new_record();
  record.insert("state", state_dict_to_ivalue(state));
  record.insert("epoch", int64_t{12});
  record.insert("names", c10::List<std::string>({"a", "b"}));
  put("weights", "crafted-record.pt", written_by([&](const std::string& path) { write_record(record, path); }, ".pt"));
}

// -------------------------------------------------------------- .mat files

// Writes through matio a file holding what the fixture writers cannot: text,
// a cell array, a struct and a sparse matrix.
std::string other_classes(mat_ft version) {
  // The lambda captures `version` by reference, which is fine because written_by runs it before
  // returning.
  return written_by(
      [&](const std::string& path) {
        mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, version);
        if (mat == nullptr) throw std::runtime_error("matio cannot create " + path);
        size_t text_dims[2] = {1, 5};
        char text[] = "hello";
        // With options 0 matio copies the data, so freeing the variable leaves the local arrays
        // alone. The dims count 5 characters, without the terminator of `text`.
        matvar_t* var = Mat_VarCreate("text", MAT_C_CHAR, MAT_T_UINT8, 2, text_dims, text, 0);
        Mat_VarWrite(mat, var, MAT_COMPRESSION_NONE);
        Mat_VarFree(var);

        size_t cell_dims[2] = {1, 2};
        // Created without data, then filled. The cell takes over the variables put in it and
        // Mat_VarFree(cell) releases them, so freeing them separately would free them twice. The
        // struct below owns its fields in the same way.
        matvar_t* cell = Mat_VarCreate("cell", MAT_C_CELL, MAT_T_CELL, 2, cell_dims, nullptr, 0);
        double numbers[3] = {1, 2, 3};
        size_t number_dims[2] = {1, 3};
        Mat_VarSetCell(cell, 0, Mat_VarCreate("", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, number_dims, numbers, 0));
        Mat_VarSetCell(cell, 1, Mat_VarCreate("", MAT_C_CHAR, MAT_T_UINT8, 2, text_dims, text, 0));
        Mat_VarWrite(mat, cell, MAT_COMPRESSION_NONE);
        Mat_VarFree(cell);

        size_t struct_dims[2] = {1, 1};
        const char* fields[2] = {"a", "b"};
        matvar_t* record = Mat_VarCreateStruct("record", 2, struct_dims, fields, 2);
        Mat_VarSetStructFieldByName(record, "a", 0,
                                    Mat_VarCreate("", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, number_dims, numbers, 0));
        Mat_VarSetStructFieldByName(record, "b", 0,
                                    Mat_VarCreate("", MAT_C_CHAR, MAT_T_UINT8, 2, text_dims, text, 0));
        Mat_VarWrite(mat, record, MAT_COMPRESSION_NONE);
        Mat_VarFree(record);

        // Compressed columns: the entries of column j run from column_start[j] up to
        // column_start[j + 1]. So column 0 holds 4 at row 0, column 1 is empty and column 2 holds
        // 5 at row 2. The starts number one more than the columns, and the last equals the count
        // of values, 2.
        mat_uint32_t row_index[2] = {0, 2};
        mat_uint32_t column_start[4] = {0, 1, 1, 2};
        double sparse_values[2] = {4, 5};
        mat_sparse_t sparse{};
        sparse.nzmax = 2;
        sparse.ir = row_index;
        sparse.nir = 2;
        sparse.jc = column_start;
        sparse.njc = 4;
        sparse.ndata = 2;
        sparse.data = sparse_values;
        size_t sparse_dims[2] = {3, 3};
        matvar_t* matrix = Mat_VarCreate("sparse", MAT_C_SPARSE, MAT_T_DOUBLE, 2, sparse_dims, &sparse,
                                         MAT_F_DONT_COPY_DATA);
        Mat_VarWrite(mat, matrix, MAT_COMPRESSION_NONE);
        // The data is the local `sparse`, which was not copied; clearing the pointer keeps
        // Mat_VarFree away from stack memory.
        matrix->data = nullptr;
        Mat_VarFree(matrix);
        Mat_Close(mat);
      },
      ".mat");
}

// The same 2 by 3 values go out in each numeric class and as logical. They fit the narrowest of
// them, int8, and the unequal sides make swapped axes show. The logical variable stores ones, as
// no value is zero.
std::vector<MatVariable> every_class() {
  const torch::Tensor small = torch::tensor({{1, 2, 3}, {4, 5, 6}});
  std::vector<MatVariable> variables;
  const std::vector<std::pair<const char*, MatClass>> classes = {
      {"d", MatClass::Double}, {"s", MatClass::Single}, {"i8", MatClass::Int8},     {"u8", MatClass::UInt8},
      {"i16", MatClass::Int16}, {"u16", MatClass::UInt16}, {"i32", MatClass::Int32}, {"u32", MatClass::UInt32},
      {"i64", MatClass::Int64}, {"u64", MatClass::UInt64}, {"b", MatClass::Logical}};
  for (const auto& [name, mat_class] : classes) variables.push_back({name, small, mat_class});
  // The largest value is 10201, at the last row, column and band, too large for the 8-bit classes.
  variables.push_back({"cube", index_encoded_cube(2, 3, 2), MatClass::Double});
  variables.push_back({"empty", torch::zeros({0, 3}), MatClass::Double});
  return variables;
}

// The classes a v4 file holds.
std::vector<MatVariable> v4_classes() {
  // A v4 matrix has two dimensions and one of six number types, so int8, the 64-bit and unsigned
  // 32-bit integers, logical and the cube are left out.
  const torch::Tensor small = torch::tensor({{1, 2, 3}, {4, 5, 6}});
  return {{"d", small, MatClass::Double},  {"s", small, MatClass::Single}, {"i32", small, MatClass::Int32},
          {"i16", small, MatClass::Int16}, {"u16", small, MatClass::UInt16}, {"u8", small, MatClass::UInt8}};
}

std::string mat_of(const std::vector<MatVariable>& variables, MatVersion version) {
  return written_by([&](const std::string& path) { write_mat(path, variables, version); }, ".mat");
}

// `big_endian` here covers just the file header. The elements come already encoded, so their
// builders must be given the same flag.
std::string raw_v5(const std::vector<std::string>& elements, bool big_endian = false) {
  return written_by([&](const std::string& path) { write_raw_v5(path, elements, big_endian); }, ".mat");
}

void mat_files() {
  put("mat", "real-v5.mat", mat_of(every_class(), MatVersion::V5));
  put("mat", "real-v5-compressed.mat", mat_of(every_class(), MatVersion::V5Compressed));
  put("mat", "real-v4.mat", mat_of(v4_classes(), MatVersion::V4));
  put("mat", "real-v5-other-classes.mat", other_classes(MAT_FT_MAT5));

  // Four doubles, 32 bytes, in column order: 1, 3, 2, 4. The arrays below are copies of `plain`
  // with one aspect bent, except for the cube.
  const std::string values = stored_bytes(torch::tensor({{1.0, 2.0}, {3.0, 4.0}}), MatClass::Double);
  RawV5Array plain;
  plain.name = "x";
  plain.dims = {2, 2};
  plain.real = values;
  RawV5Array complex = plain;
  complex.complex = true;
  complex.imag = values;
  // Still an array of class double, but its values are stored as single bytes: 4 bytes of data for
  // the same 2 by 2 dims.
  RawV5Array as_uint8 = plain;
  as_uint8.stored_as = MatClass::UInt8;
  as_uint8.real = stored_bytes(torch::tensor({{1, 2}, {3, 4}}), MatClass::UInt8);
  RawV5Array short_data = plain;
  // The tag announces 16 bytes, two doubles, where the dims call for four; all 32 bytes still
  // follow.
  short_data.declared_data_bytes = 16;
  RawV5Array big = plain;
  // The values stay little-endian here, as v5_array_element swaps them itself; swapping them
  // beforehand would undo it.
  big.big_endian = true;
  RawV5Array cube;
  cube.name = "c";
  cube.dims = {2, 2, 2};
  cube.mat_class = MatClass::Single;
  cube.real = stored_bytes(torch::arange(8, torch::kFloat).reshape({2, 2, 2}), MatClass::Single);
  put("mat", "crafted-v5-complex.mat", raw_v5({v5_array_element(complex)}));
  put("mat", "crafted-v5-stored-as-uint8.mat", raw_v5({v5_compressed(v5_array_element(as_uint8))}));
  put("mat", "crafted-v5-short-data.mat", raw_v5({v5_array_element(short_data)}));
  put("mat", "crafted-v5-big-endian.mat", raw_v5({v5_array_element(big), v5_compressed(v5_array_element(big), true)}, true));
  // The name x occurs twice, with a compressed variable between the two.
  put("mat", "crafted-v5-twice.mat",
      raw_v5({v5_array_element(plain), v5_compressed(v5_array_element(cube)), v5_array_element(plain)}));

  put("mat_v73", "real-v73.mat", mat_of(every_class(), MatVersion::V73));
  put("mat_v73", "real-v73-other-classes.mat", other_classes(MAT_FT_MAT73));
  // Two of the four slices along the last dimension are written; the chunks of the others are
  // never given any data.
  put("mat_v73", "crafted-v73-unwritten-chunks.mat",
      written_by([](const std::string& path) { write_v73_unwritten(path, "cube", {3, 2, 4}, true, 2); }, ".mat"));
  put("mat_v73", "crafted-v73-unwritten.mat",
      written_by([](const std::string& path) { write_v73_unwritten(path, "cube", {3, 2, 4}, false); }, ".mat"));
  put("mat_v73", "real-v73-unfiltered-edges.mat", written_by(
      [](const std::string& path) {
        // add_v73_chunked opens an existing file, so an empty v7.3 container comes first.
        write_mat(path, {}, MatVersion::V73);
        // HDF5 sees the 3 by 4 by 5 cube as 5 by 4 by 3, so chunks of 4 by 3 by 1 hang over its
        // first two axes. Taking off 300 gives values from -300 to 20004, which include negatives
        // and fit int16.
        add_v73_chunked(path, {"cube", index_encoded_cube(3, 4, 5) - 300, MatClass::Int16},
                        {{4, 3, 1}, true, true, true, true});
        add_v73_chunked(path, {"gt", torch::arange(20).reshape({4, 5}) % 7, MatClass::UInt8},
                        {{3, 3}, false, true, false, true});
      },
      ".mat"));
}

// A v7.3 file of `variable` whose chunks over its edges are left unfiltered.
std::string unfiltered_edges(const MatVariable& variable, const std::vector<uint64_t>& chunk) {
  // `chunk` is in HDF5's axis order, the reverse of the tensor's. To leave partial chunks at all,
  // it must not divide the reversed dims evenly: {2, 3, 1} over 3 bands, 8 columns and 6 rows
  // overhangs the first two.
  return written_by(
      [&](const std::string& path) {
        write_mat(path, {}, MatVersion::V73);
        add_v73_chunked(path, variable, {chunk, true, true, true, true});
      },
      ".mat");
}

// ------------------------------------------------------------------ scenes

std::string scene_pair(const std::string& data, const std::string& gt) { return data + fuzz::kSceneSeparator + gt; }

void scenes() {
  // 6 rows, 8 columns, 3 bands and 3 classes: 144 values, well under kMaxSceneValues. The fixed
  // seed keeps the noise the same from one run to the next.
  const SyntheticScene scene = make_synthetic_scene(6, 8, 3, 3, 7);
  for (const auto& [name, version] : std::vector<std::pair<std::string, MatVersion>>{
           {"real-v5.scene", MatVersion::V5},
           {"real-v5-compressed.scene", MatVersion::V5Compressed},
           {"real-v73.scene", MatVersion::V73}}) {
    put("scene", name,
        scene_pair(mat_of({{"cube", scene.cube, MatClass::Double}}, version),
                   mat_of({{"gt", scene.labels, MatClass::UInt8}}, version)));
  }
  put("scene", "real-v73-unfiltered-edges.scene",
      scene_pair(unfiltered_edges({"cube", scene.cube, MatClass::Double}, {2, 3, 1}),
                 unfiltered_edges({"gt", scene.labels, MatClass::UInt8}, {3, 4})));
  // v4 holds no three-dimensional array: a v5 cube with v4 labels.
  put("scene", "real-v4-labels.scene",
      scene_pair(mat_of({{"cube", scene.cube, MatClass::Single}}, MatVersion::V5Compressed),
                 mat_of({{"gt", scene.labels, MatClass::Double}}, MatVersion::V4)));
  // Both variables in each file, labels of a wide class, a cube holding a NaN.
  put("scene", "crafted-both-in-each.scene",
      scene_pair(mat_of({{"cube", scene.cube, MatClass::Double}, {"gt", scene.labels, MatClass::UInt16}},
                        MatVersion::V5),
                 mat_of({{"gt", scene.labels, MatClass::Int32}, {"cube", scene.cube, MatClass::Single}},
                        MatVersion::V5Compressed)));
  // A clone, because the seed after this one writes scene.cube again and must not get the NaN.
  torch::Tensor with_nan = scene.cube.clone();
  with_nan[1][2][0] = std::nan("");
  put("scene", "crafted-nan.scene",
      scene_pair(mat_of({{"cube", with_nan, MatClass::Double}}, MatVersion::V5),
                 mat_of({{"gt", scene.labels, MatClass::UInt8}}, MatVersion::V5)));
  // Labels of 5 rows against a cube of 6.
  put("scene", "crafted-labels-of-other-size.scene",
      scene_pair(mat_of({{"cube", scene.cube, MatClass::Double}}, MatVersion::V5),
                 mat_of({{"gt", scene.labels.narrow(0, 0, 5), MatClass::UInt8}}, MatVersion::V5)));
}

}  // namespace

// A wrong argument count exits with 2 before anything is written. The four groups don't depend on
// each other's output, just on corpus_dir.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR/corpus\n", argv[0]);
    return 2;
  }
  corpus_dir = argv[1];
  models_files();
  weight_files();
  mat_files();
  scenes();
  return 0;
}
