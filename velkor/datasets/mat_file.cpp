#include "velkor/datasets/mat_file.h"

#include <matio.h>
#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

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
#include <set>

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


// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
size_t utf8_length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (overlong || surrogate || code > 0x10ffff) return 0;
  return length;
}

}  // namespace

// Text taken from a file, safe to print: control characters (C0, DEL, C1) and
// bytes that are not valid UTF-8 become \xNN, so a variable name cannot move
// the cursor, retitle or clear the user's terminal.
std::string printable(const std::string& text) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : utf8_length(text, i);
    // U+0080..U+009F (C1 controls) are two bytes: C2 80 .. C2 9F.
    const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (length == 0 || c < 0x20 || c == 0x7f || c1) {
      const size_t count = length == 0 ? 1 : length;
      for (size_t k = 0; k < count; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 0xf];
      }
      i += count;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

std::string quoted_name(const std::string& name) { return "'" + printable(name) + "'"; }

std::string dims_text(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += "\u00d7";
    text += std::to_string(shape[i]);
  }
  return text;
}

namespace {

// MATLAB's name of a class as matio types it.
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

// Column-major MATLAB data with the stored dims: the tensor of reversed dims
// that holds it, and the view of it with element (i, j, k) at t[i][j][k].
std::vector<int64_t> reversed_axes(size_t rank) {
  std::vector<int64_t> axes;
  for (int64_t axis = static_cast<int64_t>(rank) - 1; axis >= 0; --axis) axes.push_back(axis);
  return axes;
}

torch::Tensor column_major_view(const torch::Tensor& stored, size_t rank) {
  return stored.permute(reversed_axes(rank));
}

// Unsigned classes the tensor library lacks are widened first.
template <typename From, typename To>
torch::Tensor widened(const void* data, const std::vector<int64_t>& reversed, int64_t count, torch::ScalarType dtype) {
  torch::Tensor stored = torch::empty(reversed, dtype);
  To* out = stored.data_ptr<To>();
  const From* in = static_cast<const From*>(data);
  for (int64_t i = 0; i < count; ++i) out[i] = static_cast<To>(in[i]);
  return stored;
}

// The tensor type that holds a numeric class (uint16, uint32 and uint64 are
// widened: the tensor library lacks them).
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
// Layout checks. matio allocates what a variable's dimensions declare and
// reads whatever bytes follow (zeros at the end of the file, the next
// variable's bytes, HDF5 fill values for data never written), and lists
// variables by allocating what their headers claim. So the file's structure
// is walked first, and every numeric variable must store exactly the bytes
// its dimensions call for.

[[noreturn]] void layout_error(const std::string& path, const std::string& name, const std::string& problem) {
  throw ValueError("Cannot read '" + path + "': variable " + quoted_name(name) + " " + problem);
}

// a * b, or false on overflow.
bool multiply(uint64_t a, uint64_t b, uint64_t& out) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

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
// v7.3 files: HDF5 with MATLAB's attributes. matio lists such a file one
// variable at a time, and HDF5 walks the root group's name index from its
// start for each, so n variables cost n^2 steps (a label file of 20,000
// scalars takes minutes). Here the root group is walked once, and each
// variable is described and read as matio 1.5 describes and reads it: the
// same classes, dimensions and values, and a refusal wherever it fails.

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
    case MAT_FT_MAT73: return read_hdf5_mat(path);
    default: throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
}

}  // namespace velkor
