// Writes scenes for read_files that hold the same values stored in different
// chunk layouts: a cube of a scene's spectra tiled to ROWS x COLUMNS pixels,
// stored as int16 in MATLAB's v7.3 layout (its 512-byte user block and
// header, MATLAB_class attributes, HDF5's oldest format: chunks indexed by a
// version-1 B-tree, as MATLAB writes them), and its label map tiled alike.
//
//   make_chunked_scene --cube CUBE_V73.mat --gt LABELS_V73.mat --out DIR
//       [--rows 1096] [--columns 715] [--chunk B,C,R]... [--filters deflate]
//       [--unfiltered-edges] [--v5]
//
// Each --chunk (HDF5's order: bands, columns, rows; by default 128,32,1, the
// layout of MATLAB's Salinas-A, and 204,64,64) gives DIR/cube_B_C_R.mat;
// --filters is a comma-separated list of shuffle, deflate and fletcher32;
// --unfiltered-edges leaves the chunks over the cube's edges unfiltered
// (HDF5's newer format). The labels go to DIR/gt.mat, and with --v5 the
// same values to DIR/cube_v5.mat and DIR/gt_v5.mat. The sources are read
// with HDF5: each holds one variable.

#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif
#include <matio.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string cube;
  std::string gt;
  std::string out;
  hsize_t rows = 1096;
  hsize_t columns = 715;
  std::vector<std::vector<hsize_t>> chunks;
  bool shuffle = false, deflate = true, fletcher32 = false;
  bool unfiltered_edges = false;
  bool v5 = false;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--cube") {
      options.cube = value();
    } else if (arg == "--gt") {
      options.gt = value();
    } else if (arg == "--out") {
      options.out = value();
    } else if (arg == "--rows") {
      options.rows = std::stoull(value());
    } else if (arg == "--columns") {
      options.columns = std::stoull(value());
    } else if (arg == "--chunk") {
      std::vector<hsize_t> chunk;
      for (const std::string& part : split(value())) chunk.push_back(std::stoull(part));
      if (chunk.size() != 3) throw std::invalid_argument("--chunk takes B,C,R");
      options.chunks.push_back(chunk);
    } else if (arg == "--filters") {
      options.deflate = false;
      for (const std::string& name : split(value())) {
        if (name == "shuffle") {
          options.shuffle = true;
        } else if (name == "deflate") {
          options.deflate = true;
        } else if (name == "fletcher32") {
          options.fletcher32 = true;
        } else {
          throw std::invalid_argument("unknown filter " + name);
        }
      }
    } else if (arg == "--unfiltered-edges") {
      options.unfiltered_edges = true;
    } else if (arg == "--v5") {
      options.v5 = true;
    } else {
      throw std::invalid_argument(
          "usage: make_chunked_scene --cube CUBE_V73.mat --gt LABELS_V73.mat --out DIR [--rows R] [--columns C] "
          "[--chunk B,C,R]... [--filters deflate] [--unfiltered-edges] [--v5]");
    }
  }
  if (options.cube.empty() || options.gt.empty() || options.out.empty()) {
    throw std::invalid_argument("--cube, --gt and --out are needed");
  }
  if (options.chunks.empty()) options.chunks = {{128, 32, 1}, {204, 64, 64}};
  return options;
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The one dataset of a v7.3 file as doubles, and its dimensions (HDF5's order).
std::vector<double> read_only_dataset(const std::string& path, std::vector<hsize_t>& dims) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  check(file >= 0, "cannot open " + path);
  std::string name;
  H5Literate(
      file, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
      [](hid_t, const char* link, const H5L_info_t*, void* out) -> herr_t {
        *static_cast<std::string*>(out) = link;
        return 1;
      },
      &name);
  const hid_t dataset = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  check(dataset >= 0, "no dataset in " + path);
  const hid_t space = H5Dget_space(dataset);
  dims.assign(static_cast<size_t>(H5Sget_simple_extent_ndims(space)), 0);
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  std::vector<double> values(static_cast<size_t>(H5Sget_simple_extent_npoints(space)));
  check(H5Dread(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0, "cannot read " + path);
  H5Sclose(space);
  H5Dclose(dataset);
  H5Fclose(file);
  return values;
}

// A v7.3 file holding `name` of MATLAB class `matlab_class` (HDF5's dims
// `dims`, stored as `type`) in chunks of `chunk`.
void write_v73(const std::string& path, const std::string& name, const std::string& matlab_class, hid_t type,
               hid_t memory_type, const void* values, const std::vector<hsize_t>& dims,
               const std::vector<hsize_t>& chunk, const Options& options, bool filtered) {
  const hid_t create = H5Pcreate(H5P_FILE_CREATE);
  H5Pset_userblock(create, 512);
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  if (options.unfiltered_edges && filtered) H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, access);
  check(file >= 0, "cannot create " + path);
  const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(layout, static_cast<int>(chunk.size()), chunk.data());
  if (filtered && options.shuffle) H5Pset_shuffle(layout);
  if (filtered && options.deflate) H5Pset_deflate(layout, 3);
  if (filtered && options.fletcher32) H5Pset_fletcher32(layout);
  if (filtered && options.unfiltered_edges) H5Pset_chunk_opts(layout, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS);
  const hid_t dataset = H5Dcreate2(file, name.c_str(), type, space, H5P_DEFAULT, layout, H5P_DEFAULT);
  check(dataset >= 0, "cannot create " + name + " in " + path);
  check(H5Dwrite(dataset, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0, "cannot write " + path);
  const hid_t text = H5Tcopy(H5T_C_S1);
  H5Tset_size(text, matlab_class.size());
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(dataset, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, text, matlab_class.c_str());
  H5Aclose(attribute);
  H5Sclose(scalar);
  H5Tclose(text);
  H5Dclose(dataset);
  H5Pclose(layout);
  H5Sclose(space);
  H5Fclose(file);
  H5Pclose(access);
  H5Pclose(create);
  // MATLAB's header at the start of the user block.
  std::string header =
      "MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Mon Jan  1 00:00:00 2024 HDF5 schema 1.00 .";
  header.resize(116, ' ');
  header += std::string(8, '\0') + std::string("\x00\x02", 2) + "IM";
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

// A v5 file (compressed) holding `name`: MATLAB's dims `dims`, column-major values.
void write_v5(const std::string& path, const std::string& name, matio_classes mat_class, matio_types type,
              const void* values, std::vector<size_t> dims) {
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  check(mat != nullptr, "cannot create " + path);
  matvar_t* variable = Mat_VarCreate(name.c_str(), mat_class, type, static_cast<int>(dims.size()), dims.data(),
                                     const_cast<void*>(values), MAT_F_DONT_COPY_DATA);
  check(variable != nullptr && Mat_VarWrite(mat, variable, MAT_COMPRESSION_ZLIB) == 0, "cannot write " + path);
  Mat_VarFree(variable);
  Mat_Close(mat);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    std::vector<hsize_t> cube_dims, gt_dims;
    const std::vector<double> cube = read_only_dataset(options.cube, cube_dims);  // bands, columns, rows
    const std::vector<double> gt = read_only_dataset(options.gt, gt_dims);        // columns, rows
    check(cube_dims.size() == 3 && gt_dims.size() == 2 && gt_dims[0] == cube_dims[1] && gt_dims[1] == cube_dims[2],
          "the cube and labels do not match");
    const hsize_t bands = cube_dims[0], columns = options.columns, rows = options.rows;
    // HDF5's order, row-major: MATLAB's rows x columns (x bands), column-major.
    std::vector<int16_t> tiled(static_cast<size_t>(bands * columns * rows));
    std::vector<uint8_t> label_map(static_cast<size_t>(columns * rows));
    for (hsize_t c = 0; c < columns; ++c) {
      for (hsize_t r = 0; r < rows; ++r) {
        const hsize_t from_c = c % cube_dims[1], from_r = r % cube_dims[2];
        label_map[c * rows + r] = static_cast<uint8_t>(gt[from_c * gt_dims[1] + from_r]);
        for (hsize_t b = 0; b < bands; ++b) {
          tiled[(b * columns + c) * rows + r] =
              static_cast<int16_t>(cube[(b * cube_dims[1] + from_c) * cube_dims[2] + from_r]);
        }
      }
    }
    for (const std::vector<hsize_t>& chunk : options.chunks) {
      const std::string path = options.out + "/cube_" + std::to_string(chunk[0]) + "_" + std::to_string(chunk[1]) +
                               "_" + std::to_string(chunk[2]) + ".mat";
      write_v73(path, "cube", "int16", H5T_STD_I16LE, H5T_NATIVE_INT16, tiled.data(), {bands, columns, rows}, chunk,
                options, true);
      std::printf("%s\n", path.c_str());
    }
    write_v73(options.out + "/gt.mat", "gt", "uint8", H5T_STD_U8LE, H5T_NATIVE_UINT8, label_map.data(),
              {columns, rows}, {64, 64}, options, false);
    std::printf("%s/gt.mat\n", options.out.c_str());
    if (options.v5) {
      write_v5(options.out + "/cube_v5.mat", "cube", MAT_C_INT16, MAT_T_INT16, tiled.data(),
               {static_cast<size_t>(rows), static_cast<size_t>(columns), static_cast<size_t>(bands)});
      write_v5(options.out + "/gt_v5.mat", "gt", MAT_C_UINT8, MAT_T_UINT8, label_map.data(),
               {static_cast<size_t>(rows), static_cast<size_t>(columns)});
      std::printf("%s/cube_v5.mat\n%s/gt_v5.mat\n", options.out.c_str(), options.out.c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_chunked_scene: %s\n", error.what());
    return 1;
  }
  return 0;
}
