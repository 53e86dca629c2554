#include "velkor/datasets/mat_internal.h"

#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "velkor/utils/errors.h"

// v7.3 .mat files: HDF5 with MATLAB's attributes. matio lists such a file one
// variable at a time, and HDF5 walks the root group's name index from its
// start for each, so n variables cost n^2 steps (a label file of 20,000
// scalars takes minutes). Here the root group is walked once, and each
// variable is described and read as matio 1.5 describes and reads it: the
// same classes, dimensions and values, and a refusal wherever it fails.
//
// A scene is one file: a link to another file (external, or of a kind HDF5
// does not know) is refused before it is followed, and HDF5 is given link
// access lists that refuse to follow one wherever a path leads through it.
// HDF5's own error reports are switched off; failures are worded here.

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

#if H5_VERSION_GE(1, 12, 0)
using ObjectInfo = H5O_info1_t;
using LinkInfo = H5L_info2_t;
#else
using ObjectInfo = H5O_info_t;
using LinkInfo = H5L_info_t;
#endif

// What HDF5's error stack says of the call that failed last.
struct Hdf5Failure {
  bool truncated = false;  // the file ends before the end its superblock records
  bool filter = false;     // a filter (decompression, checksum) failed on stored data
  bool memory = false;     // an allocation failed
};

Hdf5Failure last_failure() {
  Hdf5Failure failure;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* out) -> herr_t {
        Hdf5Failure& f = *static_cast<Hdf5Failure*>(out);
        if (error->min_num == H5E_TRUNCATED) f.truncated = true;
        if (error->maj_num == H5E_PLINE) f.filter = true;
        if (error->min_num == H5E_CANTALLOC || error->min_num == H5E_NOSPACE) f.memory = true;
        return 0;
      },
      &failure);
  return failure;
}

// The open file and what every access through it shares: link access lists
// whose external-link callback refuses, and what it refused.
struct Hdf5File {
  std::string path;
  Hdf5Handle file{-1, H5Fclose};
  Hdf5Handle root{-1, H5Gclose};
  Hdf5Handle link_access{-1, H5Pclose};
  Hdf5Handle dataset_access{-1, H5Pclose};
  Hdf5Handle group_access{-1, H5Pclose};
  // The file an external link named, once HDF5 was stopped from opening it.
  std::string refused_file;
};

herr_t refuse_external_link(const char*, const char*, const char* child_file, const char*, unsigned*, hid_t,
                            void* op_data) {
  static_cast<Hdf5File*>(op_data)->refused_file = child_file != nullptr ? child_file : "";
  return -1;
}

// An access list of `list_class` (link, dataset or group access) on which
// external links are never followed.
hid_t guarded_access(hid_t list_class, Hdf5File& h5) {
  const hid_t list = H5Pcreate(list_class);
  if (list < 0) return list;
  if (H5Pset_elink_cb(list, refuse_external_link, &h5) < 0) {
    H5Pclose(list);
    return -1;
  }
  return list;
}

// A variable's problem; where a path it follows led to another file, that.
[[noreturn]] void refuse(const Hdf5File& h5, const std::string& variable, const std::string& problem) {
  if (!h5.refused_file.empty()) {
    layout_error(h5.path, variable,
                 "holds a link to another file (" + quoted_name(h5.refused_file) + "); a scene is one file");
  }
  layout_error(h5.path, variable, problem);
}

// Reading a dataset's data failed: memory, a filter, or the file's bytes.
[[noreturn]] void read_failure(const Hdf5File& h5, const std::string& variable) {
  const Hdf5Failure failure = last_failure();
  if (failure.memory) throw std::bad_alloc();
  if (failure.filter) refuse(h5, variable, "is corrupt: its compressed data is damaged or fails its checksum");
  refuse(h5, variable, "is corrupt: its data cannot be read");
}

// A dataset of a v7.3 file must have all its data written (HDF5 hands back
// fill values for storage never written), in this file, in a layout and
// with filters this reader takes, and no more of it than its stored bytes
// can inflate to. `name` is the variable's.
void check_hdf5_storage(const Hdf5File& h5, hid_t dataset, const std::string& name) {
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  Hdf5Handle create_list{H5Dget_create_plist(dataset), H5Pclose};
  if (space.id < 0 || type.id < 0 || create_list.id < 0) refuse(h5, name, "is corrupt: its header is damaged");
  const hssize_t points = H5Sget_simple_extent_npoints(space.id);
  const size_t type_size = H5Tget_size(type.id);
  uint64_t declared = 0;
  if (points < 0 || type_size == 0 || !multiply(static_cast<uint64_t>(points), type_size, declared)) {
    layout_error(h5.path, name, "has a malformed size");
  }
  if (declared == 0) return;
  if (H5Pget_external_count(create_list.id) != 0) layout_error(h5.path, name, "keeps its data in another file");

  H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
  H5Dget_space_status(dataset, &status);
  const H5D_layout_t layout = H5Pget_layout(create_list.id);
  if (layout == H5D_CHUNKED) {
    const int rank = H5Sget_simple_extent_ndims(space.id);
    std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
    std::vector<hsize_t> chunk(dims.size());
    if (rank <= 0 || H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) != rank ||
        H5Pget_chunk(create_list.id, rank, chunk.data()) != rank) {
      layout_error(h5.path, name, "has a malformed chunk layout");
    }
    uint64_t expected = 1;
    for (int i = 0; i < rank; ++i) {
      if (chunk[i] == 0 || !multiply(expected, (dims[i] + chunk[i] - 1) / chunk[i], expected)) {
        layout_error(h5.path, name, "has a malformed chunk layout");
      }
    }
    // Compression (deflate), byte shuffling and checksums only: others are
    // not MATLAB's, and their output has no known bound.
    bool deflated = false;
    const int filters = H5Pget_nfilters(create_list.id);
    if (filters < 0) refuse(h5, name, "is corrupt: its header is damaged");
    for (int i = 0; i < filters; ++i) {
      unsigned flags = 0, filter_config = 0;
      size_t values = 0;
      const H5Z_filter_t filter = H5Pget_filter2(create_list.id, static_cast<unsigned>(i), &flags, &values, nullptr,
                                                 0, nullptr, &filter_config);
      if (filter == H5Z_FILTER_DEFLATE) {
        deflated = true;
      } else if (filter != H5Z_FILTER_SHUFFLE && filter != H5Z_FILTER_FLETCHER32) {
        layout_error(h5.path, name,
                     "is stored with a filter this reader does not take (number " + std::to_string(filter) + ")");
      }
    }
    hsize_t stored = 0;
    // HDF5 1.10 refuses H5S_ALL here; the dataset's own space selects all.
    if (H5Dget_num_chunks(dataset, space.id, &stored) < 0) refuse(h5, name, "has a damaged chunk index");
    if (stored < expected) {
      layout_error(h5.path, name, "is missing data: only " + std::to_string(stored) + " of its " +
                                      std::to_string(expected) + " chunks were written");
    }
    // Deflate has a largest ratio, so data beyond it is a claim only.
    const hsize_t storage = H5Dget_storage_size(dataset);
    if (deflated && declared > most_inflated_bytes(storage)) {
      layout_error(h5.path, name,
                   "is corrupt: it declares " + std::to_string(declared) + " bytes of data, more than its " +
                       std::to_string(storage) + " compressed bytes can hold");
    }
  } else if (layout == H5D_CONTIGUOUS || layout == H5D_COMPACT) {
    if (status != H5D_SPACE_STATUS_ALLOCATED) layout_error(h5.path, name, "has no data: it was never written");
    const hsize_t storage = H5Dget_storage_size(dataset);
    if (storage != declared) {
      layout_error(h5.path, name, "stores " + std::to_string(storage) + " bytes of the " + std::to_string(declared) +
                                      " its size calls for");
    }
    if (layout == H5D_CONTIGUOUS) {
      const haddr_t address = H5Dget_offset(dataset);
      hsize_t file_size = 0;
      if (address == HADDR_UNDEF || H5Fget_filesize(h5.file.id, &file_size) < 0 || address > file_size ||
          declared > file_size - address) {
        layout_error(h5.path, name, "is cut short: the file ends inside its data");
      }
    }
  } else {
    layout_error(h5.path, name, "has a storage layout this reader does not take");
  }
}

// One link of the root group: its name, its kind, and when it was created,
// where the file keeps creation order.
struct Hdf5Link {
  std::string name;
  H5L_type_t type = H5L_TYPE_HARD;
  size_t value_size = 0;  // soft and external links: the size of their value
  int64_t creation = 0;
};

// The root group's links by name in HDF5's own order of its name index (the
// names' order in MATLAB's files), in one walk that stops at the group's link
// count, as matio's walk does. Where HDF5 fails on the way, the links before
// are kept and `damaged` is set: matio lists up to that point.
struct RootDirectory {
  std::vector<Hdf5Link> links;
  bool damaged = false;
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
        Hdf5Link link;
        link.name = name;
        link.type = info->type;
        link.value_size = info->type == H5L_TYPE_HARD ? 0 : info->u.val_size;
        link.creation = info->corder_valid ? info->corder : 0;
        walk.directory.links.push_back(std::move(link));
        return walk.directory.links.size() < walk.link_count ? 0 : 1;
      },
      &walk);
  if (status < 0) walk.directory.damaged = true;
  return walk.directory;
}

// The value of a soft or external link: a path in this file, or the other
// file's name and a path in it.
std::string link_value(const Hdf5File& h5, hid_t group, const std::string& name, size_t size, bool external) {
  if (size == 0 || size > 65536) return "";
  std::vector<char> value(size);
  if (H5Lget_val(group, name.c_str(), value.data(), size, h5.link_access.id) < 0) return "";
  if (!external) return std::string(value.data(), strnlen(value.data(), size));
  unsigned flags = 0;
  const char* file_name = nullptr;
  const char* object_path = nullptr;
  if (H5Lunpack_elink_val(value.data(), size, &flags, &file_name, &object_path) < 0 || file_name == nullptr) {
    return "";
  }
  return std::string(file_name, strnlen(file_name, size));
}

// A link inside the file is followed only when it is a hard or soft link;
// others are refused, naming the other file where there is one.
void check_link_kind(const Hdf5File& h5, hid_t group, const std::string& link_name, H5L_type_t type,
                     size_t value_size, const std::string& variable, bool at_root) {
  if (type == H5L_TYPE_HARD || type == H5L_TYPE_SOFT) return;
  const std::string subject = at_root ? "is" : "holds";
  if (type == H5L_TYPE_EXTERNAL) {
    const std::string other = link_value(h5, group, link_name, value_size, true);
    layout_error(h5.path, variable,
                 subject + " a link to another file" + (other.empty() ? "" : " (" + quoted_name(other) + ")") +
                     "; a scene is one file");
  }
  layout_error(h5.path, variable, subject + " a link of a kind this reader does not follow");
}

// A root variable as matio describes it.
struct Hdf5Variable {
  std::string name;
  matio_classes class_type = MAT_C_EMPTY;
  std::string class_text;  // the MATLAB_class attribute's text
  bool is_logical = false;
  bool is_complex = false;
  std::vector<int64_t> shape;
  uint64_t write_order = 0;  // creation order, else the object's address
};

// What describing a variable carries along: the file, the variable's name
// for messages, and the objects inside cells and structs described so far
// in the file. References may lead back to an object or share one among
// many cells; each is described once.
struct Hdf5Walk {
  Hdf5File& h5;
  std::string variable;
  std::set<haddr_t>& described;
};

// A scalar integer attribute read as `memory_type`; false when it is absent.
bool read_number_attribute(hid_t object, const char* attribute_name, hid_t memory_type, void* out,
                           const Hdf5Walk& walk) {
  const std::string damaged = "has a damaged attribute " + quoted_name(attribute_name);
  const htri_t exists = H5Aexists_by_name(object, ".", attribute_name, walk.h5.link_access.id);
  if (exists < 0) refuse(walk.h5, walk.variable, damaged);
  if (exists == 0) return false;
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", attribute_name, H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, walk.variable, damaged);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, damaged);
  if (H5Sget_simple_extent_npoints(space.id) != 1) {
    layout_error(walk.h5.path, walk.variable, "has a malformed attribute " + quoted_name(attribute_name));
  }
  if (H5Aread(attribute.id, memory_type, out) < 0) refuse(walk.h5, walk.variable, damaged);
  return true;
}

// The text of a string attribute holding one string: of fixed length (with
// trailing NULs or spaces, as h5py and MATLAB write it) or of variable length.
std::string read_text_attribute(hid_t attribute, hid_t type, const Hdf5Walk& walk, const std::string& damaged) {
  const H5T_cset_t cset = H5Tget_cset(type);
  Hdf5Handle text_type{H5Tcopy(H5T_C_S1), H5Tclose};
  if (text_type.id < 0 || cset < 0 || H5Tset_cset(text_type.id, cset) < 0) refuse(walk.h5, walk.variable, damaged);
  if (H5Tis_variable_str(type) > 0) {
    char* stored = nullptr;
    if (H5Tset_size(text_type.id, H5T_VARIABLE) < 0 || H5Aread(attribute, text_type.id, &stored) < 0) {
      refuse(walk.h5, walk.variable, damaged);
    }
    const std::string text = stored != nullptr ? std::string(stored, strnlen(stored, 4096)) : "";
    H5free_memory(stored);
    return text;
  }
  // A class name is a short word; a longer text is no class.
  const size_t size = H5Tget_size(type);
  if (size == 0 || size > 4096) layout_error(walk.h5.path, walk.variable, "has a malformed class");
  // One byte more than stored, so the conversion keeps every character and
  // ends the text with a NUL whatever the stored padding.
  std::string text(size + 1, '\0');
  if (H5Tset_size(text_type.id, size + 1) < 0 || H5Tset_strpad(text_type.id, H5T_STR_NULLTERM) < 0 ||
      H5Aread(attribute, text_type.id, text.data()) < 0) {
    refuse(walk.h5, walk.variable, damaged);
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The class from the MATLAB_class attribute, which every variable must have.
// A string names the class; "logical" and classes matio does not know take
// their integer type from MATLAB_int_decode; any other type leaves it empty.
void read_class(hid_t object, const Hdf5Walk& walk, Hdf5Variable& variable) {
  const std::string damaged = "has a damaged attribute 'MATLAB_class'";
  // matio takes each object's name first, and fails where it cannot.
  if (H5Iget_name(object, nullptr, 0) < 0) refuse(walk.h5, variable.name, "is corrupt: its header is damaged");
  const htri_t exists = H5Aexists_by_name(object, ".", "MATLAB_class", walk.h5.link_access.id);
  if (exists < 0) refuse(walk.h5, variable.name, damaged);
  if (exists == 0) layout_error(walk.h5.path, variable.name, "has no MATLAB class: it is not a MATLAB variable");
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_class", H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, variable.name, damaged);
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (type.id < 0) refuse(walk.h5, variable.name, damaged);
  if (H5Tget_class(type.id) != H5T_STRING) return;
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) refuse(walk.h5, variable.name, damaged);
  if (H5Sget_simple_extent_npoints(space.id) != 1) layout_error(walk.h5.path, variable.name, "has a malformed class");
  const std::string text = read_text_attribute(attribute.id, type.id, walk, damaged);
  variable.class_text = text;

  static const std::map<std::string, matio_classes> classes = {
      {"cell", MAT_C_CELL},     {"struct", MAT_C_STRUCT}, {"object", MAT_C_OBJECT}, {"char", MAT_C_CHAR},
      {"sparse", MAT_C_SPARSE}, {"double", MAT_C_DOUBLE}, {"single", MAT_C_SINGLE}, {"int8", MAT_C_INT8},
      {"uint8", MAT_C_UINT8},   {"int16", MAT_C_INT16},   {"uint16", MAT_C_UINT16}, {"int32", MAT_C_INT32},
      {"uint32", MAT_C_UINT32}, {"int64", MAT_C_INT64},   {"uint64", MAT_C_UINT64}, {"function", MAT_C_FUNCTION}};
  const auto known = classes.find(text);
  variable.class_type = known != classes.end() ? known->second : MAT_C_EMPTY;
  if (variable.class_type == MAT_C_EMPTY || variable.class_type == MAT_C_CHAR) {
    int int_decode = 0;
    read_number_attribute(object, "MATLAB_int_decode", H5T_NATIVE_INT, &int_decode, walk);
    if (variable.class_type == MAT_C_EMPTY) {
      variable.is_logical = text == "logical";
      if (int_decode == 1) variable.class_type = MAT_C_UINT8;
      if (int_decode == 2) variable.class_type = MAT_C_UINT16;
      if (int_decode == 4) variable.class_type = MAT_C_UINT32;
    }
  }
}

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth);
void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth);

// An element of a cell or a field of a struct, described as a variable of its
// own is; matio refuses the variable where one cannot be.
void describe_nested(hid_t object, Hdf5Walk& walk, int depth) {
  if (depth > 16) layout_error(walk.h5.path, walk.variable, "is nested too deeply");
  ObjectInfo info;
  if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) refuse(walk.h5, walk.variable, "has a damaged element");
  if (!walk.described.insert(info.addr).second) return;
  Hdf5Variable nested;
  nested.name = walk.variable;
  const H5I_type_t kind = H5Iget_type(object);
  if (kind == H5I_DATASET) describe_dataset(object, walk, nested, depth);
  if (kind == H5I_GROUP) describe_group(object, walk, nested, depth);
}

// The objects that the references held in `dataset` point to; it must hold
// `count` of them. A reference of this kind is an address in the same file.
void describe_referenced(hid_t dataset, uint64_t count, Hdf5Walk& walk, int depth) {
  if (count == 0) return;
  // The references are read in full: their storage must be there first.
  check_hdf5_storage(walk.h5, dataset, walk.variable);
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, "is corrupt: its header is damaged");
  const hssize_t stored = H5Sget_simple_extent_npoints(space.id);
  if (stored < 0) refuse(walk.h5, walk.variable, "is corrupt: its header is damaged");
  if (static_cast<uint64_t>(stored) != count) layout_error(walk.h5.path, walk.variable, "has malformed dimensions");
  std::vector<hobj_ref_t> references(static_cast<size_t>(stored));
  if (H5Dread(dataset, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, references.data()) < 0) {
    const Hdf5Failure failure = last_failure();
    if (failure.memory) throw std::bad_alloc();
    refuse(walk.h5, walk.variable, "has damaged references");
  }
  for (hobj_ref_t& reference : references) {
    Hdf5Handle object{H5Rdereference2(dataset, walk.h5.dataset_access.id, H5R_OBJECT, &reference), H5Oclose};
    if (object.id < 0) refuse(walk.h5, walk.variable, "holds a reference to nothing");
    describe_nested(object.id, walk, depth + 1);
  }
}

// Elements of an array of `shape`.
uint64_t element_count(const std::vector<int64_t>& shape, const Hdf5Walk& walk) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (!multiply(count, static_cast<uint64_t>(d), count)) {
      layout_error(walk.h5.path, walk.variable, "declares more elements than can exist");
    }
  }
  return count;
}

// A dataset's dimensions in MATLAB's order (HDF5 lists them reversed).
std::vector<int64_t> matlab_dims(hid_t dataset, const Hdf5Walk& walk) {
  const std::string damaged = "has damaged dimensions";
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, damaged);
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank < 0) refuse(walk.h5, walk.variable, damaged);
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) < 0) refuse(walk.h5, walk.variable, damaged);
  const std::vector<int64_t> matlab(dims.rbegin(), dims.rend());
  element_count(matlab, walk);
  return matlab;
}

// The names in a struct's MATLAB_fields attribute, as C strings.
std::vector<std::string> listed_fields(hid_t object, const Hdf5Walk& walk) {
  const std::string damaged = "has a damaged attribute 'MATLAB_fields'";
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_fields", H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, walk.variable, damaged);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (space.id < 0 || type.id < 0) refuse(walk.h5, walk.variable, damaged);
  // Field names are variable-length strings in a list.
  if (H5Sget_simple_extent_ndims(space.id) != 1 || H5Tget_class(type.id) != H5T_VLEN) {
    layout_error(walk.h5.path, walk.variable, "has malformed field names");
  }
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  if (count < 0) refuse(walk.h5, walk.variable, damaged);
  std::vector<hvl_t> stored(static_cast<size_t>(count));
  if (count > 0 && H5Aread(attribute.id, type.id, stored.data()) < 0) refuse(walk.h5, walk.variable, damaged);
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
// its first dataset or group by name. A field that is a link to another
// file is refused before anything follows it.
std::vector<std::string> struct_fields(hid_t group, const Hdf5Walk& walk) {
  const htri_t listed = H5Aexists_by_name(group, ".", "MATLAB_fields", walk.h5.link_access.id);
  if (listed < 0) refuse(walk.h5, walk.variable, "has a damaged attribute 'MATLAB_fields'");
  if (listed > 0) return listed_fields(group, walk);
  // Nothing may throw through HDF5's walk: a link to refuse ends it.
  struct Search {
    const Hdf5Walk& walk;
    std::string field;
    Hdf5Link refused;      // a link of a kind not followed
    bool damaged = false;  // an object that could not be looked at
  } search{walk, {}, {}, false};
  const herr_t status = H5Literate_by_name(
      group, ".", H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
      [](hid_t group_id, const char* name, const LinkInfo* info, void* out) -> herr_t {
        Search& search = *static_cast<Search*>(out);
        if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
          search.refused = {name, info->type, info->u.val_size, 0};
          return -1;
        }
        ObjectInfo object;
        if (H5Oget_info_by_name2(group_id, name, &object, H5O_INFO_BASIC, search.walk.h5.link_access.id) < 0) {
          search.damaged = true;
          return -1;
        }
        if (object.type == H5O_TYPE_GROUP && std::strcmp(name, "#refs#") == 0) return 0;
        if (object.type != H5O_TYPE_DATASET && object.type != H5O_TYPE_GROUP) return 0;
        search.field = name;
        return 1;
      },
      &search, walk.h5.link_access.id);
  if (!search.refused.name.empty()) {
    check_link_kind(walk.h5, group, search.refused.name, search.refused.type, search.refused.value_size,
                    walk.variable, false);
  }
  if (search.damaged || status < 0) refuse(walk.h5, walk.variable, "has a damaged field");
  if (search.field.empty()) return {};
  return {search.field};
}

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  read_class(dataset, walk, variable);
  variable.shape = matlab_dims(dataset, walk);
  // An empty array is stored as its dimensions.
  int empty = 0;
  if (read_number_attribute(dataset, "MATLAB_empty", H5T_NATIVE_INT, &empty, walk) && empty != 0) {
    if (variable.shape.size() != 1 || variable.shape[0] > 1024) {
      layout_error(walk.h5.path, variable.name, "has malformed dimensions");
    }
    std::vector<uint64_t> dims(static_cast<size_t>(variable.shape[0]));
    if (H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, dims.data()) < 0) {
      refuse(walk.h5, variable.name, "has damaged dimensions");
    }
    variable.shape.assign(dims.begin(), dims.end());
    element_count(variable.shape, walk);
  }
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  if (type.id < 0) refuse(walk.h5, variable.name, "has a damaged type");
  // matio stores complex arrays as compounds of a real and an imaginary part.
  variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;

  if (variable.class_type == MAT_C_CELL) {
    describe_referenced(dataset, element_count(variable.shape, walk), walk, depth);
  } else if (variable.class_type == MAT_C_STRUCT) {
    // An empty struct is a dataset; only its field names are looked at.
    const htri_t listed = H5Aexists_by_name(dataset, ".", "MATLAB_fields", walk.h5.link_access.id);
    if (listed < 0) refuse(walk.h5, variable.name, "has a damaged attribute 'MATLAB_fields'");
    if (listed > 0) listed_fields(dataset, walk);
  }
}

// The kind of object a link in `group` leads to, its own kind checked first.
ObjectInfo linked_object(hid_t group, const std::string& link, const Hdf5Walk& walk) {
  LinkInfo link_info;
  if (H5Lget_info(group, link.c_str(), &link_info, walk.h5.link_access.id) < 0) {
    refuse(walk.h5, walk.variable, "has a damaged field");
  }
  const bool size_known = link_info.type != H5L_TYPE_HARD;
  check_link_kind(walk.h5, group, link, link_info.type, size_known ? link_info.u.val_size : 0, walk.variable, false);
  ObjectInfo info;
  if (H5Oget_info_by_name2(group, link.c_str(), &info, H5O_INFO_BASIC, walk.h5.link_access.id) < 0) {
    refuse(walk.h5, walk.variable, "has a damaged field");
  }
  return info;
}

void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  const Hdf5File& h5 = walk.h5;
  read_class(group, walk, variable);
  unsigned rows = 0;
  if (read_number_attribute(group, "MATLAB_sparse", H5T_NATIVE_UINT, &rows, walk)) {
    // Compressed columns: jc holds columns + 1 offsets.
    const std::string damaged = "has damaged sparse data";
    variable.class_type = MAT_C_SPARSE;
    if (linked_object(group, "jc", walk).type != H5O_TYPE_DATASET) refuse(h5, variable.name, damaged);
    Hdf5Handle offsets{H5Dopen2(group, "jc", h5.dataset_access.id), H5Dclose};
    if (offsets.id < 0) refuse(h5, variable.name, damaged);
    variable.shape = matlab_dims(offsets.id, walk);
    if (variable.shape.size() == 1) variable.shape.push_back(0);
    if (variable.shape.size() == 2) {
      variable.shape[1] = static_cast<int64_t>(static_cast<uint64_t>(variable.shape[0]) - 1);
      variable.shape[0] = rows;
    }
    const htri_t has_data = H5Lexists(group, "data", h5.link_access.id);
    if (has_data < 0) refuse(h5, variable.name, damaged);
    if (has_data > 0) {
      if (linked_object(group, "data", walk).type != H5O_TYPE_DATASET) refuse(h5, variable.name, damaged);
      Hdf5Handle data{H5Dopen2(group, "data", h5.dataset_access.id), H5Dclose};
      if (data.id < 0) refuse(h5, variable.name, damaged);
      Hdf5Handle type{H5Dget_type(data.id), H5Tclose};
      if (type.id < 0) refuse(h5, variable.name, damaged);
      variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;
    }
    return;
  }
  if (variable.class_type != MAT_C_STRUCT) {
    layout_error(h5.path, variable.name,
                 "is a group of class " + quoted_name(variable.class_text) + ", which this reader does not take");
  }

  // A struct is 1 x 1 unless its fields are lists of references without a
  // class of their own: then it has the dimensions of those lists, and each
  // field holds one reference per element.
  variable.shape = {1, 1};
  bool fields_hold_references = false;
  const std::vector<std::string> fields = struct_fields(group, walk);
  if (fields.empty()) return;
  ObjectInfo info = linked_object(group, fields[0], walk);
  if (info.type == H5O_TYPE_DATASET) {
    Hdf5Handle first{H5Dopen2(group, fields[0].c_str(), h5.dataset_access.id), H5Dclose};
    if (first.id < 0) refuse(h5, variable.name, "has a damaged field");
    Hdf5Handle type{H5Dget_type(first.id), H5Tclose};
    if (type.id < 0) refuse(h5, variable.name, "has a damaged field");
    if (H5Tget_class(type.id) == H5T_REFERENCE) {
      const htri_t has_class = H5Aexists_by_name(first.id, ".", "MATLAB_class", h5.link_access.id);
      if (has_class < 0) refuse(h5, variable.name, "has a damaged field");
      if (has_class == 0) {
        variable.shape = matlab_dims(first.id, walk);
        fields_hold_references = true;
      }
    }
  }
  const uint64_t elements = element_count(variable.shape, walk);
  if (elements == 0) return;

  // Each field, described as matio describes it.
  for (const std::string& field : fields) {
    info = linked_object(group, field, walk);
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(group, field.c_str(), h5.dataset_access.id), H5Dclose};
      if (dataset.id < 0) refuse(h5, variable.name, "has a damaged field");
      if (fields_hold_references) {
        describe_referenced(dataset.id, elements, walk, depth);
      } else {
        describe_nested(dataset.id, walk, depth + 1);
      }
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle nested{H5Gopen2(group, field.c_str(), h5.group_access.id), H5Gclose};
      if (nested.id < 0) refuse(h5, variable.name, "has a damaged field");
      describe_nested(nested.id, walk, depth + 1);
    }
  }
}

// The values of a numeric dataset, converted by HDF5 to its class's type
// as matio converts them; complex arrays keep their real part.
torch::Tensor hdf5_values(const Hdf5File& h5, const Hdf5Variable& variable) {
  const std::string& path = h5.path;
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
  Hdf5Handle dataset{H5Dopen2(h5.root.id, variable.name.c_str(), h5.dataset_access.id), H5Dclose};
  if (dataset.id < 0) refuse(h5, variable.name, "is corrupt: its header is damaged");
  if (memory_type.id < 0) unreadable_variable(variable.name, path);
  // HDF5 converts numbers to numbers only; text or references are no values.
  {
    Hdf5Handle stored_type{H5Dget_type(dataset.id), H5Tclose};
    const H5T_class_t stored_class = stored_type.id < 0 ? H5T_NO_CLASS : H5Tget_class(stored_type.id);
    const bool numbers = variable.is_complex ? stored_class == H5T_COMPOUND
                                             : stored_class == H5T_INTEGER || stored_class == H5T_FLOAT;
    if (!numbers) {
      layout_error(path, variable.name,
                   "is of class " + quoted_name(variable.class_text) + " but does not store numbers");
    }
  }
  // The dataset must hold every element (an empty array's stored dimensions
  // may claim others); the layout check has seen them all stored.
  {
    Hdf5Handle space{H5Dget_space(dataset.id), H5Sclose};
    if (space.id < 0 || H5Sget_simple_extent_npoints(space.id) != static_cast<hssize_t>(count)) {
      unreadable_variable(variable.name, path);
    }
  }
  const auto read_into = [&](void* out) {
    if (H5Dread(dataset.id, memory_type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, out) < 0) read_failure(h5, variable.name);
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

class Hdf5Reader : public MatReader {
 public:
  explicit Hdf5Reader(InputFile file);
  torch::Tensor read_values(size_t index) override { return hdf5_values(*h5_, described_.at(index)); }

 private:
  // Held where the access lists' callback finds it, whatever moves.
  std::unique_ptr<Hdf5File> h5_ = std::make_unique<Hdf5File>();
  std::vector<Hdf5Variable> described_;  // per listed variable
  InputFile file_;
};

Hdf5Reader::Hdf5Reader(InputFile file) : file_(std::move(file)) {
  const std::string& path = file_.path();
  Hdf5File& h5 = *h5_;
  h5.path = path;
  h5.link_access.id = guarded_access(H5P_LINK_ACCESS, h5);
  h5.dataset_access.id = guarded_access(H5P_DATASET_ACCESS, h5);
  h5.group_access.id = guarded_access(H5P_GROUP_ACCESS, h5);
  if (h5.link_access.id < 0 || h5.dataset_access.id < 0 || h5.group_access.id < 0) {
    throw ValueError("'" + path + "' cannot be read: the HDF5 library cannot be set up");
  }
  h5.file.id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (h5.file.id < 0) {
    const Hdf5Failure failure = last_failure();
    if (failure.memory) throw std::bad_alloc();
    if (failure.truncated) file_error(path, "it is cut short: the file ends before the end its header records");
    throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
  h5.root.id = H5Gopen2(h5.file.id, "/", h5.group_access.id);
  H5G_info_t group_info;
  if (h5.root.id < 0 || H5Gget_info(h5.root.id, &group_info) < 0) {
    file_error(path, "its variable directory is damaged");
  }
  const RootDirectory directory = root_directory(h5.root.id, group_info.nlinks);
  const std::vector<Hdf5Link>& links = directory.links;

  // Every link's kind, before anything follows one; then every dataset's
  // storage, before anything is read from it.
  for (const Hdf5Link& link : links) {
    check_link_kind(h5, h5.root.id, link.name, link.type, link.value_size, link.name, true);
  }
  for (const Hdf5Link& link : links) {
    if (link.name.size() > 65536) continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(h5.root.id, link.name.c_str(), &info, H5O_INFO_BASIC, h5.link_access.id) < 0) continue;
    if (info.type != H5O_TYPE_DATASET) continue;
    Hdf5Handle dataset{H5Dopen2(h5.root.id, link.name.c_str(), h5.dataset_access.id), H5Dclose};
    if (dataset.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
    check_hdf5_storage(h5, dataset.id, link.name);
  }

  // Then what each variable is, in name order as matio lists them; the
  // groups of cell contents and MATLAB's own data are not variables.
  unsigned order_flags = 0;
  {
    Hdf5Handle create_list{H5Gget_create_plist(h5.root.id), H5Pclose};
    if (create_list.id >= 0) H5Pget_link_creation_order(create_list.id, &order_flags);
  }
  const bool creation_tracked = (order_flags & H5P_CRT_ORDER_TRACKED) != 0;
  std::set<haddr_t> described;
  for (const Hdf5Link& link : links) {
    if (link.name == "#refs#" || link.name == "#subsystem#") continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(h5.root.id, link.name.c_str(), &info, H5O_INFO_BASIC, h5.link_access.id) < 0) {
      if (link.type == H5L_TYPE_SOFT) {
        refuse(h5, link.name,
               "is a link to " + quoted_name(link_value(h5, h5.root.id, link.name, link.value_size, false)) +
                   ", which the file does not hold");
      }
      refuse(h5, link.name, "is corrupt: its header is damaged");
    }
    Hdf5Variable variable;
    variable.name = link.name;
    Hdf5Walk walk{h5, link.name, described};
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(h5.root.id, link.name.c_str(), h5.dataset_access.id), H5Dclose};
      if (dataset.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
      describe_dataset(dataset.id, walk, variable, 0);
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle group{H5Gopen2(h5.root.id, link.name.c_str(), h5.group_access.id), H5Gclose};
      if (group.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
      describe_group(group.id, walk, variable, 0);
    } else {
      continue;
    }
    // Objects are laid out as they are written, so without creation order
    // their addresses give the order of writing.
    variable.write_order = creation_tracked ? static_cast<uint64_t>(link.creation) : info.addr;
    described_.push_back(std::move(variable));
  }
  if (directory.damaged) file_error(path, "its variable directory is damaged");
  std::stable_sort(described_.begin(), described_.end(), [](const Hdf5Variable& a, const Hdf5Variable& b) {
    return a.write_order < b.write_order;
  });

  for (const Hdf5Variable& variable : described_) {
    variables.push_back(listed_variable(variable.name, variable.class_type, variable.is_logical, variable.shape,
                                        variable.is_complex));
  }
}

}  // namespace

void quiet_libraries(void (*matio_log)(int, char*)) {
  // matio's logger takes over HDF5's error reports of the thread it is set
  // up in, so it comes first.
  static std::once_flag once;
  std::call_once(once, [matio_log] { Mat_LogInitFunc("velkor", matio_log); });
  // HDF5 prints its error stack when a call fails unless told not to; the
  // setting belongs to the calling thread's stack, which then keeps the
  // failure for the reader to word.
  thread_local bool quiet = false;
  if (quiet) return;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  quiet = true;
}

std::unique_ptr<MatReader> open_hdf5_mat(InputFile file) { return std::make_unique<Hdf5Reader>(std::move(file)); }

}  // namespace detail
}  // namespace velkor
