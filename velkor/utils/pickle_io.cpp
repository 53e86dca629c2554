#include "velkor/utils/pickle_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"
#include "velkor/utils/files.h"
#include "velkor/utils/unpickler.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

namespace {

using detail::PickleItem;
using detail::Unpickler;

// The first pickle of PyTorch's legacy torch.save stream: its magic number
// 0x1950a86a20f9469cfc6c, as protocol 2 writes it.
const std::string kLegacyMagic("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15);
constexpr int64_t kLegacyProtocolVersion = 1001;

// Pickles of plain data only (no global at all), inside the bytes of one
// storage: those bytes alone bound what they may expand to. Their objects
// take at most `memory` (what the models file's reader has left).
class PlainUnpickler : public Unpickler {
 public:
  PlainUnpickler(const char* data, size_t size, size_t start, uint64_t memory) : Unpickler(data, size, start) {
    max_expanded_size = detail::kMaxExpansion * size;
    max_memory = memory;
  }

 protected:
  bool allowed_global(const std::string&, const std::string&) const override { return false; }
};

// The object pickle of a legacy stream holding one storage: the storage
// itself, as the persistent id ('storage', torch.<T>Storage, key, location,
// numel, None).
class LegacyStorageUnpickler : public Unpickler {
 public:
  LegacyStorageUnpickler(const char* data, size_t size, size_t start, uint64_t memory)
      : Unpickler(data, size, start) {
    max_expanded_size = detail::kMaxExpansion * size;
    max_memory = memory;
  }
  bool found = false;
  torch::ScalarType dtype = torch::kFloat;
  std::string key;
  int64_t numel = 0;

 protected:
  bool allowed_global(const std::string& module, const std::string& name) const override {
    return module == "torch" && detail::storage_dtype(name).has_value();
  }
  PickleItem persistent_load(const PickleItem& id) override {
    if (tuple_size(id) != 6) fail("malformed storage id");
    const PickleItem type = tuple_item(id, 1);
    const PickleItem count = tuple_item(id, 4);
    const PickleItem view = tuple_item(id, 5);
    if (string_of(tuple_item(id, 0), "a storage id") != "storage" ||
        type.global.rfind("torch.", 0) != 0 || count.elements || !count.value.isInt() ||
        count.value.toInt() < 0 || view.elements || !view.value.isNone() || view.is_bytes) {
      fail("malformed storage id");
    }
    string_of(tuple_item(id, 3), "a storage location");
    if (found) fail("more than one storage in storage data");
    found = true;
    dtype = *detail::storage_dtype(type.global.substr(6));  // allowed_global checked it
    key = string_of(tuple_item(id, 2), "a storage key");
    numel = count.value.toInt();
    PickleItem storage;
    storage.is_storage = true;
    return storage;
  }
};

// Copies `count` elements, each one Word, and tells whether any has
// exponent bits (`exponent` masks them) of `lowest` or more: for `lowest`
// all ones a NaN or an infinity. One pass over the data does both, so that
// the weights' check costs no second reading of a file of hundreds of
// megabytes.
template <typename Word>
bool copy_finding_large(const char* from, char* to, size_t count, Word exponent, Word lowest) {
  Word large = 0;
  for (size_t i = 0; i < count; ++i) {
    Word word;
    std::memcpy(&word, from + i * sizeof(Word), sizeof(Word));
    std::memcpy(to + i * sizeof(Word), &word, sizeof(Word));
    large |= static_cast<Word>((word & exponent) >= lowest);
  }
  return large != 0;
}

// Copies a storage's raw elements into `storage`; true when a floating-point
// element (either part of a complex one) is a NaN or an infinity, or may be
// beyond the largest 32-bit float: a float64 of 2^127 or more in magnitude
// (exponent 1023 + 127), among which are those that become an infinity as
// the networks' 32-bit floats.
bool copy_elements(const char* data, size_t size, torch::Tensor& storage) {
  char* out = static_cast<char*>(storage.data_ptr());
  switch (storage.scalar_type()) {
    case torch::kFloat:
    case torch::kComplexFloat:
      return copy_finding_large<uint32_t>(data, out, size / 4, 0x7f800000u, 0x7f800000u);
    case torch::kDouble:
    case torch::kComplexDouble:
      return copy_finding_large<uint64_t>(data, out, size / 8, 0x7ff0000000000000u, uint64_t{1023 + 127} << 52);
    case torch::kHalf:
      return copy_finding_large<uint16_t>(data, out, size / 2, 0x7c00u, 0x7c00u);
    case torch::kBFloat16:
      return copy_finding_large<uint16_t>(data, out, size / 2, 0x7f80u, 0x7f80u);
    default:
      std::memcpy(out, data, size);
      return false;
  }
}

// The storage held by the bytes of PyTorch's legacy torch.save of a storage
// (what torch.storage._load_from_bytes reads): magic number, protocol
// version, system information, the storage as a persistent id, the list of
// storage keys, then the element count (8 bytes) and the raw elements. The
// objects of its pickles take at most `memory` in all. Sets `non_finite` when
// a floating-point element is a NaN or an infinity, or a float64 that may lie
// beyond the 32-bit floats (copy_elements).
torch::Tensor load_legacy_storage(const char* data, size_t size, uint64_t memory, bool& non_finite) {
  if (size < kLegacyMagic.size() || std::memcmp(data, kLegacyMagic.data(), kLegacyMagic.size())) {
    throw ValueError("storage data lacks PyTorch's magic number");
  }
  PlainUnpickler version(data, size, kLegacyMagic.size(), memory);
  const c10::IValue protocol = version.load();
  if (!protocol.isInt() || protocol.toInt() != kLegacyProtocolVersion) {
    throw ValueError("unsupported storage data version");
  }
  memory -= version.memory_charged();
  PlainUnpickler info(data, size, version.position(), memory);
  const c10::IValue sys_info = info.load();
  if (!sys_info.isGenericDict()) throw ValueError("malformed storage data");
  for (const auto& entry : sys_info.toGenericDict()) {
    if (entry.key().isString() && entry.key().toStringRef() == "little_endian" &&
        !(entry.value().isBool() && entry.value().toBool())) {
      throw ValueError("big-endian storage data is not supported");
    }
  }
  memory -= info.memory_charged();
  LegacyStorageUnpickler object(data, size, info.position(), memory);
  if (!object.load_item().is_storage || !object.found) {
    throw ValueError("storage data holds something other than a storage");
  }
  memory -= object.memory_charged();
  PlainUnpickler keys(data, size, object.position(), memory);
  const c10::IValue key_list = keys.load();
  if (!key_list.isList() || key_list.toListRef().size() != 1 ||
      !key_list.toListRef()[0].isString() || key_list.toListRef()[0].toStringRef() != object.key) {
    throw ValueError("malformed storage data (storage keys)");
  }

  // The element count, checked against the bytes present before allocating.
  size_t pos = keys.position();
  int64_t count = 0;
  if (size - pos < sizeof(count)) throw ValueError("storage data is cut short");
  std::memcpy(&count, data + pos, sizeof(count));
  pos += sizeof(count);
  if (count != object.numel) throw ValueError("storage data has the wrong element count");
  const size_t element_size = c10::elementSize(object.dtype);
  const size_t remaining = size - pos;
  if (static_cast<uint64_t>(count) > remaining / element_size) {
    throw ValueError("storage data is cut short");
  }
  if (remaining != static_cast<size_t>(count) * element_size) {
    throw ValueError("storage data has bytes after its elements");
  }
  torch::Tensor storage = torch::empty({count}, torch::dtype(object.dtype));
  non_finite = remaining > 0 && copy_elements(data + pos, remaining, storage);
  return storage;
}

// The models file's pickle: tensors rebuilt from legacy storage bytes. One
// bytes object gives one storage, however often it is loaded, and the
// tensors rebuilt on it are views of that storage.
class ModelsUnpickler : public Unpickler {
 public:
  ModelsUnpickler(const std::string& bytes, c10::optional<torch::Device> device)
      : Unpickler(bytes.data(), bytes.size()), device_(device) {}

  // No storage loaded so far holds a floating-point value that is not
  // finite, or a float64 that may not fit a 32-bit float.
  bool all_fit_float32 = true;

 protected:
  bool allowed_global(const std::string& module, const std::string& name) const override {
    return (module == "torch._utils" && name == "_rebuild_tensor_v2") ||
           (module == "torch.storage" && name == "_load_from_bytes") ||
           (module == "collections" && name == "OrderedDict");
  }
  PickleItem call(const std::string& callable, const PickleItem& args) override {
    if (callable != "torch.storage._load_from_bytes") return Unpickler::call(callable, args);
    if (tuple_size(args) != 1) fail("malformed storage arguments");
    const PickleItem bytes = tuple_item(args, 0);
    if (!bytes.is_bytes) fail("malformed storage arguments");
    auto loaded = storages_.find(bytes.bytes);  // a bytes object is its place in the data
    if (loaded == storages_.end()) {
      // Its pickles' objects last only while it is read.
      bool non_finite = false;
      torch::Tensor storage =
          load_legacy_storage(bytes.bytes, bytes.bytes_size, max_memory - memory_charged(), non_finite);
      all_fit_float32 = all_fit_float32 && !non_finite;
      charge_memory(storage_cost(storage, /*bytes_copied=*/true));
      if (device_.has_value()) storage = storage.to(*device_);
      loaded = storages_.emplace(bytes.bytes, std::move(storage)).first;
    }
    return storage_item(loaded->second);
  }

 private:
  c10::optional<torch::Device> device_;
  std::unordered_map<const char*, torch::Tensor> storages_;
};

// Writes pickle opcodes of the given protocol (2 or 4).
class PickleWriter {
 public:
  explicit PickleWriter(std::string& out, int protocol) : out_(out), protocol_(protocol) {
    out_ += '\x80';
    out_ += static_cast<char>(protocol);
  }

  void op(char code) { out_ += code; }
  void stop() { out_ += '.'; }

  void put_int(int64_t value) {
    if (value >= 0 && value < 256) {
      op('K');
      put_le(static_cast<uint64_t>(value), 1);
    } else if (value >= 0 && value < 65536) {
      op('M');
      put_le(static_cast<uint64_t>(value), 2);
    } else if (value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max()) {
      op('J');
      put_le(static_cast<uint64_t>(value), 4);
    } else {
      // LONG1: shortest little-endian two's complement.
      const auto bits = static_cast<uint64_t>(value);
      size_t count = 8;
      while (count > 1) {
        const auto high = static_cast<unsigned char>(bits >> (8 * (count - 1)));
        const auto next = static_cast<unsigned char>(bits >> (8 * (count - 2)));
        if (!((high == 0x00 && !(next & 0x80)) || (high == 0xff && (next & 0x80)))) break;
        --count;
      }
      op('\x8a');
      put_le(count, 1);
      put_le(bits, count);
    }
  }

  void put_double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    op('G');
    for (int i = 7; i >= 0; --i) out_ += static_cast<char>(bits >> (8 * i));  // big-endian
  }

  void put_string(const std::string& text) {
    if (!valid_utf8(text)) throw ValueError("cannot save a string that is not valid UTF-8");
    if (protocol_ >= 4 && text.size() < 256) {
      op('\x8c');
      put_le(text.size(), 1);
    } else if (text.size() <= std::numeric_limits<uint32_t>::max()) {
      op('X');
      put_le(text.size(), 4);
    } else {
      op('\x8d');
      put_le(text.size(), 8);
    }
    out_ += text;
  }

  // The opcode and length of a bytes object; its `size` bytes follow.
  void put_bytes_header(uint64_t size) {
    if (size < 256) {
      op('C');
      put_le(size, 1);
    } else if (size <= std::numeric_limits<uint32_t>::max()) {
      op('B');
      put_le(size, 4);
    } else {
      op('\x8e');
      put_le(size, 8);
    }
  }

  void put_global(const std::string& module, const std::string& name) {
    if (protocol_ >= 4) {
      put_string(module);
      put_string(name);
      op('\x93');
    } else {
      out_ += 'c' + module + '\n' + name + '\n';
    }
  }

  void put_int_tuple(c10::IntArrayRef values) {
    if (values.empty()) {
      op(')');
      return;
    }
    if (values.size() > 3) op('(');
    for (const int64_t value : values) put_int(value);
    op(values.size() == 1 ? '\x85' : values.size() == 2 ? '\x86' : values.size() == 3 ? '\x87' : 't');
  }

  void put_le(uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) out_ += static_cast<char>(value >> (8 * i));
  }

 private:
  std::string& out_;
  int protocol_;
};

// The legacy torch.save stream of a tensor's storage, up to (not including)
// the element count and the raw elements.
std::string legacy_storage_head(const torch::Tensor& tensor) {
  std::string out = kLegacyMagic;
  {
    PickleWriter pickle(out, 2);
    pickle.put_int(kLegacyProtocolVersion);
    pickle.stop();
  }
  {
    PickleWriter pickle(out, 2);
    pickle.op('}');
    pickle.op('(');
    pickle.put_string("protocol_version");
    pickle.put_int(kLegacyProtocolVersion);
    pickle.put_string("little_endian");
    pickle.op('\x88');
    pickle.put_string("type_sizes");
    pickle.op('}');
    pickle.op('(');
    pickle.put_string("short");
    pickle.put_int(2);
    pickle.put_string("int");
    pickle.put_int(4);
    pickle.put_string("long");
    pickle.put_int(4);
    pickle.op('u');
    pickle.op('u');
    pickle.stop();
  }
  {
    PickleWriter pickle(out, 2);
    pickle.op('(');
    pickle.put_string("storage");
    pickle.put_global("torch", detail::storage_type_name(tensor.scalar_type()));
    pickle.put_string("0");
    pickle.put_string("cpu");
    pickle.put_int(tensor.numel());
    pickle.op('N');
    pickle.op('t');
    pickle.op('Q');
    pickle.stop();
  }
  {
    PickleWriter pickle(out, 2);
    pickle.op(']');
    pickle.put_string("0");
    pickle.op('a');
    pickle.stop();
  }
  return out;
}

// `value` comes from detail::to_cpu_record: tensors are CPU, contiguous and
// own a storage of exactly their elements.
void put_value(PickleWriter& pickle, std::string& out, const c10::IValue& value) {
  if (value.isNone()) {
    pickle.op('N');
  } else if (value.isBool()) {
    pickle.op(value.toBool() ? '\x88' : '\x89');
  } else if (value.isInt()) {
    pickle.put_int(value.toInt());
  } else if (value.isDouble()) {
    pickle.put_double(value.toDouble());
  } else if (value.isString()) {
    pickle.put_string(value.toStringRef());
  } else if (value.isTensor()) {
    // torch._utils._rebuild_tensor_v2(torch.storage._load_from_bytes(b), offset,
    //                                 size, stride, False, OrderedDict())
    const torch::Tensor& tensor = value.toTensor();
    pickle.put_global("torch._utils", "_rebuild_tensor_v2");
    pickle.op('(');
    pickle.put_global("torch.storage", "_load_from_bytes");
    const std::string head = legacy_storage_head(tensor);
    const uint64_t nbytes = tensor.nbytes();
    pickle.put_bytes_header(head.size() + 8 + nbytes);
    out += head;
    pickle.put_le(static_cast<uint64_t>(tensor.numel()), 8);
    if (nbytes > 0) out.append(static_cast<const char*>(tensor.data_ptr()), nbytes);
    pickle.op('\x85');
    pickle.op('R');
    pickle.put_int(tensor.storage_offset());
    pickle.put_int_tuple(tensor.sizes());
    pickle.put_int_tuple(tensor.strides());
    pickle.op('\x89');
    pickle.put_global("collections", "OrderedDict");
    pickle.op(')');
    pickle.op('R');
    pickle.op('t');
    pickle.op('R');
  } else if (value.isGenericDict()) {
    const auto dict = value.toGenericDict();
    pickle.op('}');
    if (dict.empty()) return;
    pickle.op('(');
    for (const auto& entry : dict) {
      put_value(pickle, out, entry.key());
      put_value(pickle, out, entry.value());
    }
    pickle.op('u');
  } else if (value.isList()) {
    const auto list = value.toListRef();
    pickle.op(']');
    if (list.empty()) return;
    pickle.op('(');
    for (const c10::IValue& item : list) put_value(pickle, out, item);
    pickle.op('e');
  } else {
    throw ValueError("cannot save " + value_kind(value));
  }
}

// Pickles of protocol 2 and later start with PROTO (0x80); older ones are
// not read.
const char kNotAPickle[] = "not a pickle of protocol 2 or later";

}  // namespace

std::string pickle_dumps(const c10::IValue& record) {
  const c10::IValue cpu_record = detail::to_cpu_record(record);
  std::string out;
  PickleWriter pickle(out, 4);
  put_value(pickle, out, cpu_record);
  pickle.stop();
  return out;
}

c10::IValue pickle_loads(const std::string& bytes, const std::string& what,
                         c10::optional<torch::Device> device, PickleReadReport* report) {
  try {
    if (bytes.empty() || bytes[0] != '\x80') throw ValueError(kNotAPickle);
    ModelsUnpickler unpickler(bytes, device);
    unpickler.tuples_as_lists = true;
    c10::IValue record = unpickler.load();
    if (unpickler.position() != bytes.size()) throw ValueError("data after the end of the pickle");
    if (report != nullptr) report->all_fit_float32 = unpickler.all_fit_float32;
    return record;
  } catch (...) {
    detail::rethrow_read_failure("Cannot unpickle " + what + ": ");
  }
}

void write_pickle_file(const c10::IValue& record, const std::string& path) {
  write_file_atomically(path, pickle_dumps(record));
}

c10::IValue read_pickle_file(const std::string& path, c10::optional<torch::Device> device,
                             PickleReadReport* report) {
  const std::string bytes =
      detail::read_whole_file(path, {"\x80"}, "Cannot unpickle " + path + ": " + kNotAPickle);
  return pickle_loads(bytes, path, device, report);
}

}  // namespace velkor
