#include "velkor/datasets/mat_file.h"

#include <matio.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include "velkor/datasets/mat_internal.h"
#include "velkor/utils/errors.h"

namespace velkor {

namespace {

// matio reports problems (truncated data, bad headers, HDF5 failures) only
// through its logger, and may still hand back a variable or an empty file.
// The reader records the first such report and turns it into an error.
thread_local std::string matio_problem;

void record_matio_log(int level, char* message) {
  constexpr int kErrorCriticalOrWarning = 1 | 2 | 4;
  if ((level & kErrorCriticalOrWarning) == 0 || !matio_problem.empty() || message == nullptr) return;
  std::string text(message);
  matio_problem = text.substr(0, text.find('\n'));
}

void start_matio_watch() {
  static std::once_flag once;
  std::call_once(once, [] { Mat_LogInitFunc("velkor", record_matio_log); });
  matio_problem.clear();
}

void check_matio_watch(const std::string& path) {
  if (!matio_problem.empty()) throw ValueError("Cannot read '" + path + "': " + printable(matio_problem));
}

}  // namespace

std::string dims_text(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += "\u00d7";
    text += std::to_string(shape[i]);
  }
  return text;
}

namespace detail {

std::string class_name(matio_classes class_type, bool is_logical) {
  if (is_logical) return "logical";
  switch (class_type) {
    case MAT_C_DOUBLE: return "double";
    case MAT_C_SINGLE: return "single";
    case MAT_C_INT8: return "int8";
    case MAT_C_UINT8: return "uint8";
    case MAT_C_INT16: return "int16";
    case MAT_C_UINT16: return "uint16";
    case MAT_C_INT32: return "int32";
    case MAT_C_UINT32: return "uint32";
    case MAT_C_INT64: return "int64";
    case MAT_C_UINT64: return "uint64";
    case MAT_C_CHAR: return "char";
    case MAT_C_CELL: return "cell";
    case MAT_C_STRUCT: return "struct";
    case MAT_C_SPARSE: return "sparse";
    case MAT_C_FUNCTION: return "function";
    case MAT_C_OBJECT: return "object";
    case MAT_C_OPAQUE: return "opaque";
    case MAT_C_EMPTY: return "empty";
  }
  return "unknown";
}

bool is_numeric_class(const std::string& mat_class) {
  static const std::vector<std::string> numeric = {"double", "single", "int8",   "uint8",  "int16",  "uint16",
                                                    "int32",  "uint32", "int64", "uint64", "logical"};
  return std::find(numeric.begin(), numeric.end(), mat_class) != numeric.end();
}

torch::Tensor column_major_view(const torch::Tensor& stored, size_t rank) {
  std::vector<int64_t> axes;
  for (int64_t axis = static_cast<int64_t>(rank) - 1; axis >= 0; --axis) axes.push_back(axis);
  return stored.permute(axes);
}

torch::ScalarType numeric_dtype(matio_classes class_type, const std::string& name) {
  switch (class_type) {
    case MAT_C_DOUBLE: return torch::kFloat64;
    case MAT_C_SINGLE: return torch::kFloat32;
    case MAT_C_INT8: return torch::kInt8;
    case MAT_C_UINT8: return torch::kUInt8;
    case MAT_C_INT16: return torch::kInt16;
    case MAT_C_INT32: return torch::kInt32;
    case MAT_C_INT64: return torch::kInt64;
    case MAT_C_UINT16: return torch::kInt32;
    case MAT_C_UINT32: return torch::kInt64;
    case MAT_C_UINT64: return torch::kFloat64;
    default: throw TypeError("Variable " + quoted_name(name) + " is not numeric");
  }
}

[[noreturn]] void unreadable_variable(const std::string& name, const std::string& path) {
  throw ValueError("Cannot read variable " + quoted_name(name) + " of '" + path + "'");
}

[[noreturn]] void layout_error(const std::string& path, const std::string& name, const std::string& problem) {
  throw ValueError("Cannot read '" + path + "': variable " + quoted_name(name) + " " + problem);
}

bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

}  // namespace detail

namespace {

using detail::class_name;
using detail::column_major_view;
using detail::is_numeric_class;
using detail::layout_error;
using detail::multiply;
using detail::numeric_dtype;
using detail::unreadable_variable;
using detail::widened;

// The values of a numeric variable read by matio. Where matio's buffer holds
// exactly the tensor's bytes, the tensor takes it over instead of copying it
// (matio allocates with malloc); `matvar.data` is then null.
torch::Tensor numeric_values(matvar_t& matvar, const std::vector<int64_t>& shape, const std::string& path) {
  const std::string name = matvar.name ? matvar.name : "";
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  // Complex arrays keep their real part, as a cast to a real type would.
  void* data = matvar.data;
  if (matvar.isComplex && data != nullptr) data = static_cast<mat_complex_split_t*>(data)->Re;

  const torch::ScalarType dtype = numeric_dtype(matvar.class_type, name);
  if (count == 0) {
    torch::Tensor empty = torch::empty(shape, dtype);
    return matvar.isLogical ? empty.to(torch::kBool) : empty;
  }
  if (data == nullptr || matvar.data_size != static_cast<int>(Mat_SizeOfClass(matvar.class_type))) {
    unreadable_variable(name, path);
  }

  const std::vector<int64_t> reversed(shape.rbegin(), shape.rend());
  torch::Tensor stored;
  switch (matvar.class_type) {
    case MAT_C_UINT16: stored = widened<uint16_t, int32_t>(data, reversed, count, dtype); break;
    case MAT_C_UINT32: stored = widened<uint32_t, int64_t>(data, reversed, count, dtype); break;
    case MAT_C_UINT64: stored = widened<uint64_t, double>(data, reversed, count, dtype); break;
    default:
      if (!matvar.isComplex && matvar.mem_conserve == 0) {
        stored = torch::from_blob(data, reversed, [](void* p) { std::free(p); }, torch::TensorOptions(dtype));
        matvar.data = nullptr;
      } else {
        stored = torch::from_blob(data, reversed, dtype).clone();
      }
      break;
  }
  torch::Tensor values = column_major_view(stored, shape.size());
  return matvar.isLogical ? values.ne(0) : values;
}

// ---------------------------------------------------------------------------
// Layout checks of v5 and v4 files. matio allocates what a variable's
// dimensions declare and reads whatever bytes follow (zeros at the end of the
// file, the next variable's bytes), and lists variables by allocating what
// their headers claim. So the file's structure is walked first, and every
// numeric variable must store exactly the bytes its dimensions call for.

uint64_t padded8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Sequential bytes of a v5 file: the file itself or the inflated stream of
// one compressed variable.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly n bytes, or false when the source ends first.
  virtual bool read(void* out, uint64_t n) = 0;
  virtual bool skip(uint64_t n) = 0;
};

class FileSource : public ByteSource {
 public:
  FileSource(std::FILE* file, uint64_t begin, uint64_t end) : file_(file), position_(begin), end_(end) {
    ok_ = fseeko(file_, static_cast<off_t>(begin), SEEK_SET) == 0;
  }
  bool read(void* out, uint64_t n) override {
    if (!ok_ || n > end_ - position_) return false;
    if (n > 0 && std::fread(out, 1, n, file_) != n) return false;
    position_ += n;
    return true;
  }
  bool skip(uint64_t n) override {
    if (!ok_ || n > end_ - position_) return false;
    if (fseeko(file_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
    position_ += n;
    return true;
  }

 private:
  std::FILE* file_;
  uint64_t position_;
  uint64_t end_;
  bool ok_ = false;
};

// Inflates `length` compressed bytes starting at the file's current position.
class InflateSource : public ByteSource {
 public:
  InflateSource(std::FILE* file, uint64_t length) : file_(file), compressed_left_(length) {
    ok_ = inflateInit(&stream_) == Z_OK;
  }
  ~InflateSource() override { inflateEnd(&stream_); }
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  bool read(void* out, uint64_t n) override { return produce(static_cast<unsigned char*>(out), n); }
  bool skip(uint64_t n) override { return produce(nullptr, n); }

 private:
  bool produce(unsigned char* out, uint64_t n) {
    while (n > 0) {
      if (!ok_ || ended_) return false;
      if (stream_.avail_in == 0) {
        if (compressed_left_ == 0) return false;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(compressed_left_, input_.size()));
        if (std::fread(input_.data(), 1, want, file_) != want) return false;
        compressed_left_ -= want;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(want);
      }
      const uInt chunk = static_cast<uInt>(std::min<uint64_t>(n, scratch_.size()));
      stream_.next_out = out != nullptr ? out : scratch_.data();
      stream_.avail_out = chunk;
      const int status = inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        ok_ = false;
        return false;
      }
      const uInt produced = chunk - stream_.avail_out;
      if (out != nullptr) out += produced;
      n -= produced;
    }
    return true;
  }

  std::FILE* file_;
  uint64_t compressed_left_;
  z_stream stream_{};
  std::vector<unsigned char> input_ = std::vector<unsigned char>(1 << 16);
  std::vector<unsigned char> scratch_ = std::vector<unsigned char>(1 << 16);
  bool ok_ = false;
  bool ended_ = false;
};

// v5 data types and array classes used below.
constexpr uint32_t MI_INT8 = 1, MI_INT32 = 5, MI_UINT32 = 6, MI_MATRIX = 14, MI_COMPRESSED = 15;
constexpr uint32_t MX_CELL = 1, MX_STRUCT = 2, MX_DOUBLE = 6, MX_UINT64 = 15, MX_OPAQUE = 17;

// Bytes per element of a numeric v5 data type, 0 for other types.
uint64_t v5_type_size(uint32_t type) {
  switch (type) {
    case 1: case 2: return 1;    // int8, uint8
    case 3: case 4: return 2;    // int16, uint16
    case 5: case 6: case 7: return 4;  // int32, uint32, single
    case 9: case 12: case 13: return 8;  // double, int64, uint64
    default: return 0;
  }
}

struct V5Tag {
  uint32_t type = 0;
  uint64_t nbytes = 0;
  bool small = false;  // the data (up to 4 bytes) sits in the tag itself
  unsigned char inline_data[4] = {0, 0, 0, 0};
};

// Walks one v5 array element (the contents of a miMATRIX tag) and checks that
// every part it declares is there.
class V5ArrayCheck {
 public:
  V5ArrayCheck(const std::string& path, bool swap, ByteSource& in) : path_(path), swap_(swap), in_(in) {}

  // `length`: the byte count of the miMATRIX tag; `name`: the variable's name
  // once known (nested arrays have none of their own).
  void check(uint64_t length, const std::string& name, int depth) {
    if (depth > 16) fail(name, "is nested too deeply");
    if (length == 0) return;  // an empty cell element
    uint64_t used = 0;

    const V5Tag flags_tag = tag(length, used, name);
    unsigned char flags[8];
    if (flags_tag.small || flags_tag.type != MI_UINT32 || flags_tag.nbytes != 8) fail(name, "has malformed array flags");
    payload(flags, 8, length, used, name);
    const uint32_t flag_word = u32(flags);
    const uint32_t array_class = flag_word & 0xff;
    const bool complex = (flag_word & 0x800) != 0;

    const V5Tag dims_tag = tag(length, used, name);
    if (dims_tag.type != MI_INT32 || dims_tag.nbytes % 4 != 0 || dims_tag.nbytes == 0 || dims_tag.nbytes > 4 * 64) {
      fail(name, "has malformed dimensions");
    }
    unsigned char dims_bytes[4 * 64];
    payload_of(dims_tag, dims_bytes, length, used, name);
    std::vector<int64_t> dims;
    uint64_t count = 1;
    for (uint64_t i = 0; i < dims_tag.nbytes / 4; ++i) {
      const int32_t d = static_cast<int32_t>(u32(dims_bytes + 4 * i));
      if (d < 0) fail(name, "has a negative dimension");
      dims.push_back(d);
      if (!multiply(count, static_cast<uint64_t>(d), count)) fail(name, "declares more elements than can exist");
    }

    const V5Tag name_tag = tag(length, used, name);
    if (name_tag.nbytes > 4096) fail(name, "has a name of " + std::to_string(name_tag.nbytes) + " bytes");
    std::string own_name(static_cast<size_t>(name_tag.nbytes), '\0');
    payload_of(name_tag, own_name.data(), length, used, name);
    const std::string& shown = depth == 0 ? own_name : name;

    if (array_class >= MX_DOUBLE && array_class <= MX_UINT64) {
      numeric_part(count, dims, length, used, shown);
      if (complex) numeric_part(count, dims, length, used, shown);
    } else if (array_class == MX_CELL || array_class == MX_STRUCT) {
      uint64_t elements = count;
      if (array_class == MX_STRUCT) {
        const V5Tag field_length_tag = tag(length, used, shown);
        unsigned char field_length_bytes[4];
        if (field_length_tag.type != MI_INT32 || field_length_tag.nbytes != 4) {
          fail(shown, "has malformed field names");
        }
        payload_of(field_length_tag, field_length_bytes, length, used, shown);
        const uint32_t field_length = u32(field_length_bytes);
        const V5Tag names_tag = tag(length, used, shown);
        if (field_length == 0 ? names_tag.nbytes != 0 : names_tag.nbytes % field_length != 0) {
          fail(shown, "has malformed field names");
        }
        skip_payload(names_tag, length, used, shown);
        const uint64_t fields = field_length == 0 ? 0 : names_tag.nbytes / field_length;
        if (!multiply(count, fields, elements)) fail(shown, "declares more fields than can exist");
      }
      // Every element is at least a tag: a count beyond that is a claim only.
      if (elements > (length - used) / 8) {
        fail(shown, "declares " + std::to_string(elements) + " elements but holds room for " +
                        std::to_string((length - used) / 8));
      }
      for (uint64_t i = 0; i < elements; ++i) {
        const V5Tag element = tag(length, used, shown);
        if (element.small || element.type != MI_MATRIX || element.nbytes > length - used) {
          fail(shown, "has a malformed element");
        }
        check(element.nbytes, shown, depth + 1);
        used += element.nbytes;
      }
    } else if (array_class == 0 || array_class > MX_OPAQUE) {
      fail(shown, "has an unknown array class " + std::to_string(array_class));
    }
    // Nested arrays are read through to their end; a variable's own end is
    // the caller's business (its last padding may be missing).
    if (depth > 0 && !in_.skip(length - used)) fail(shown, "is cut short: the file ends inside it");
  }

 private:
  uint32_t u32(const unsigned char* p) const {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return swap_ ? __builtin_bswap32(v) : v;
  }

  [[noreturn]] void fail(const std::string& name, const std::string& problem) const {
    layout_error(path_, name, problem);
  }

  V5Tag tag(uint64_t length, uint64_t& used, const std::string& name) {
    unsigned char bytes[8];
    if (length - used < 8) fail(name, "is cut short: its declared size ends inside it");
    if (!in_.read(bytes, 8)) fail(name, "is cut short: the file ends inside it");
    used += 8;
    V5Tag t;
    const uint32_t first = u32(bytes);
    if ((first >> 16) != 0) {
      t.small = true;
      t.type = first & 0xffff;
      t.nbytes = first >> 16;
      if (t.nbytes > 4) fail(name, "has a malformed data element");
      std::memcpy(t.inline_data, bytes + 4, 4);
    } else {
      t.type = first;
      t.nbytes = u32(bytes + 4);
    }
    return t;
  }

  // Reads exactly n bytes of a (non-small) element's data and its padding.
  void payload(void* out, uint64_t n, uint64_t length, uint64_t& used, const std::string& name) {
    if (padded8(n) > length - used) fail(name, "is cut short: its declared size ends inside it");
    if (!in_.read(out, n) || !in_.skip(padded8(n) - n)) fail(name, "is cut short: the file ends inside it");
    used += padded8(n);
  }

  void payload_of(const V5Tag& t, void* out, uint64_t length, uint64_t& used, const std::string& name) {
    if (t.small) {
      std::memcpy(out, t.inline_data, static_cast<size_t>(t.nbytes));
    } else {
      payload(out, t.nbytes, length, used, name);
    }
  }

  void skip_payload(const V5Tag& t, uint64_t length, uint64_t& used, const std::string& name) {
    if (t.small) return;
    if (padded8(t.nbytes) > length - used) fail(name, "is cut short: its declared size ends inside it");
    if (!in_.skip(padded8(t.nbytes))) fail(name, "is cut short: the file ends inside it");
    used += padded8(t.nbytes);
  }

  // One real or imaginary data element: exactly count values, all present.
  void numeric_part(uint64_t count, const std::vector<int64_t>& dims, uint64_t length, uint64_t& used,
                    const std::string& name) {
    const V5Tag data = tag(length, used, name);
    const uint64_t size = v5_type_size(data.type);
    if (size == 0) fail(name, "stores its data as an unknown type " + std::to_string(data.type));
    uint64_t expected = 0;
    if (!multiply(count, size, expected) || data.nbytes != expected) {
      fail(name, "declares " + dims_text(dims) + " values (" + std::to_string(count) + ") but its data holds " +
                     std::to_string(data.nbytes / size) + " (" + std::to_string(data.nbytes) + " bytes)");
    }
    if (data.small) return;
    // The last element's padding may be left out, so only the data must fit.
    if (data.nbytes > length - used) fail(name, "is cut short: its data runs past the variable's declared size");
    if (!in_.skip(data.nbytes)) fail(name, "is cut short: the file ends inside its data");
    used += data.nbytes;
    const uint64_t padding = std::min(padded8(data.nbytes) - data.nbytes, length - used);
    if (padding > 0 && in_.skip(padding)) used += padding;
  }

  const std::string& path_;
  bool swap_;
  ByteSource& in_;
};

struct FileCloser {
  std::FILE* file;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
  }
};

uint64_t file_size_of(const std::string& path) {
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<uint64_t>(size);
}

// A v5 file: 128-byte header, then one element per variable, each a
// miMATRIX or a miCOMPRESSED holding one.
void check_v5_layout(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw FileNotFoundError("Cannot open '" + path + "': " + std::strerror(errno));
  FileCloser closer{file};
  const uint64_t size = file_size_of(path);
  unsigned char header[128];
  if (size < 128 || std::fread(header, 1, 128, file) != 128) {
    throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
  // The endian indicator reads "IM" when the file's byte order is little-endian.
  const bool little = header[126] == 'I' && header[127] == 'M';
  const bool big = header[126] == 'M' && header[127] == 'I';
  if (!little && !big) throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  const bool swap = big;  // the tools run on little-endian machines
  const auto u32 = [&](const unsigned char* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
  };

  uint64_t offset = 128;
  int index = 0;
  while (size - offset >= 8) {
    ++index;
    const std::string unnamed = "number " + std::to_string(index);
    unsigned char bytes[8];
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 || std::fread(bytes, 1, 8, file) != 8) {
      layout_error(path, unnamed, "cannot be read");
    }
    const uint32_t type = u32(bytes);
    const uint64_t nbytes = u32(bytes + 4);
    if (nbytes > size - offset - 8) {
      layout_error(path, unnamed, "is cut short: it declares " + std::to_string(nbytes) + " bytes and the file holds " +
                                      std::to_string(size - offset - 8));
    }
    if (type == MI_MATRIX) {
      FileSource source(file, offset + 8, offset + 8 + nbytes);
      V5ArrayCheck(path, swap, source).check(nbytes, unnamed, 0);
    } else if (type == MI_COMPRESSED) {
      if (fseeko(file, static_cast<off_t>(offset + 8), SEEK_SET) != 0) layout_error(path, unnamed, "cannot be read");
      InflateSource source(file, nbytes);
      unsigned char inner[8];
      if (!source.read(inner, 8) || u32(inner) != MI_MATRIX) {
        layout_error(path, unnamed, "is not a compressed array");
      }
      V5ArrayCheck(path, swap, source).check(u32(inner + 4), unnamed, 0);
    } else {
      layout_error(path, unnamed, "has an unknown element type " + std::to_string(type));
    }
    offset += 8 + nbytes;
  }
}

// A v4 file: per variable a 20-byte header, the name, then the data, whose
// size only the header gives. The variables must fill the file exactly.
void check_v4_layout(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw FileNotFoundError("Cannot open '" + path + "': " + std::strerror(errno));
  FileCloser closer{file};
  const uint64_t size = file_size_of(path);
  uint64_t offset = 0;
  int index = 0;
  while (offset < size) {
    ++index;
    std::string name = "number " + std::to_string(index);
    unsigned char bytes[20];
    if (size - offset < 20 || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(bytes, 1, 20, file) != 20) {
      layout_error(path, name, "is cut short: the file ends inside its header");
    }
    int32_t fields[5];
    std::memcpy(fields, bytes, 20);
    // The type word is below 5000 in the file's byte order; its thousands
    // digit says which order that is.
    if (fields[0] < 0 || fields[0] >= 5000) {
      for (int32_t& f : fields) f = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(f)));
    }
    const int32_t type = fields[0];
    const int32_t rows = fields[1], columns = fields[2], imaginary = fields[3], name_length = fields[4];
    const int precision = (type / 10) % 10;
    static const uint64_t sizes[] = {8, 4, 4, 2, 2, 1};
    if (type < 0 || type >= 5000 || (type / 100) % 10 != 0 || precision > 5 || type % 10 > 2 || rows < 0 ||
        columns < 0 || (imaginary != 0 && imaginary != 1) || name_length < 1 || name_length > 4096) {
      layout_error(path, name, "has a malformed header");
    }
    if (static_cast<uint64_t>(name_length) <= size - offset - 20) {
      std::string stored(static_cast<size_t>(name_length), '\0');
      if (std::fread(stored.data(), 1, stored.size(), file) == stored.size()) name = stored.substr(0, stored.find('\0'));
    }
    uint64_t data = 0;
    if (!multiply(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns), data) ||
        !multiply(data, sizes[precision] * (imaginary ? 2 : 1), data) ||
        data > size - offset - 20 || static_cast<uint64_t>(name_length) > size - offset - 20 - data) {
      layout_error(path, name, "declares " + std::to_string(rows) + "\u00d7" + std::to_string(columns) +
                                   " values but the file ends inside its data");
    }
    offset += 20 + static_cast<uint64_t>(name_length) + data;
  }
}

// ---------------------------------------------------------------------------
// v4 and v5 files, through matio: the directory is read once in file order,
// then each numeric variable's data is read where the directory found it.

// Closes the file on every path out of read_mat.
struct MatFileCloser {
  mat_t* mat;
  ~MatFileCloser() { Mat_Close(mat); }
};

MatContents read_matio_mat(mat_t* mat, const std::string& path) {
  // The names, classes and shapes in file order; a name seen twice keeps its
  // first place and its last listing (like a map filled in file order).
  MatContents contents;
  std::map<std::string, size_t> position;
  std::vector<size_t> first_index;  // per entry: where its name first comes in the file
  for (size_t index = 0; matvar_t* info = Mat_VarReadNextInfo(mat); ++index) {
    MatEntry entry;
    entry.name = info->name ? info->name : "";
    entry.mat_class = class_name(info->class_type, info->isLogical != 0);
    entry.shape.assign(info->dims, info->dims + info->rank);
    // Character arrays read as one string per row, so their last axis goes.
    if (info->class_type == MAT_C_CHAR && !entry.shape.empty()) entry.shape.pop_back();
    Mat_VarFree(info);
    auto found = position.find(entry.name);
    if (found != position.end()) {
      contents[found->second] = entry;
    } else {
      position[entry.name] = contents.size();
      first_index.push_back(index);
      contents.push_back(entry);
    }
  }
  check_matio_watch(path);

  // Then the values of the numeric variables, in the same walk once more: a
  // name stored twice is read where it first comes, as a lookup by name finds
  // it. Other classes keep only their shape.
  Mat_Rewind(mat);
  size_t next = 0;
  for (size_t index = 0; next < contents.size(); ++index) {
    matvar_t* matvar = Mat_VarReadNextInfo(mat);
    if (matvar == nullptr) unreadable_variable(contents[next].name, path);
    if (index != first_index[next]) {
      Mat_VarFree(matvar);
      continue;
    }
    MatEntry& entry = contents[next++];
    if (!is_numeric_class(entry.mat_class)) {
      Mat_VarFree(matvar);
      continue;
    }
    // matio finds a variable by its name, so one without a name was never read.
    if (matvar->name == nullptr) {
      Mat_VarFree(matvar);
      unreadable_variable(entry.name, path);
    }
    if (Mat_VarReadDataAll(mat, matvar) != 0) {
      Mat_VarFree(matvar);
      unreadable_variable(entry.name, path);
    }
    if (!matio_problem.empty()) Mat_VarFree(matvar);
    check_matio_watch(path);
    try {
      // The array read decides (a name stored twice may differ from its listing).
      entry.mat_class = class_name(matvar->class_type, matvar->isLogical != 0);
      entry.shape.assign(matvar->dims, matvar->dims + matvar->rank);
      entry.is_complex = matvar->isComplex != 0;
      if (is_numeric_class(entry.mat_class)) entry.values = numeric_values(*matvar, entry.shape, path);
    } catch (...) {
      Mat_VarFree(matvar);
      throw;
    }
    Mat_VarFree(matvar);
  }
  return contents;
}

}  // namespace

MatContents read_mat(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    throw FileNotFoundError("No such file or directory: '" + path + "'");
  }
  if (std::filesystem::is_directory(path, error)) {
    throw FileNotFoundError("Is a directory: '" + path + "'");
  }
  if (FILE* probe = std::fopen(path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    throw FileNotFoundError("Cannot open '" + path + "': " + std::strerror(errno));
  }

  if (std::filesystem::file_size(path, error) == 0 && !error) {
    throw ValueError("'" + path + "' is empty, not a MATLAB .mat file");
  }

  start_matio_watch();
  mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
  if (mat == nullptr) throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  MatFileCloser closer{mat};
  check_matio_watch(path);

  // The layout is checked before matio lists or reads a variable, which
  // allocates what the file declares.
  switch (Mat_GetVersion(mat)) {
    case MAT_FT_MAT4: check_v4_layout(path); return read_matio_mat(mat, path);
    case MAT_FT_MAT5: check_v5_layout(path); return read_matio_mat(mat, path);
    case MAT_FT_MAT73: return detail::read_hdf5_mat(path);
    default: throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
}

}  // namespace velkor
