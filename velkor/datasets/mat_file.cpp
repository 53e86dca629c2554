#include "velkor/datasets/mat_file.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/datasets/mat_internal.h"
#include "velkor/utils/errors.h"

namespace velkor {

std::string dims_text(const std::vector<int64_t>& shape) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += "\u00d7";
    text += std::to_string(shape[i]);
  }
  return text;
}

std::string class_phrase(const std::string& mat_class) {
  if (mat_class == "empty" || mat_class.empty()) return "an array of a class this reader does not know";
  const bool vowel = std::string("aeiou").find(mat_class[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + mat_class + " array";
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

[[noreturn]] void file_error(const std::string& path, const std::string& problem) {
  throw ValueError("Cannot read '" + path + "': " + problem);
}

MatEntry listed_variable(const std::string& name, matio_classes class_type, bool is_logical,
                         std::vector<int64_t> dims, bool is_complex) {
  MatEntry entry;
  entry.name = name;
  entry.mat_class = class_name(class_type, is_logical);
  entry.shape = std::move(dims);
  // Character arrays read as one string per row, so their last axis goes.
  if (class_type == MAT_C_CHAR && !entry.shape.empty()) entry.shape.pop_back();
  entry.is_complex = is_complex;
  return entry;
}

uint64_t stored_type_size(uint32_t stored_type) {
  switch (stored_type) {
    case MI_INT8: case MI_UINT8: return 1;
    case MI_INT16: case MI_UINT16: return 2;
    case MI_INT32: case MI_UINT32: case MI_SINGLE: return 4;
    case MI_DOUBLE: case MI_INT64: case MI_UINT64: return 8;
    default: return 0;
  }
}

uint32_t own_type_of_class(matio_classes class_type) {
  switch (class_type) {
    case MAT_C_DOUBLE: return MI_DOUBLE;
    case MAT_C_SINGLE: return MI_SINGLE;
    case MAT_C_INT8: return MI_INT8;
    case MAT_C_UINT8: return MI_UINT8;
    case MAT_C_INT16: return MI_INT16;
    case MAT_C_UINT16: return MI_UINT16;
    case MAT_C_INT32: return MI_INT32;
    case MAT_C_UINT32: return MI_UINT32;
    case MAT_C_INT64: return MI_INT64;
    case MAT_C_UINT64: return MI_UINT64;
    default: return 0;
  }
}

namespace {

template <typename T>
T byte_swapped(T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Whether the class `Class` holds the stored value exactly as a number
// (single: within its range, rounding allowed).
template <typename Class, typename Stored>
bool class_holds(Stored value) {
  if constexpr (std::is_floating_point_v<Class>) {
    if constexpr (std::is_floating_point_v<Stored> && sizeof(Class) < sizeof(Stored)) {
      return !std::isfinite(value) || std::fabs(value) <= static_cast<Stored>(std::numeric_limits<Class>::max());
    }
    return true;
  } else if constexpr (std::is_floating_point_v<Stored>) {
    // Integral and inside [min, max + 1): both bounds are powers of two, exact as doubles.
    if (!std::isfinite(value) || std::trunc(value) != value) return false;
    const double low = static_cast<double>(std::numeric_limits<Class>::min());
    const double high = 2.0 * static_cast<double>(std::numeric_limits<Class>::max() / 2 + 1);
    return static_cast<double>(value) >= low && static_cast<double>(value) < high;
  } else {
    return std::is_signed_v<Class> ? std::is_signed_v<Stored> ? value >= std::numeric_limits<Class>::min() &&
                                                                    value <= std::numeric_limits<Class>::max()
                                                              : static_cast<uint64_t>(value) <=
                                                                    static_cast<uint64_t>(std::numeric_limits<Class>::max())
                                   : std::is_signed_v<Stored> ? value >= 0 && static_cast<uint64_t>(value) <=
                                                                                   std::numeric_limits<Class>::max()
                                                              : static_cast<uint64_t>(value) <=
                                                                    std::numeric_limits<Class>::max();
  }
}

// "(3, 5)": element `index` of an array of `dims` as MATLAB's subscripts.
std::string subscripts(const std::vector<int64_t>& dims, uint64_t index) {
  std::string text = "(";
  for (size_t axis = 0; axis < dims.size(); ++axis) {
    const uint64_t extent = dims[axis] > 0 ? static_cast<uint64_t>(dims[axis]) : 1;
    const uint64_t at = axis + 1 < dims.size() ? index % extent : index;
    if (axis > 0) text += ", ";
    text += std::to_string(at + 1);
    index /= extent;
  }
  return text + ")";
}

template <typename Stored>
[[noreturn]] void refuse_value(const ConvertedVariable& variable, Stored value, uint64_t index) {
  std::string shown;
  if constexpr (std::is_floating_point_v<Stored>) {
    shown = fmt::format("{}", static_cast<double>(value));
  } else {
    shown = std::to_string(value);
  }
  layout_error(variable.path, variable.name,
               "is corrupt: it is of class " + class_name(variable.class_type, variable.is_logical) +
                   " but stores the value " + shown + " at " + subscripts(variable.dims, index) +
                   ", which that class cannot hold");
}

template <typename Stored, typename Class, typename Out>
void convert_numbers(const ConvertedVariable& variable, const unsigned char* raw, Out* out, size_t count, bool swap,
                     uint64_t first) {
  for (size_t i = 0; i < count; ++i) {
    Stored value;
    std::memcpy(&value, raw + i * sizeof(Stored), sizeof(Stored));
    if (swap) value = byte_swapped(value);
    if (!class_holds<Class>(value)) refuse_value(variable, value, first + i);
    out[i] = static_cast<Out>(static_cast<Class>(value));
  }
}

template <typename Class, typename Out>
void convert_from(const ConvertedVariable& variable, uint32_t stored_type, const unsigned char* raw, void* out,
                  size_t count, bool swap, uint64_t first) {
  Out* values = static_cast<Out*>(out);
  switch (stored_type) {
    case MI_INT8: return convert_numbers<int8_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_UINT8: return convert_numbers<uint8_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_INT16: return convert_numbers<int16_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_UINT16: return convert_numbers<uint16_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_INT32: return convert_numbers<int32_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_UINT32: return convert_numbers<uint32_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_SINGLE: return convert_numbers<float, Class, Out>(variable, raw, values, count, swap, first);
    case MI_DOUBLE: return convert_numbers<double, Class, Out>(variable, raw, values, count, swap, first);
    case MI_INT64: return convert_numbers<int64_t, Class, Out>(variable, raw, values, count, swap, first);
    case MI_UINT64: return convert_numbers<uint64_t, Class, Out>(variable, raw, values, count, swap, first);
    default: layout_error(variable.path, variable.name, "stores its data as an unknown type " + std::to_string(stored_type));
  }
}

}  // namespace

void convert_to_class(const ConvertedVariable& variable, uint32_t stored_type, const unsigned char* raw, void* out,
                      size_t count, bool swap, uint64_t first) {
  switch (variable.class_type) {
    case MAT_C_DOUBLE: return convert_from<double, double>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_SINGLE: return convert_from<float, float>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_INT8: return convert_from<int8_t, int8_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_UINT8: return convert_from<uint8_t, uint8_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_INT16: return convert_from<int16_t, int16_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_UINT16: return convert_from<uint16_t, int32_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_INT32: return convert_from<int32_t, int32_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_UINT32: return convert_from<uint32_t, int64_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_INT64: return convert_from<int64_t, int64_t>(variable, stored_type, raw, out, count, swap, first);
    case MAT_C_UINT64: return convert_from<uint64_t, double>(variable, stored_type, raw, out, count, swap, first);
    default: throw TypeError("Variable " + quoted_name(variable.name) + " is not numeric");
  }
}

}  // namespace detail

namespace {

using detail::column_major_view;
using detail::is_numeric_class;
using detail::layout_error;
using detail::MI_DOUBLE;
using detail::MI_INT16;
using detail::MI_INT32;
using detail::MI_SINGLE;
using detail::MI_UINT16;
using detail::MI_UINT32;
using detail::MI_UINT8;
using detail::MatReader;
using detail::add_dimension;
using detail::multiply;
using detail::numeric_dtype;

uint64_t padded8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// "variable 'x'", or "its header" before the first variable: where bytes
// that hold no variable begin.
std::string after_text(const std::string* last_name) {
  return last_name != nullptr ? "variable " + quoted_name(*last_name) : "its header";
}

// A name stored twice is refused: readers differ on which of the two they
// take, so the file does not say which one it means.
void add_unique_name(std::unordered_map<std::string, size_t>& seen, const std::string& name, size_t number,
                     const std::string& path) {
  const auto [first, added] = seen.emplace(name, number);
  if (!added) {
    layout_error(path, name,
                 "is stored twice (variables number " + std::to_string(first->second) + " and " +
                     std::to_string(number) + " of the file); a name may be stored once");
  }
}

// ---------------------------------------------------------------------------
// v5 files, read directly from the opened file. Each variable is a miMATRIX
// element, or a miCOMPRESSED element holding one as a zlib stream. The
// listing reads each variable's header (flags, dimensions, name and the tag
// of its data) and nothing past it; reading a variable's values parses that
// header again and reads its data into a tensor of exactly the size the
// header declares, converting the stored type to the class.

// Sequential bytes of one variable: the file itself or the inflated stream
// of one compressed variable.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly n bytes into `out` (skipped when `out` is null), or false when
  // the source cannot give them; problem() then says why.
  virtual bool read(void* out, uint64_t n) = 0;
  virtual std::string problem() const = 0;
};

// Bytes [begin, end) of the opened file, a range found inside it when it
// was opened. Small reads (a header's tags) come from a buffer, so a header
// costs one read of the file; large ones go straight into the caller's memory.
class FileSource : public ByteSource {
 public:
  FileSource(const InputFile& file, uint64_t begin, uint64_t end) : file_(file), position_(begin), end_(end) {}

  bool read(void* out, uint64_t n) override {
    if (n > end_ - position_) return false;
    unsigned char* next = static_cast<unsigned char*>(out);
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(n, buffer_end_ - buffer_at_));
    if (next != nullptr && buffered > 0) {
      std::memcpy(next, buffer_.data() + buffer_at_, buffered);
      next += buffered;
    }
    buffer_at_ += buffered;
    position_ += buffered;
    n -= buffered;
    if (n == 0) return true;
    if (next == nullptr) {  // a skip reads nothing
      position_ += n;
      return true;
    }
    if (n >= kBufferSize) {
      if (!file_.read_at(position_, next, static_cast<size_t>(n))) return false;
      position_ += n;
      return true;
    }
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(kBufferSize, end_ - position_));
    buffer_.resize(kBufferSize);
    if (!file_.read_at(position_, buffer_.data(), fill)) return false;
    std::memcpy(next, buffer_.data(), static_cast<size_t>(n));
    buffer_at_ = static_cast<size_t>(n);
    buffer_end_ = fill;
    position_ += n;
    return true;
  }
  // The range was found inside the file, so the file has shrunk since.
  std::string problem() const override { return "is cut short: the file ends inside it"; }

 private:
  static constexpr size_t kBufferSize = 4096;
  const InputFile& file_;
  uint64_t position_;
  uint64_t end_;
  std::vector<unsigned char> buffer_;
  size_t buffer_at_ = 0;
  size_t buffer_end_ = 0;
};

// The stream inflated from `length` compressed bytes at `begin`. The stream
// must fill them exactly and end with its checksum intact (finish()).
class InflateSource : public ByteSource {
 public:
  // `input_chunk`: compressed bytes read at a time (small when only a header is wanted).
  InflateSource(const InputFile& file, uint64_t begin, uint64_t length, size_t input_chunk)
      : file_(file), position_(begin), compressed_left_(length),
        input_(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(length, 1), input_chunk))) {
    const int status = inflateInit(&stream_);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    ok_ = status == Z_OK;
    if (!ok_) problem_ = "cannot be read";
  }
  ~InflateSource() override { inflateEnd(&stream_); }
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;

  bool read(void* out, uint64_t n) override {
    unsigned char* next = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (!ok_) return false;
      if (ended_) return fail("is corrupt: its compressed data holds less than the variable declares");
      if (!refill()) return false;
      // Straight into the caller's memory; a skip inflates into scratch.
      uInt chunk = static_cast<uInt>(std::min<uint64_t>(n, uint64_t{1} << 30));
      if (next == nullptr) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(n, 1 << 16));
        if (scratch_.size() < wanted) scratch_.resize(wanted);
        chunk = static_cast<uInt>(std::min<uint64_t>(chunk, scratch_.size()));
      }
      stream_.next_out = next != nullptr ? next : scratch_.data();
      stream_.avail_out = chunk;
      if (!step()) return false;
      const uInt produced = chunk - stream_.avail_out;
      if (next != nullptr) next += produced;
      n -= produced;
    }
    return true;
  }

  // After the whole variable was read: its stream ends there, its checksum
  // holds, and no compressed byte is left over.
  bool finish() {
    while (ok_ && !ended_) {
      if (!refill()) return false;
      unsigned char extra = 0;
      stream_.next_out = &extra;
      stream_.avail_out = 1;
      if (!step()) return false;
      if (stream_.avail_out == 0) return fail("is corrupt: its compressed data holds more than the variable declares");
    }
    if (!ok_) return false;
    const uint64_t left = compressed_left_ + stream_.avail_in;
    if (left > 0) {
      return fail("is corrupt: " + std::to_string(left) + " bytes follow the end of its compressed data");
    }
    return true;
  }

  // Whether the rest of the stream, whatever it holds, inflates to its end
  // with its checksum intact.
  bool intact() {
    if (scratch_.size() < (1 << 16)) scratch_.resize(1 << 16);
    while (ok_ && !ended_) {
      if (!refill()) return false;
      stream_.next_out = scratch_.data();
      stream_.avail_out = static_cast<uInt>(scratch_.size());
      if (!step()) return false;
    }
    return ok_;
  }

  std::string problem() const override { return problem_; }

 private:
  bool fail(const std::string& problem) {
    ok_ = false;
    problem_ = problem;
    return false;
  }

  // Compressed bytes to inflate, read from the file when none are left.
  bool refill() {
    if (stream_.avail_in > 0) return true;
    if (compressed_left_ == 0) return fail("is corrupt: its compressed data ends before its stream does");
    const size_t want = static_cast<size_t>(std::min<uint64_t>(compressed_left_, input_.size()));
    if (!file_.read_at(position_, input_.data(), want)) return fail("is cut short: the file ends inside it");
    position_ += want;
    compressed_left_ -= want;
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(want);
    return true;
  }

  // One call of inflate; the checksum is checked when the stream ends.
  bool step() {
    const int status = inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      ended_ = true;
      return true;
    }
    if (status == Z_OK || status == Z_BUF_ERROR) return true;
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (stream_.msg != nullptr && std::strcmp(stream_.msg, "incorrect data check") == 0) {
      return fail("is corrupt: its compressed data fails its checksum");
    }
    return fail("is corrupt: its compressed data is damaged");
  }

  const InputFile& file_;
  uint64_t position_;  // of the next compressed bytes to read
  uint64_t compressed_left_;
  z_stream stream_{};
  std::vector<unsigned char> input_;
  std::vector<unsigned char> scratch_;
  bool ok_ = false;
  bool ended_ = false;
  std::string problem_;
};

// v5 array classes and flags used below (the data types are shared: mat_internal.h).
constexpr uint32_t MI_MATRIX = 14, MI_COMPRESSED = 15;
constexpr uint32_t MX_DOUBLE = 6, MX_UINT64 = 15, MX_OPAQUE = 17;
constexpr uint32_t LOGICAL_FLAG = 0x200, COMPLEX_FLAG = 0x800;

// The 32-bit word at `p`, in the file's byte order (`swap`: the other one).
uint32_t u32(const unsigned char* p, bool swap) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// `count` values stored as `stored_type` (each in the other byte order when
// `swap`), read from `in` and converted to the variable's class into `out`,
// the class's tensor type. Stored as the tensor holds them, they are read
// straight into it; else converted a piece at a time, so only the tensor is
// the data's size. False when `in` cannot give them.
bool read_converted(ByteSource& in, const detail::ConvertedVariable& variable, uint32_t stored_type, bool swap,
                    void* out, size_t count) {
  const uint64_t stored_size = detail::stored_type_size(stored_type);
  const matio_classes class_type = variable.class_type;
  const bool widened_class = class_type == MAT_C_UINT16 || class_type == MAT_C_UINT32 || class_type == MAT_C_UINT64;
  if (stored_type == detail::own_type_of_class(class_type) && !widened_class && !(swap && stored_size > 1)) {
    return in.read(out, count * stored_size);
  }
  const size_t per_piece = std::min(count, std::max<size_t>(1, (size_t{1} << 16) / stored_size));
  std::vector<unsigned char> raw(per_piece * stored_size);
  const size_t out_size = c10::elementSize(numeric_dtype(class_type, variable.name));
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(per_piece, count - done);
    if (!in.read(raw.data(), n * stored_size)) return false;
    detail::convert_to_class(variable, stored_type, raw.data(), static_cast<unsigned char*>(out) + done * out_size, n,
                             swap, done);
    done += n;
  }
  return true;
}

struct V5Tag {
  uint32_t type = 0;
  uint64_t nbytes = 0;
  bool small = false;  // the data (up to 4 bytes) sits in the tag itself
  unsigned char inline_data[4] = {0, 0, 0, 0};
};

// What a v5 array's header says.
struct V5Header {
  uint32_t array_class = 0;
  bool complex = false;
  bool logical = false;
  std::vector<int64_t> dims;
  uint64_t count = 0;  // elements
  std::string name;
  V5Tag data;  // numeric classes: the tag of the real part's data
};

// One array element being read: `length` bytes declared by its miMATRIX
// tag, of which `used` have been read.
class V5Array {
 public:
  V5Array(const std::string& path, bool swap, ByteSource& in, uint64_t length, const std::string& unnamed)
      : path_(path), swap_(swap), in_(in), length_(length), name_(unnamed) {}

  // The header, through the real part's data tag for numeric classes.
  V5Header header() {
    V5Header h;
    const V5Tag flags_tag = tag();
    unsigned char flags[8];
    if (flags_tag.small || flags_tag.type != MI_UINT32 || flags_tag.nbytes != 8) fail("has malformed array flags");
    payload(flags, 8);
    const uint32_t flag_word = u32(flags, swap_);
    h.array_class = flag_word & 0xff;
    h.complex = (flag_word & COMPLEX_FLAG) != 0;
    h.logical = (flag_word & LOGICAL_FLAG) != 0;
    if (h.array_class == 0 || h.array_class > MX_OPAQUE)
      fail("has an unknown array class " + std::to_string(h.array_class));

    const V5Tag dims_tag = tag();
    if (dims_tag.type != MI_INT32 || dims_tag.nbytes % 4 != 0 || dims_tag.nbytes == 0 || dims_tag.nbytes > 4 * 64) {
      fail("has malformed dimensions");
    }
    unsigned char dims_bytes[4 * 64];
    payload_of(dims_tag, dims_bytes);
    h.count = 1;
    uint64_t largest_stride = 1;
    for (uint64_t i = 0; i < dims_tag.nbytes / 4; ++i) {
      const int32_t d = static_cast<int32_t>(u32(dims_bytes + 4 * i, swap_));
      if (d < 0) fail("has a negative dimension");
      h.dims.push_back(d);
      if (!add_dimension(static_cast<uint64_t>(d), h.count, largest_stride)) {
        fail("declares more elements than can exist");
      }
    }

    const V5Tag name_tag = tag();
    if (name_tag.nbytes > 4096) fail("has a name of " + std::to_string(name_tag.nbytes) + " bytes");
    h.name.assign(static_cast<size_t>(name_tag.nbytes), '\0');
    payload_of(name_tag, h.name.data());
    name_ = h.name;

    if (h.array_class >= MX_DOUBLE && h.array_class <= MX_UINT64) h.data = data_tag(h);
    return h;
  }

  // The real part's values into `out` (the class's tensor type, `h.count`
  // values), then the imaginary part, checked and passed over, then the
  // rest of the array.
  void read_numbers(const V5Header& h, void* out, bool read_rest) {
    part(h, h.data, out);
    if (h.complex) {
      const V5Tag imaginary = data_tag(h);
      part(h, imaginary, nullptr);
    }
    if (read_rest && !in_.read(nullptr, length_ - used_)) fail(in_.problem());
    used_ = length_;
  }

  [[noreturn]] void fail(const std::string& problem) const { layout_error(path_, name_, problem); }

 private:
  V5Tag tag() {
    unsigned char bytes[8];
    if (length_ - used_ < 8) fail("is corrupt: its parts run past its declared size");
    if (!in_.read(bytes, 8)) fail(in_.problem());
    used_ += 8;
    V5Tag t;
    const uint32_t first = u32(bytes, swap_);
    if ((first >> 16) != 0) {
      t.small = true;
      t.type = first & 0xffff;
      t.nbytes = first >> 16;
      if (t.nbytes > 4) fail("has a malformed data element");
      std::memcpy(t.inline_data, bytes + 4, 4);
    } else {
      t.type = first;
      t.nbytes = u32(bytes + 4, swap_);
    }
    return t;
  }

  // Exactly n bytes of a (non-small) element's data and its padding.
  void payload(void* out, uint64_t n) {
    if (padded8(n) > length_ - used_) fail("is corrupt: its parts run past its declared size");
    if (!in_.read(out, n) || !in_.read(nullptr, padded8(n) - n)) fail(in_.problem());
    used_ += padded8(n);
  }

  void payload_of(const V5Tag& t, void* out) {
    if (t.small) {
      std::memcpy(out, t.inline_data, static_cast<size_t>(t.nbytes));
    } else {
      payload(out, t.nbytes);
    }
  }

  // The tag of one real or imaginary part: exactly count values of a
  // numeric type, inside the array.
  V5Tag data_tag(const V5Header& h) {
    const V5Tag data = tag();
    const uint64_t size = detail::stored_type_size(data.type);
    if (size == 0) fail("stores its data as an unknown type " + std::to_string(data.type));
    uint64_t expected = 0;
    if (!multiply(h.count, size, expected) || data.nbytes != expected) {
      fail("declares " + dims_text(h.dims) + " values (" + std::to_string(h.count) + ") but its data holds " +
           std::to_string(data.nbytes / size) + " (" + std::to_string(data.nbytes) + " bytes)");
    }
    // The last part's padding may be left out, so only the data must fit.
    if (!data.small && data.nbytes > length_ - used_) {
      fail("is corrupt: its data runs past the variable's declared size");
    }
    return data;
  }

  // One part's data (its tag read): converted into `out`, or passed over
  // when `out` is null; then its padding, where the array holds it.
  void part(const V5Header& h, const V5Tag& data, void* out) {
    const detail::ConvertedVariable variable{path_, h.name, h.dims, static_cast<matio_classes>(h.array_class),
                                             h.logical};
    const size_t count = static_cast<size_t>(h.count);
    if (data.small) {
      if (out != nullptr) detail::convert_to_class(variable, data.type, data.inline_data, out, count, swap_, 0);
      return;
    }
    const bool read = out == nullptr ? in_.read(nullptr, data.nbytes)
                                     : read_converted(in_, variable, data.type, swap_, out, count);
    if (!read) fail(in_.problem());
    used_ += data.nbytes;
    const uint64_t padding = std::min(padded8(data.nbytes) - data.nbytes, length_ - used_);
    if (!in_.read(nullptr, padding)) fail(in_.problem());
    used_ += padding;
  }

  const std::string& path_;
  bool swap_;
  ByteSource& in_;
  uint64_t length_;
  uint64_t used_ = 0;
  std::string name_;  // for messages: the variable's, once read
};

// Where a listed v5 variable is, and what its header said.
struct V5Location {
  uint64_t offset = 0;  // of its element's tag
  uint64_t nbytes = 0;  // its element's declared size
  bool compressed = false;
  V5Header header;
};

class V5Reader : public MatReader {
 public:
  V5Reader(InputFile file, bool swap) : path_(file.path()), swap_(swap), file_(std::move(file)) {
    const uint64_t size = file_.size();
    uint64_t offset = 128;
    size_t number = 0;
    std::unordered_map<std::string, size_t> seen;
    while (offset < size) {
      ++number;
      const std::string unnamed = "number " + std::to_string(number);
      const std::string* last_name = locations_.empty() ? nullptr : &locations_.back().header.name;
      const uint64_t left = size - offset;
      unsigned char bytes[8];
      if (!file_.read_at(offset, bytes, static_cast<size_t>(std::min<uint64_t>(left, 8)))) {
        layout_error(path_, unnamed, "is cut short: the file ends inside it");
      }
      // Only a variable's element may follow the header or a variable:
      // other bytes are damage (a variable whose element is shorter than
      // what it holds, or bytes after the last one). A file that ends
      // inside a tag that could be a variable's is cut short.
      if (left < 8) {
        if (!could_begin_element(bytes, static_cast<size_t>(left))) {
          detail::file_error(path_, "it is corrupt: the " + std::to_string(left) + " bytes after " +
                                        after_text(last_name) + " hold no variable");
        }
        layout_error(path_, unnamed, "is cut short: the file ends inside its tag");
      }
      const uint32_t type = u32(bytes, swap_);
      if (type != MI_MATRIX && type != MI_COMPRESSED) {
        detail::file_error(path_, "it is corrupt: the " + std::to_string(left) + " bytes after " +
                                      after_text(last_name) + " hold no variable");
      }
      V5Location location;
      location.offset = offset;
      location.compressed = type == MI_COMPRESSED;
      location.nbytes = u32(bytes + 4, swap_);
      if (location.nbytes > left - 8) {
        layout_error(path_, unnamed,
                     "is cut short: it declares " + std::to_string(location.nbytes) + " bytes and the file holds " +
                         std::to_string(left - 8));
      }
      location.header = read_header(location, unnamed, /*input_chunk=*/4096).header;
      offset += 8 + location.nbytes;

      const V5Header& h = location.header;
      add_unique_name(seen, h.name, number, path_);
      variables.push_back(
          detail::listed_variable(h.name, static_cast<matio_classes>(h.array_class), h.logical, h.dims, h.complex));
      locations_.push_back(std::move(location));
    }
  }

  torch::Tensor read_values(size_t index) override {
    const V5Location& listed = locations_.at(index);
    const std::string& name = listed.header.name;
    Opened opened = read_header(listed, name, /*input_chunk=*/1 << 18);
    V5Array& array = *opened.array;
    const V5Header& h = opened.header;
    // The file is read twice; what it says must not have changed between.
    if (h.name != name || h.array_class != listed.header.array_class || h.complex != listed.header.complex ||
        h.logical != listed.header.logical || h.dims != listed.header.dims || h.data.type != listed.header.data.type) {
      array.fail("changed while it was being read");
    }
    const matio_classes class_type = static_cast<matio_classes>(h.array_class);
    const torch::ScalarType dtype = numeric_dtype(class_type, name);
    const std::vector<int64_t> reversed(h.dims.rbegin(), h.dims.rend());
    torch::Tensor stored = torch::empty(reversed, dtype);
    array.read_numbers(h, stored.data_ptr(), listed.compressed);
    if (listed.compressed && !opened.inflate->finish()) array.fail(opened.inflate->problem());
    torch::Tensor values = column_major_view(stored, h.dims.size());
    return h.logical ? values.ne(0) : values;
  }

 private:
  // A variable's element opened at its start, its header read.
  struct Opened {
    std::unique_ptr<FileSource> file;
    std::unique_ptr<InflateSource> inflate;
    std::unique_ptr<V5Array> array;
    V5Header header;
  };

  Opened read_header(const V5Location& location, const std::string& shown, size_t input_chunk) {
    Opened opened;
    const uint64_t begin = location.offset + 8;
    if (!location.compressed) {
      opened.file = std::make_unique<FileSource>(file_, begin, begin + location.nbytes);
      opened.array = std::make_unique<V5Array>(path_, swap_, *opened.file, location.nbytes, shown);
    } else {
      opened.inflate = std::make_unique<InflateSource>(file_, begin, location.nbytes, input_chunk);
      unsigned char inner[8];
      if (!opened.inflate->read(inner, 8)) layout_error(path_, shown, opened.inflate->problem());
      if (u32(inner, swap_) != MI_MATRIX) {
        layout_error(path_, shown, "is corrupt: its compressed data holds no array");
      }
      const uint64_t array_bytes = u32(inner + 4, swap_);
      // Deflate has a largest ratio, so a size beyond it is a claim only.
      if (array_bytes + 8 > detail::most_inflated_bytes(location.nbytes)) {
        layout_error(path_, shown,
                     "is corrupt: it declares " + std::to_string(array_bytes) + " bytes, more than its " +
                         std::to_string(location.nbytes) + " compressed bytes can hold");
      }
      opened.array = std::make_unique<V5Array>(path_, swap_, *opened.inflate, array_bytes, shown);
      try {
        opened.header = opened.array->header();
      } catch (const ValueError&) {
        // A header that makes no sense may be bytes damaged since they were
        // compressed: then the stream's checksum says so, and that is the
        // problem to report.
        if (!opened.inflate->intact()) {
          layout_error(path_, shown, opened.inflate->problem());
        }
        throw;
      }
      return opened;
    }
    opened.header = opened.array->header();
    return opened;
  }

  // Whether the first `n` bytes (fewer than a tag's 8) may begin the tag of
  // a variable's element: its type word's bytes in the file's byte order.
  bool could_begin_element(const unsigned char* bytes, size_t n) const {
    for (const uint32_t type : {MI_MATRIX, MI_COMPRESSED}) {
      const uint32_t stored = swap_ ? __builtin_bswap32(type) : type;
      unsigned char word[4];
      std::memcpy(word, &stored, 4);
      if (std::memcmp(bytes, word, std::min<size_t>(n, 4)) == 0) return true;
    }
    return false;
  }

  std::string path_;
  bool swap_;
  InputFile file_;
  std::vector<V5Location> locations_;  // per listed variable
};

// ---------------------------------------------------------------------------
// v4 files, read directly. A v4 file is a run of variables, each a 20-byte
// header (five 32-bit words: type, rows, columns, complex flag, name
// length), the name, then the real and the imaginary part's data, whose size
// only the header gives. Every field is checked against the file before
// anything is read or allocated for it, and the variables must fill the file
// exactly. Variables are listed as matio lists them: a numeric array (of any
// stored precision) as class double, text as char, a sparse array as its
// stored triplets.

// What a v4 variable's header says.
struct V4Header {
  bool swap = false;  // the file's byte order is the other one
  int machine = 0;    // M: 0 IEEE little-endian, 1 IEEE big-endian, 2 VAX D-float, 3 VAX G-float, 4 Cray
  int precision = 0;  // P: 0 double, 1 single, 2 int32, 3 int16, 4 uint16, 5 uint8
  int kind = 0;       // T: 0 numeric, 1 text, 2 sparse
  int32_t rows = 0;
  int32_t columns = 0;
  int32_t imaginary = 0;
  int32_t name_length = 0;
};

// The header of 20 bytes, or false when its type word is no v4 type word in
// either byte order: MOPT in decimal, M up to 4, O 0, P up to 5, T up to 2.
// Its value is below 5000 in the file's byte order.
bool parse_v4_header(const unsigned char* bytes, V4Header& h) {
  int32_t fields[5];
  std::memcpy(fields, bytes, 20);
  h.swap = fields[0] < 0 || fields[0] >= 5000;
  if (h.swap) {
    for (int32_t& field : fields) field = static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(field)));
  }
  const int32_t type = fields[0];
  if (type < 0 || type >= 5000 || (type / 100) % 10 != 0 || (type / 10) % 10 > 5 || type % 10 > 2) return false;
  h.machine = type / 1000;
  h.precision = (type / 10) % 10;
  h.kind = type % 10;
  h.rows = fields[1];
  h.columns = fields[2];
  h.imaginary = fields[3];
  h.name_length = fields[4];
  return true;
}

// The stored number type of a v4 precision, by v5's codes.
uint32_t v4_stored_type(int precision) {
  static const uint32_t types[] = {MI_DOUBLE, MI_SINGLE, MI_INT32, MI_INT16, MI_UINT16, MI_UINT8};
  return types[precision];
}

// Where a listed v4 variable's real part is, and how it is stored.
struct V4Location {
  uint64_t data_offset = 0;
  uint32_t stored_type = 0;
  bool swap = false;  // each header gives its variable's byte order
};

class V4Reader : public MatReader {
 public:
  // The first header has been found to be a v4 header.
  explicit V4Reader(InputFile file) : path_(file.path()), file_(std::move(file)) {
    const uint64_t size = file_.size();
    uint64_t offset = 0;
    size_t number = 0;
    std::unordered_map<std::string, size_t> seen;
    while (offset < size) {
      ++number;
      const std::string unnamed = "number " + std::to_string(number);
      const uint64_t left = size - offset;
      const std::string after = after_text(variables.empty() ? nullptr : &variables.back().name);
      unsigned char bytes[20];
      if (!file_.read_at(offset, bytes, static_cast<size_t>(std::min<uint64_t>(left, 20)))) {
        layout_error(path_, unnamed, "is cut short: the file ends inside it");
      }
      V4Header h;
      // A file that ends inside a header is cut short when what it holds of
      // the header could begin one (its type word, once it is whole).
      if (left < 20) {
        if (left >= 4 && !parse_v4_header(padded_header(bytes, static_cast<size_t>(left)).data(), h)) {
          detail::file_error(path_, "it is corrupt: the " + std::to_string(left) + " bytes after " + after +
                                        " hold no variable");
        }
        layout_error(path_, unnamed, "is cut short: the file ends inside its header");
      }
      if (!parse_v4_header(bytes, h)) {
        detail::file_error(path_, "it is corrupt: the " + std::to_string(left) + " bytes after " + after +
                                      " hold no variable");
      }
      check_machine(h, path_, unnamed);
      if (h.rows < 0 || h.columns < 0) {
        layout_error(path_, unnamed,
                     "is corrupt: its header declares " + std::to_string(h.rows) + "\u00d7" +
                         std::to_string(h.columns) + " values");
      }
      if (h.imaginary != 0 && h.imaginary != 1) {
        layout_error(path_, unnamed, "is corrupt: its header's complex flag is " + std::to_string(h.imaginary));
      }
      if (h.kind == 1 && h.imaginary != 0) {
        layout_error(path_, unnamed, "is corrupt: it is text with an imaginary part");
      }
      // MATLAB's names are short; a length beyond the file is a claim only.
      if (h.name_length < 1 || h.name_length > 4096) {
        layout_error(path_, unnamed,
                     "is corrupt: its header declares a name of " + std::to_string(h.name_length) + " bytes");
      }
      const uint64_t name_length = static_cast<uint64_t>(h.name_length);
      if (name_length > left - 20) layout_error(path_, unnamed, "is cut short: the file ends inside its name");
      std::string name(static_cast<size_t>(name_length), '\0');
      if (!file_.read_at(offset + 20, name.data(), name.size())) {
        layout_error(path_, unnamed, "is cut short: the file ends inside its name");
      }
      name.resize(std::min(name.size(), name.find('\0')));

      const uint64_t element_size = detail::stored_type_size(v4_stored_type(h.precision));
      uint64_t part_bytes = 0;
      const bool counted = multiply(static_cast<uint64_t>(h.rows), static_cast<uint64_t>(h.columns), part_bytes) &&
                           multiply(part_bytes, element_size, part_bytes);
      const uint64_t parts = h.imaginary != 0 ? 2 : 1;
      if (!counted || part_bytes > (left - 20 - name_length) / parts) {
        layout_error(path_, name,
                     "is cut short: it declares " + std::to_string(h.rows) + "\u00d7" + std::to_string(h.columns) +
                         " values and the file ends inside them");
      }
      add_unique_name(seen, name, number, path_);
      static const matio_classes classes[] = {MAT_C_DOUBLE, MAT_C_CHAR, MAT_C_SPARSE};
      variables.push_back(detail::listed_variable(name, classes[h.kind], false, {h.rows, h.columns}, h.imaginary != 0));
      locations_.push_back({offset + 20 + name_length, v4_stored_type(h.precision), h.swap});
      offset += 20 + name_length + part_bytes * parts;
    }
  }

  // Refuses the formats of other machines, in the header's words.
  static void check_machine(const V4Header& h, const std::string& path, const std::string& shown) {
    static const char* const formats[] = {"", "", "VAX D-float", "VAX G-float", "Cray"};
    if (h.machine >= 2) {
      layout_error(path, shown,
                   "stores its numbers in the " + std::string(formats[h.machine]) +
                       " format, which this reader does not read (only IEEE numbers)");
    }
    // M says which byte order the IEEE numbers are in; the header is in the same.
    if ((h.machine == 1) != h.swap) {
      layout_error(path, shown, "is corrupt: its header's byte order is not the one its type word declares");
    }
  }

  torch::Tensor read_values(size_t index) override {
    const MatEntry& entry = variables.at(index);
    const V4Location& location = locations_.at(index);
    const std::vector<int64_t> reversed(entry.shape.rbegin(), entry.shape.rend());
    torch::Tensor stored = torch::empty(reversed, torch::kFloat64);
    const size_t count = static_cast<size_t>(stored.numel());
    const uint64_t bytes = count * detail::stored_type_size(location.stored_type);
    FileSource data(file_, location.data_offset, location.data_offset + bytes);
    const detail::ConvertedVariable variable{path_, entry.name, entry.shape, MAT_C_DOUBLE};
    // The imaginary part, where there is one, follows; only the real part is kept.
    if (!read_converted(data, variable, location.stored_type, location.swap, stored.data_ptr(), count)) {
      layout_error(path_, entry.name, data.problem());
    }
    return column_major_view(stored, entry.shape.size());
  }

 private:
  // The first `n` bytes of a header, zero-filled to 20 (only its type word is looked at).
  static std::array<unsigned char, 20> padded_header(const unsigned char* bytes, size_t n) {
    std::array<unsigned char, 20> header{};
    std::memcpy(header.data(), bytes, n);
    return header;
  }

  std::string path_;
  InputFile file_;
  std::vector<V4Location> locations_;  // per listed variable
};

// The reader of a file that is no v5 or v7.3 file: a v4 file when its first
// header is one, else no .mat file this reader knows.
std::unique_ptr<MatReader> open_v4(InputFile file) {
  const std::string& path = file.path();
  unsigned char bytes[20];
  V4Header first;
  if (file.size() < 20 || !file.read_at(0, bytes, 20) || !parse_v4_header(bytes, first)) {
    throw ValueError("'" + path + "' is not a readable MATLAB .mat file");
  }
  V4Reader::check_machine(first, path, "number 1");
  return std::make_unique<V4Reader>(std::move(file));
}

// What the first 128 bytes say of a MATLAB 5 or 7.3 file.
struct MatHeader {
  bool found = false;  // a v5-style header with its endian indicator
  bool swap = false;
  uint16_t version = 0;
  bool cut = false;  // the file ends inside what begins as such a header
};

MatHeader read_header(const InputFile& file) {
  unsigned char header[128];
  MatHeader result;
  if (!file.read_at(0, header, 128)) {
    // Its text begins "MATLAB 5.0 MAT-file" or "MATLAB 7.3 MAT-file".
    static const char kText[] = "MATLAB ";
    const size_t n = static_cast<size_t>(std::min<uint64_t>(file.size(), sizeof kText - 1));
    result.cut = file.size() >= sizeof kText - 1 && file.read_at(0, header, n) && std::memcmp(header, kText, n) == 0;
    return result;
  }
  // The endian indicator reads "IM" when the file's byte order is little-endian.
  const bool little = header[126] == 'I' && header[127] == 'M';
  const bool big = header[126] == 'M' && header[127] == 'I';
  if (!little && !big) return result;
  result.found = true;
  result.swap = big;  // the tools run on little-endian machines
  uint16_t version = 0;
  std::memcpy(&version, header + 124, 2);
  result.version = big ? static_cast<uint16_t>(__builtin_bswap16(version)) : version;
  return result;
}

std::unique_ptr<MatReader> open_reader(const std::string& path) {
  // Opened once, without blocking on a pipe or a device, and read from
  // what was opened.
  InputFile file(path, "a MATLAB .mat file");
  if (file.size() == 0) throw ValueError("'" + path + "' is empty, not a MATLAB .mat file");
  const MatHeader header = read_header(file);
  if (header.found && header.version == 0x0100) return std::make_unique<V5Reader>(std::move(file), header.swap);
  if (header.found && header.version == 0x0200) return detail::open_hdf5_mat(std::move(file));
  if (header.cut) detail::file_error(path, "it is cut short: the file ends inside its 128-byte header");
  return open_v4(std::move(file));
}

}  // namespace

bool MatEntry::is_numeric() const { return is_numeric_class(mat_class); }

MatFile::MatFile(const std::string& path) : path_(path), reader_(open_reader(path)) {
  for (size_t i = 0; i < reader_->variables.size(); ++i) index_.emplace(reader_->variables[i].name, i);
}

MatFile::~MatFile() = default;
MatFile::MatFile(MatFile&&) noexcept = default;
MatFile& MatFile::operator=(MatFile&&) noexcept = default;

const MatContents& MatFile::variables() const { return reader_->variables; }

const MatEntry& MatFile::numeric_variable(const std::string& name) const {
  const auto found = index_.find(name);
  if (found == index_.end()) throw KeyError("Variable " + quoted_name(name) + " not found in '" + path_ + "'");
  const MatEntry& entry = reader_->variables[found->second];
  if (!is_numeric_class(entry.mat_class)) {
    throw TypeError("Variable " + quoted_name(name) + " in '" + path_ + "' is " + class_phrase(entry.mat_class) +
                    ", not a numeric one");
  }
  return entry;
}

torch::Tensor MatFile::read_values(const std::string& name) {
  const MatEntry& entry = numeric_variable(name);
  return reader_->read_values(static_cast<size_t>(&entry - reader_->variables.data()));
}

MatContents read_mat(const std::string& path) {
  MatFile file(path);
  MatContents contents = file.variables();
  for (MatEntry& entry : contents) {
    if (is_numeric_class(entry.mat_class)) entry.values = file.read_values(entry.name);
  }
  return contents;
}

}  // namespace velkor
