#include "velkor/datasets/mat_internal.h"

#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "velkor/utils/errors.h"

// v7.3 .mat files: HDF5 with MATLAB's attributes. matio lists such a file one
// variable at a time, and HDF5 walks the root group's name index from its
// start for each, so n variables cost n^2 steps (a label file of 20,000
// scalars takes minutes). Here the root group is walked once, and each
// variable is described and read as matio 1.5 describes and reads it: the
// same classes, dimensions and values, and a refusal wherever it fails.

namespace velkor {
namespace detail {

namespace {

// An HDF5 identifier closed on every path out.
struct Hdf5Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  ~Hdf5Handle() {
    if (id >= 0) close(id);
  }
  Hdf5Handle(hid_t id_, herr_t (*close_)(hid_t)) : id(id_), close(close_) {}
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;
};

// HDF5 prints its error stack when a call fails unless told not to; the
// reader turns failures into its own errors instead.
class Hdf5Silence {
 public:
  Hdf5Silence() {
    H5Eget_auto2(H5E_DEFAULT, &handler_, &data_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  }
  ~Hdf5Silence() { H5Eset_auto2(H5E_DEFAULT, handler_, data_); }
  Hdf5Silence(const Hdf5Silence&) = delete;
  Hdf5Silence& operator=(const Hdf5Silence&) = delete;

 private:
  H5E_auto2_t handler_ = nullptr;
  void* data_ = nullptr;
};

#if H5_VERSION_GE(1, 12, 0)
using ObjectInfo = H5O_info1_t;
#else
using ObjectInfo = H5O_info_t;
#endif

// The HDF5 call that failed last, worded as matio reports it:
// "HDF5 error #000 in H5Aopen_by_name()".
std::string hdf5_error() {
  std::string function;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* error, void* out) -> herr_t {
        if (n == 0 && error->func_name != nullptr) *static_cast<std::string*>(out) = error->func_name;
        return 0;
      },
      &function);
  return "HDF5 error #000 in " + printable(function) + "()";
}

[[noreturn]] void hdf5_failure(const std::string& path) {
  throw ValueError("Cannot read '" + path + "': " + hdf5_error());
}

// A variable matio cannot describe without any HDF5 call failing ends its
// walk over the root group, which it reports as that walk's failure.
[[noreturn]] void listing_failure(const std::string& path) {
  throw ValueError("Cannot read '" + path + "': HDF5 error #000 in H5Literate()");
}

// A dataset of a v7.3 file must have all its data written: HDF5 hands back
// fill values for storage never written. `name` is the variable's.
void check_hdf5_storage(hid_t file, hid_t dataset, const std::string& name, const std::string& path) {
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  Hdf5Handle create_list{H5Dget_create_plist(dataset), H5Pclose};
  if (space.id < 0 || type.id < 0 || create_list.id < 0) layout_error(path, name, "cannot be read");
  const hssize_t points = H5Sget_simple_extent_npoints(space.id);
  const size_t type_size = H5Tget_size(type.id);
  uint64_t declared = 0;
  if (points < 0 || type_size == 0 || !multiply(static_cast<uint64_t>(points), type_size, declared)) {
    layout_error(path, name, "has a malformed size");
  }
  if (declared == 0) return;
  if (H5Pget_external_count(create_list.id) != 0) layout_error(path, name, "keeps its data in another file");

  H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
  H5Dget_space_status(dataset, &status);
  const H5D_layout_t layout = H5Pget_layout(create_list.id);
  if (layout == H5D_CHUNKED) {
    const int rank = H5Sget_simple_extent_ndims(space.id);
    std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
    std::vector<hsize_t> chunk(dims.size());
    if (rank <= 0 || H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) != rank ||
        H5Pget_chunk(create_list.id, rank, chunk.data()) != rank) {
      layout_error(path, name, "has a malformed chunk layout");
    }
    uint64_t expected = 1;
    for (int i = 0; i < rank; ++i) {
      if (chunk[i] == 0 || !multiply(expected, (dims[i] + chunk[i] - 1) / chunk[i], expected)) {
        layout_error(path, name, "has a malformed chunk layout");
      }
    }
    hsize_t stored = 0;
    // HDF5 1.10 refuses H5S_ALL here; the dataset's own space selects all.
    if (H5Dget_num_chunks(dataset, space.id, &stored) < 0) layout_error(path, name, "cannot be read");
    if (stored < expected) {
      layout_error(path, name, "is missing data: only " + std::to_string(stored) + " of its " +
                                   std::to_string(expected) + " chunks were written");
    }
  } else if (layout == H5D_CONTIGUOUS || layout == H5D_COMPACT) {
    if (status != H5D_SPACE_STATUS_ALLOCATED) layout_error(path, name, "has no data: it was never written");
    const hsize_t storage = H5Dget_storage_size(dataset);
    if (storage != declared) {
      layout_error(path, name, "stores " + std::to_string(storage) + " bytes of the " + std::to_string(declared) +
                                   " its size calls for");
    }
    if (layout == H5D_CONTIGUOUS) {
      const haddr_t address = H5Dget_offset(dataset);
      hsize_t file_size = 0;
      if (address == HADDR_UNDEF || H5Fget_filesize(file, &file_size) < 0 || address > file_size ||
          declared > file_size - address) {
        layout_error(path, name, "is cut short: the file ends inside its data");
      }
    }
  } else {
    layout_error(path, name, "has a storage layout this reader does not take");
  }
}

// One link of the root group: its name and when it was created, where the
// file keeps creation order.
struct Hdf5Link {
  std::string name;
  int64_t creation = 0;
};

#if H5_VERSION_GE(1, 12, 0)
using LinkInfo = H5L_info2_t;
#else
using LinkInfo = H5L_info_t;
#endif

// The root group's links by name in HDF5's own order of its name index (the
// names' order in MATLAB's files), in one walk that stops at the group's link
// count, as matio's walk does. Where HDF5 fails on the way, the links before
// are kept and `failure` says what failed: matio lists up to that point.
struct RootDirectory {
  std::vector<Hdf5Link> links;
  std::string failure;
};

RootDirectory root_directory(hid_t root, hsize_t link_count) {
  struct Walk {
    RootDirectory directory;
    hsize_t link_count;
  } walk{{}, link_count};
  hsize_t start = 0;
  const herr_t status = H5Literate(
      root, H5_INDEX_NAME, H5_ITER_NATIVE, &start,
      [](hid_t, const char* name, const LinkInfo* info, void* out) -> herr_t {
        Walk& walk = *static_cast<Walk*>(out);
        walk.directory.links.push_back({name, info->corder_valid ? info->corder : 0});
        return walk.directory.links.size() < walk.link_count ? 0 : 1;
      },
      &walk);
  if (status < 0) walk.directory.failure = hdf5_error();
  return walk.directory;
}

// A root variable as matio describes it.
struct Hdf5Variable {
  std::string name;
  matio_classes class_type = MAT_C_EMPTY;
  bool is_logical = false;
  bool is_complex = false;
  std::vector<int64_t> shape;
  uint64_t write_order = 0;  // creation order, else the object's address
};

// A scalar integer attribute read as `memory_type`; false when it is absent.
bool read_number_attribute(hid_t object, const char* attribute_name, hid_t memory_type, void* out,
                           const std::string& variable, const std::string& path) {
  const htri_t exists = H5Aexists_by_name(object, ".", attribute_name, H5P_DEFAULT);
  if (exists < 0) hdf5_failure(path);
  if (exists == 0) return false;
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", attribute_name, H5P_DEFAULT, H5P_DEFAULT), H5Aclose};
  if (attribute.id < 0) hdf5_failure(path);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) hdf5_failure(path);
  if (H5Sget_simple_extent_npoints(space.id) != 1) {
    layout_error(path, variable, "has a malformed " + std::string(attribute_name) + " attribute");
  }
  if (H5Aread(attribute.id, memory_type, out) < 0) hdf5_failure(path);
  return true;
}

// The class from the MATLAB_class attribute, which every variable must have.
// A string names the class; "logical" and classes matio does not know take
// their integer type from MATLAB_int_decode; any other type leaves it empty.
void read_class(hid_t object, const std::string& path, Hdf5Variable& variable) {
  // matio takes each object's name first, and fails where it cannot.
  if (H5Iget_name(object, nullptr, 0) < 0) hdf5_failure(path);
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_class", H5P_DEFAULT, H5P_DEFAULT), H5Aclose};
  if (attribute.id < 0) hdf5_failure(path);
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (type.id < 0) hdf5_failure(path);
  if (H5Tget_class(type.id) != H5T_STRING) return;
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) hdf5_failure(path);
  // A class name is a short word; a longer text is no class.
  const size_t size = H5Tget_size(type.id);
  if (H5Sget_simple_extent_npoints(space.id) != 1 || size == 0 || size > 4096) {
    layout_error(path, variable.name, "has a malformed class");
  }
  std::string text(size + 1, '\0');
  Hdf5Handle text_type{H5Tcopy(H5T_C_S1), H5Tclose};
  if (text_type.id < 0 || H5Tset_size(text_type.id, size) < 0) hdf5_failure(path);
  if (H5Aread(attribute.id, text_type.id, text.data()) < 0) hdf5_failure(path);
  text.resize(std::strlen(text.c_str()));

  static const std::map<std::string, matio_classes> classes = {
      {"cell", MAT_C_CELL},     {"struct", MAT_C_STRUCT}, {"object", MAT_C_OBJECT}, {"char", MAT_C_CHAR},
      {"sparse", MAT_C_SPARSE}, {"double", MAT_C_DOUBLE}, {"single", MAT_C_SINGLE}, {"int8", MAT_C_INT8},
      {"uint8", MAT_C_UINT8},   {"int16", MAT_C_INT16},   {"uint16", MAT_C_UINT16}, {"int32", MAT_C_INT32},
      {"uint32", MAT_C_UINT32}, {"int64", MAT_C_INT64},   {"uint64", MAT_C_UINT64}, {"function", MAT_C_FUNCTION}};
  const auto known = classes.find(text);
  variable.class_type = known != classes.end() ? known->second : MAT_C_EMPTY;
  if (variable.class_type == MAT_C_EMPTY || variable.class_type == MAT_C_CHAR) {
    int int_decode = 0;
    read_number_attribute(object, "MATLAB_int_decode", H5T_NATIVE_INT, &int_decode, variable.name, path);
    if (variable.class_type == MAT_C_EMPTY) {
      variable.is_logical = text == "logical";
      if (int_decode == 1) variable.class_type = MAT_C_UINT8;
      if (int_decode == 2) variable.class_type = MAT_C_UINT16;
      if (int_decode == 4) variable.class_type = MAT_C_UINT32;
    }
  }
}

// What describing a variable carries along: the file, its path and the
// variable's name for messages, and the objects inside cells and structs
// described so far in the file. References may lead back to an object or
// share one among many cells; each is described once.
struct Hdf5Walk {
  hid_t file;
  const std::string& path;
  std::string variable;
  std::set<haddr_t>& described;
};

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth);
void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth);

// An element of a cell or a field of a struct, described as a variable of its
// own is; matio refuses the variable where one cannot be.
void describe_nested(hid_t object, Hdf5Walk& walk, int depth) {
  if (depth > 16) layout_error(walk.path, walk.variable, "is nested too deeply");
  ObjectInfo info;
  if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) hdf5_failure(walk.path);
  if (!walk.described.insert(info.addr).second) return;
  Hdf5Variable nested;
  nested.name = walk.variable;
  const H5I_type_t kind = H5Iget_type(object);
  if (kind == H5I_DATASET) describe_dataset(object, walk, nested, depth);
  if (kind == H5I_GROUP) describe_group(object, walk, nested, depth);
}

// The objects that the references held in `dataset` point to; it must hold
// `count` of them.
void describe_referenced(hid_t dataset, uint64_t count, Hdf5Walk& walk, int depth) {
  if (count == 0) return;
  // The references are read in full: their storage must be there first.
  check_hdf5_storage(walk.file, dataset, walk.variable, walk.path);
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) hdf5_failure(walk.path);
  const hssize_t stored = H5Sget_simple_extent_npoints(space.id);
  if (stored < 0) hdf5_failure(walk.path);
  std::vector<hobj_ref_t> references(static_cast<size_t>(stored));
  if (H5Dread(dataset, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, references.data()) < 0) {
    hdf5_failure(walk.path);
  }
  if (static_cast<uint64_t>(stored) != count) layout_error(walk.path, walk.variable, "has malformed dimensions");
  for (hobj_ref_t& reference : references) {
    Hdf5Handle object{H5Rdereference2(dataset, H5P_DEFAULT, H5R_OBJECT, &reference), H5Oclose};
    if (object.id < 0) hdf5_failure(walk.path);
    describe_nested(object.id, walk, depth + 1);
  }
}

// Elements of an array of `shape`, or matio's overflow report.
uint64_t element_count(const std::vector<int64_t>& shape, const std::string& path) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (!multiply(count, static_cast<uint64_t>(d), count)) {
      throw ValueError("Cannot read '" + path + "': Integer multiplication overflow");
    }
  }
  return count;
}

// A dataset's dimensions in MATLAB's order (HDF5 lists them reversed).
std::vector<int64_t> matlab_dims(hid_t dataset, const std::string& path) {
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) hdf5_failure(path);
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank < 0) hdf5_failure(path);
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) < 0) hdf5_failure(path);
  const std::vector<int64_t> matlab(dims.rbegin(), dims.rend());
  element_count(matlab, path);
  return matlab;
}

// The names in a struct's MATLAB_fields attribute, as C strings.
std::vector<std::string> listed_fields(hid_t object, Hdf5Walk& walk) {
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_fields", H5P_DEFAULT, H5P_DEFAULT), H5Aclose};
  if (attribute.id < 0) hdf5_failure(walk.path);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (space.id < 0 || type.id < 0) hdf5_failure(walk.path);
  // Field names are variable-length strings in a list.
  if (H5Sget_simple_extent_ndims(space.id) != 1 || H5Tget_class(type.id) != H5T_VLEN) {
    layout_error(walk.path, walk.variable, "has malformed field names");
  }
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  if (count < 0) hdf5_failure(walk.path);
  std::vector<hvl_t> stored(static_cast<size_t>(count));
  if (count > 0 && H5Aread(attribute.id, type.id, stored.data()) < 0) hdf5_failure(walk.path);
  std::vector<std::string> names;
  for (const hvl_t& name : stored) {
    const std::string text = name.p != nullptr ? std::string(static_cast<const char*>(name.p), name.len) : "";
    names.push_back(text.c_str());
  }
#if H5_VERSION_GE(1, 12, 0)
  if (count > 0) H5Treclaim(type.id, space.id, H5P_DEFAULT, stored.data());
#else
  if (count > 0) H5Dvlen_reclaim(type.id, space.id, H5P_DEFAULT, stored.data());
#endif
  return names;
}

// A struct group's fields: those MATLAB_fields lists, else (as matio looks)
// its first dataset or group by name.
std::vector<std::string> struct_fields(hid_t group, Hdf5Walk& walk) {
  const htri_t listed = H5Aexists_by_name(group, ".", "MATLAB_fields", H5P_DEFAULT);
  if (listed < 0) hdf5_failure(walk.path);
  if (listed > 0) return listed_fields(group, walk);
  struct Search {
    std::string field;
    std::string error;  // an object that could not be looked at
  } search;
  const herr_t status = H5Literate_by_name(
      group, ".", H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
      [](hid_t group_id, const char* name, const LinkInfo*, void* out) -> herr_t {
        Search& search = *static_cast<Search*>(out);
        ObjectInfo info;
        if (H5Oget_info_by_name2(group_id, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
          search.error = hdf5_error();
          return -1;
        }
        if (info.type == H5O_TYPE_GROUP && std::strcmp(name, "#refs#") == 0) return 0;
        if (info.type != H5O_TYPE_DATASET && info.type != H5O_TYPE_GROUP) return 0;
        search.field = name;
        return 1;
      },
      &search, H5P_DEFAULT);
  if (!search.error.empty()) throw ValueError("Cannot read '" + walk.path + "': " + search.error);
  if (status < 0) hdf5_failure(walk.path);
  if (search.field.empty()) return {};
  return {search.field};
}

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  const std::string& path = walk.path;
  read_class(dataset, path, variable);
  variable.shape = matlab_dims(dataset, path);
  // An empty array is stored as its dimensions.
  int empty = 0;
  if (read_number_attribute(dataset, "MATLAB_empty", H5T_NATIVE_INT, &empty, variable.name, path) && empty != 0) {
    if (variable.shape.size() != 1 || variable.shape[0] > 1024) {
      layout_error(path, variable.name, "has malformed dimensions");
    }
    std::vector<uint64_t> dims(static_cast<size_t>(variable.shape[0]));
    if (H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, dims.data()) < 0) hdf5_failure(path);
    variable.shape.assign(dims.begin(), dims.end());
    element_count(variable.shape, path);
  }
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  if (type.id < 0) hdf5_failure(path);
  // matio stores complex arrays as compounds of a real and an imaginary part.
  variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;

  if (variable.class_type == MAT_C_CELL) {
    describe_referenced(dataset, element_count(variable.shape, path), walk, depth);
  } else if (variable.class_type == MAT_C_STRUCT) {
    // An empty struct is a dataset; only its field names are looked at.
    const htri_t listed = H5Aexists_by_name(dataset, ".", "MATLAB_fields", H5P_DEFAULT);
    if (listed < 0) hdf5_failure(path);
    if (listed > 0) listed_fields(dataset, walk);
  }
}

void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  const std::string& path = walk.path;
  read_class(group, path, variable);
  unsigned rows = 0;
  if (read_number_attribute(group, "MATLAB_sparse", H5T_NATIVE_UINT, &rows, variable.name, path)) {
    // Compressed columns: jc holds columns + 1 offsets.
    variable.class_type = MAT_C_SPARSE;
    Hdf5Handle offsets{H5Dopen2(group, "jc", H5P_DEFAULT), H5Dclose};
    if (offsets.id < 0) hdf5_failure(path);
    variable.shape = matlab_dims(offsets.id, path);
    if (variable.shape.size() == 1) variable.shape.push_back(0);
    if (variable.shape.size() == 2) {
      variable.shape[1] = static_cast<int64_t>(static_cast<uint64_t>(variable.shape[0]) - 1);
      variable.shape[0] = rows;
    }
    const htri_t has_data = H5Lexists(group, "data", H5P_DEFAULT);
    if (has_data < 0) hdf5_failure(path);
    if (has_data > 0) {
      Hdf5Handle data{H5Dopen2(group, "data", H5P_DEFAULT), H5Dclose};
      if (data.id < 0) hdf5_failure(path);
      Hdf5Handle type{H5Dget_type(data.id), H5Tclose};
      if (type.id < 0) hdf5_failure(path);
      variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;
    }
    return;
  }
  if (variable.class_type != MAT_C_STRUCT) listing_failure(path);

  // A struct is 1 x 1 unless its fields are lists of references without a
  // class of their own: then it has the dimensions of those lists, and each
  // field holds one reference per element.
  variable.shape = {1, 1};
  bool fields_hold_references = false;
  const std::vector<std::string> fields = struct_fields(group, walk);
  if (fields.empty()) return;
  ObjectInfo info;
  if (H5Oget_info_by_name2(group, fields[0].c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) hdf5_failure(path);
  if (info.type == H5O_TYPE_DATASET) {
    Hdf5Handle first{H5Dopen2(group, fields[0].c_str(), H5P_DEFAULT), H5Dclose};
    if (first.id < 0) hdf5_failure(path);
    Hdf5Handle type{H5Dget_type(first.id), H5Tclose};
    if (type.id < 0) hdf5_failure(path);
    if (H5Tget_class(type.id) == H5T_REFERENCE) {
      const htri_t has_class = H5Aexists_by_name(first.id, ".", "MATLAB_class", H5P_DEFAULT);
      if (has_class < 0) hdf5_failure(path);
      if (has_class == 0) {
        variable.shape = matlab_dims(first.id, path);
        fields_hold_references = true;
      }
    }
  }
  const uint64_t elements = element_count(variable.shape, path);
  if (elements == 0) return;

  // Each field, described as matio describes it.
  for (const std::string& field : fields) {
    if (H5Oget_info_by_name2(group, field.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) hdf5_failure(path);
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(group, field.c_str(), H5P_DEFAULT), H5Dclose};
      if (dataset.id < 0) hdf5_failure(path);
      if (fields_hold_references) {
        describe_referenced(dataset.id, elements, walk, depth);
      } else {
        describe_nested(dataset.id, walk, depth + 1);
      }
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle nested{H5Gopen2(group, field.c_str(), H5P_DEFAULT), H5Gclose};
      if (nested.id < 0) hdf5_failure(path);
      describe_nested(nested.id, walk, depth + 1);
    }
  }
}

// The values of a numeric dataset, converted by HDF5 to its class's type
// as matio converts them; complex arrays keep their real part.
torch::Tensor hdf5_values(hid_t root, const Hdf5Variable& variable, const std::string& path) {
  const torch::ScalarType dtype = numeric_dtype(variable.class_type, variable.name);
  // Without dimensions there is nothing to read: matio counts no element.
  if (variable.shape.empty()) unreadable_variable(variable.name, path);
  uint64_t count = 1;
  for (int64_t d : variable.shape) {
    if (d < 0 || !multiply(count, static_cast<uint64_t>(d), count)) unreadable_variable(variable.name, path);
  }
  if (count == 0) {
    torch::Tensor empty = torch::empty(variable.shape, dtype);
    return variable.is_logical ? empty.to(torch::kBool) : empty;
  }

  hid_t element_type = H5T_NATIVE_DOUBLE;
  switch (variable.class_type) {
    case MAT_C_SINGLE: element_type = H5T_NATIVE_FLOAT; break;
    case MAT_C_INT8: element_type = H5T_NATIVE_INT8; break;
    case MAT_C_UINT8: element_type = H5T_NATIVE_UINT8; break;
    case MAT_C_INT16: element_type = H5T_NATIVE_INT16; break;
    case MAT_C_UINT16: element_type = H5T_NATIVE_UINT16; break;
    case MAT_C_INT32: element_type = H5T_NATIVE_INT32; break;
    case MAT_C_UINT32: element_type = H5T_NATIVE_UINT32; break;
    case MAT_C_INT64: element_type = H5T_NATIVE_INT64; break;
    case MAT_C_UINT64: element_type = H5T_NATIVE_UINT64; break;
    default: break;
  }
  Hdf5Handle memory_type{-1, H5Tclose};
  if (variable.is_complex) {
    memory_type.id = H5Tcreate(H5T_COMPOUND, H5Tget_size(element_type));
    if (memory_type.id < 0 || H5Tinsert(memory_type.id, "real", 0, element_type) < 0) {
      unreadable_variable(variable.name, path);
    }
  } else {
    memory_type.id = H5Tcopy(element_type);
  }
  Hdf5Handle dataset{H5Dopen2(root, variable.name.c_str(), H5P_DEFAULT), H5Dclose};
  if (dataset.id < 0 || memory_type.id < 0) unreadable_variable(variable.name, path);
  // The dataset must hold every element (an empty array's stored dimensions
  // may claim others); the layout check has seen them all stored.
  {
    Hdf5Handle space{H5Dget_space(dataset.id), H5Sclose};
    if (space.id < 0 || H5Sget_simple_extent_npoints(space.id) != static_cast<hssize_t>(count)) {
      unreadable_variable(variable.name, path);
    }
  }
  const auto read_into = [&](void* out) {
    if (H5Dread(dataset.id, memory_type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0) {
      unreadable_variable(variable.name, path);
    }
  };

  const std::vector<int64_t> reversed(variable.shape.rbegin(), variable.shape.rend());
  const int64_t elements = static_cast<int64_t>(count);
  torch::Tensor stored;
  switch (variable.class_type) {
    case MAT_C_UINT16: {
      std::vector<uint16_t> raw(count);
      read_into(raw.data());
      stored = widened<uint16_t, int32_t>(raw.data(), reversed, elements, dtype);
      break;
    }
    case MAT_C_UINT32: {
      std::vector<uint32_t> raw(count);
      read_into(raw.data());
      stored = widened<uint32_t, int64_t>(raw.data(), reversed, elements, dtype);
      break;
    }
    case MAT_C_UINT64: {
      std::vector<uint64_t> raw(count);
      read_into(raw.data());
      stored = widened<uint64_t, double>(raw.data(), reversed, elements, dtype);
      break;
    }
    default:
      stored = torch::empty(reversed, dtype);
      read_into(stored.data_ptr());
      break;
  }
  torch::Tensor values = column_major_view(stored, variable.shape.size());
  return variable.is_logical ? values.ne(0) : values;
}

}  // namespace

MatContents read_hdf5_mat(const std::string& path) {
  Hdf5Silence silence;
  Hdf5Handle file{H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose};
  if (file.id < 0) throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  Hdf5Handle root{H5Gopen2(file.id, "/", H5P_DEFAULT), H5Gclose};
  H5G_info_t group_info;
  if (root.id < 0 || H5Gget_info(root.id, &group_info) < 0) {
    throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
  const RootDirectory directory = root_directory(root.id, group_info.nlinks);
  const std::vector<Hdf5Link>& links = directory.links;

  // Every dataset's storage first, before anything is read from it.
  for (const Hdf5Link& link : links) {
    if (link.name.size() > 65536) continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(root.id, link.name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) continue;
    if (info.type != H5O_TYPE_DATASET) continue;
    Hdf5Handle dataset{H5Dopen2(root.id, link.name.c_str(), H5P_DEFAULT), H5Dclose};
    if (dataset.id < 0) layout_error(path, link.name, "cannot be opened");
    check_hdf5_storage(file.id, dataset.id, link.name, path);
  }

  // Then what each variable is, in name order as matio lists them; the
  // groups of cell contents and MATLAB's own data are not variables.
  unsigned order_flags = 0;
  {
    Hdf5Handle create_list{H5Gget_create_plist(root.id), H5Pclose};
    if (create_list.id >= 0) H5Pget_link_creation_order(create_list.id, &order_flags);
  }
  const bool creation_tracked = (order_flags & H5P_CRT_ORDER_TRACKED) != 0;
  std::vector<Hdf5Variable> variables;
  std::set<haddr_t> described;
  for (const Hdf5Link& link : links) {
    if (link.name == "#refs#" || link.name == "#subsystem#") continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(root.id, link.name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
      hdf5_failure(path);
    }
    Hdf5Variable variable;
    variable.name = link.name;
    Hdf5Walk walk{file.id, path, link.name, described};
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(root.id, link.name.c_str(), H5P_DEFAULT), H5Dclose};
      if (dataset.id < 0) hdf5_failure(path);
      describe_dataset(dataset.id, walk, variable, 0);
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle group{H5Gopen2(root.id, link.name.c_str(), H5P_DEFAULT), H5Gclose};
      if (group.id < 0) hdf5_failure(path);
      describe_group(group.id, walk, variable, 0);
    } else {
      continue;
    }
    // Objects are laid out as they are written, so without creation order
    // their addresses give the order of writing.
    variable.write_order = creation_tracked ? static_cast<uint64_t>(link.creation) : info.addr;
    variables.push_back(std::move(variable));
  }
  if (!directory.failure.empty()) throw ValueError("Cannot read '" + path + "': " + directory.failure);
  std::stable_sort(variables.begin(), variables.end(), [](const Hdf5Variable& a, const Hdf5Variable& b) {
    return a.write_order < b.write_order;
  });

  // Then the values of the numeric variables in that order; other classes
  // keep only their shape.
  MatContents contents;
  for (const Hdf5Variable& variable : variables) {
    MatEntry entry;
    entry.name = variable.name;
    entry.mat_class = class_name(variable.class_type, variable.is_logical);
    entry.shape = variable.shape;
    // Character arrays read as one string per row, so their last axis goes.
    if (variable.class_type == MAT_C_CHAR && !entry.shape.empty()) entry.shape.pop_back();
    entry.is_complex = variable.is_complex;
    if (is_numeric_class(entry.mat_class)) entry.values = hdf5_values(root.id, variable, path);
    contents.push_back(std::move(entry));
  }
  return contents;
}

}  // namespace detail
}  // namespace velkor
