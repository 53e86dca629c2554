#include "velkor/utils/weights_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <unordered_map>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/serialization/export.h>
#include <torch/csrc/jit/serialization/pickler.h>

#include "velkor/utils/errors.h"

namespace velkor {
namespace {

void collect_state(const torch::nn::Module& module, const std::string& prefix,
                   StateDict& out, bool detach) {
  for (const auto& item : module.named_parameters(/*recurse=*/false)) {
    out.insert(prefix + item.key(), detach ? item.value().detach() : item.value());
  }
  for (const auto& item : module.named_buffers(/*recurse=*/false)) {
    out.insert(prefix + item.key(), detach ? item.value().detach() : item.value());
  }
  for (const auto& child : module.named_children()) {
    collect_state(*child.value(), prefix + child.key() + ".", out, detach);
  }
}

std::string shape_text(const torch::Tensor& tensor) {
  std::ostringstream text;
  text << "[";
  for (int64_t i = 0; i < tensor.dim(); ++i) {
    text << (i ? ", " : "") << tensor.size(i);
  }
  text << "]";
  return text.str();
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    text += (i ? ", \"" : "\"") + keys[i] + "\"";
  }
  return text;
}

// Copy of a record's containers with every tensor on the CPU, contiguous and
// owning its storage (tensors already so are shared, not copied); also rejects
// kinds a weights-only reader would refuse.
c10::IValue to_cpu_record(const c10::IValue& value) {
  if (value.isTensor()) {
    const torch::Tensor& tensor = value.toTensor();
    if (!tensor.defined()) {
      throw ValueError("cannot save an undefined tensor");
    }
    torch::Tensor stored = tensor.detach().to(torch::kCPU).contiguous();
    // A view would carry its whole storage into the file: store its own elements.
    if (stored.storage().nbytes() != stored.nbytes()) stored = stored.clone();
    return stored;
  }
  if (value.isGenericDict()) {
    const auto dict = value.toGenericDict();
    c10::impl::GenericDict copy(dict.keyType(), c10::AnyType::get());
    for (const auto& entry : dict) {
      const auto& key = entry.key();
      if (!key.isString() && !key.isInt()) {
        throw ValueError("cannot save a dict key of type " + key.tagKind() +
                         " (only strings and ints)");
      }
      copy.insert(key, to_cpu_record(entry.value()));
    }
    return copy;
  }
  if (value.isList()) {
    c10::impl::GenericList copy(c10::AnyType::get());
    for (const c10::IValue& item : value.toListRef()) {
      copy.push_back(to_cpu_record(item));
    }
    return copy;
  }
  if (value.isNone() || value.isString() || value.isInt() || value.isDouble() ||
      value.isBool()) {
    return value;
  }
  throw ValueError("cannot save a value of type " + value.tagKind() +
                   " (only dicts, lists, strings, numbers, bools, None and tensors)");
}

// Checks that a loaded record holds only the kinds we write.
void check_plain(const c10::IValue& value, const std::string& path) {
  if (value.isTensor() || value.isNone() || value.isString() || value.isInt() ||
      value.isDouble() || value.isBool()) {
    return;
  }
  if (value.isGenericDict()) {
    for (const auto& entry : value.toGenericDict()) {
      check_plain(entry.key(), path);
      check_plain(entry.value(), path);
    }
    return;
  }
  if (value.isList()) {
    for (const c10::IValue& item : value.toListRef()) {
      check_plain(item, path);
    }
    return;
  }
  throw ValueError("Cannot load weights file " + path + ": it holds a value of type " +
                   value.tagKind() +
                   " (only dicts, lists, strings, numbers, None and tensors are read)");
}

// Reads from a whole file held in memory.
class BufferReader : public caffe2::serialize::ReadAdapterInterface {
 public:
  explicit BufferReader(std::vector<char> data) : data_(std::move(data)) {}
  size_t size() const override { return data_.size(); }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= data_.size()) {
      return 0;
    }
    const size_t count = std::min<size_t>(n, data_.size() - pos);
    std::memcpy(buf, data_.data() + pos, count);
    return count;
  }

 private:
  std::vector<char> data_;
};

// A restricted unpickler for the pickles of PyTorch weight files, written by
// LibTorch or by Python's torch.save. It rebuilds dicts (also OrderedDicts),
// lists, tuples, strings, numbers, None and tensors; any other global makes
// the read fail before anything is looked up. LibTorch's own unpickler turns
// Python's OrderedDict state dictionaries into None, hence this one.
class RestrictedUnpickler {
 public:
  RestrictedUnpickler(const char* data, size_t size,
                      caffe2::serialize::PyTorchStreamReader& archive,
                      c10::optional<torch::Device> device)
      : data_(data), size_(size), archive_(archive), device_(device) {}

  c10::IValue parse() {
    while (true) {
      const auto op = static_cast<unsigned char>(read_bytes(1)[0]);
      switch (op) {
        case 0x80: read_bytes(1); break;  // PROTO
        case 0x95: read_bytes(8); break;  // FRAME
        case '.': {                       // STOP
          if (stack_.size() != 1) fail("malformed pickle (stack size at STOP)");
          return value_of(stack_.back(), "the stored object");
        }
        case '(': marks_.push_back(stack_.size()); break;
        case '0': pop(); break;
        case '1': pop_mark(); break;
        case '2': stack_.push_back(top()); break;
        case 'N': push(c10::IValue()); break;
        case 0x88: push(true); break;
        case 0x89: push(false); break;
        case 'J': push(static_cast<int64_t>(read_int<int32_t>())); break;
        case 'K': push(static_cast<int64_t>(read_int<uint8_t>())); break;
        case 'M': push(static_cast<int64_t>(read_int<uint16_t>())); break;
        case 0x8a: push(read_long(read_int<uint8_t>())); break;
        case 'G': push(read_double()); break;
        case 'X': push(read_string(read_int<uint32_t>())); break;
        case 0x8c: push(read_string(read_int<uint8_t>())); break;
        case 0x8d: push(read_string(read_int<uint64_t>())); break;
        case '}': push(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get())); break;
        case ']': push(c10::impl::GenericList(c10::AnyType::get())); break;
        case ')': push(c10::ivalue::Tuple::create(std::vector<c10::IValue>{})); break;
        case 't': push_tuple(pop_mark()); break;
        case 0x85: push_tuple(pop_n(1)); break;
        case 0x86: push_tuple(pop_n(2)); break;
        case 0x87: push_tuple(pop_n(3)); break;
        case 'q': memo_[read_int<uint8_t>()] = top(); break;
        case 'r': memo_[read_int<uint32_t>()] = top(); break;
        case 0x94: memo_[memo_.size()] = top(); break;
        case 'h': push_memo(read_int<uint8_t>()); break;
        case 'j': push_memo(read_int<uint32_t>()); break;
        case 's': set_items(pop_n(2)); break;
        case 'u': set_items(pop_mark()); break;
        case 'a': append(pop_n(1)); break;
        case 'e': append(pop_mark()); break;
        case 'c': {
          const std::string module = read_line();
          global(module, read_line());
          break;
        }
        case 0x93: {  // STACK_GLOBAL
          const auto names = pop_n(2);
          global(string_of(names[0]), string_of(names[1]));
          break;
        }
        case 'Q': persistent_load(); break;
        case 'R': reduce(); break;
        case 'b': build(); break;
        default: {
          char code[8];
          std::snprintf(code, sizeof(code), "0x%02x", op);
          fail(std::string("unsupported pickle opcode ") + code);
        }
      }
    }
  }

 private:
  // A stack entry: a value, a permitted global (by name) or a raw storage.
  struct Item {
    c10::IValue value;
    std::string global;
    bool is_storage = false;
    std::shared_ptr<std::vector<Item>> elements;  // tuples holding the above
  };

  [[noreturn]] static void fail(const std::string& what) { throw ValueError(what); }

  const char* read_bytes(size_t count) {
    if (count > size_ - pos_) fail("pickle data is cut short");
    const char* start = data_ + pos_;
    pos_ += count;
    return start;
  }
  template <typename T>
  T read_int() {
    T value;
    std::memcpy(&value, read_bytes(sizeof(T)), sizeof(T));  // little-endian
    return value;
  }
  int64_t read_long(size_t count) {
    if (count > 8) fail("integer too large in pickle");
    const auto* bytes = reinterpret_cast<const unsigned char*>(read_bytes(count));
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= uint64_t{bytes[i]} << (8 * i);
    if (count > 0 && count < 8 && (bytes[count - 1] & 0x80)) {
      value |= ~uint64_t{0} << (8 * count);  // sign-extend
    }
    return static_cast<int64_t>(value);
  }
  double read_double() {
    const auto* bytes = reinterpret_cast<const unsigned char*>(read_bytes(8));
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];  // big-endian
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }
  std::string read_string(uint64_t count) {
    if (count > size_ - pos_) fail("pickle data is cut short");
    return std::string(read_bytes(static_cast<size_t>(count)), static_cast<size_t>(count));
  }
  std::string read_line() {
    const char* start = data_ + pos_;
    const void* end = std::memchr(start, '\n', size_ - pos_);
    if (end == nullptr) fail("pickle data is cut short");
    const size_t length = static_cast<const char*>(end) - start;
    pos_ += length + 1;
    return std::string(start, length);
  }

  void push(c10::IValue value) { stack_.push_back(Item{std::move(value), "", false, nullptr}); }
  Item& top() {
    if (stack_.empty()) fail("malformed pickle (empty stack)");
    return stack_.back();
  }
  Item pop() {
    Item item = top();
    stack_.pop_back();
    return item;
  }
  std::vector<Item> pop_n(size_t count) {
    if (stack_.size() < count) fail("malformed pickle (stack underflow)");
    std::vector<Item> items(stack_.end() - count, stack_.end());
    stack_.resize(stack_.size() - count);
    return items;
  }
  std::vector<Item> pop_mark() {
    if (marks_.empty() || marks_.back() > stack_.size()) fail("malformed pickle (no mark)");
    const size_t mark = marks_.back();
    marks_.pop_back();
    return pop_n(stack_.size() - mark);
  }
  void push_memo(uint32_t id) {
    const auto found = memo_.find(id);
    if (found == memo_.end()) fail("malformed pickle (unknown memo id)");
    stack_.push_back(found->second);
  }

  static c10::IValue value_of(const Item& item, const char* what) {
    if (!item.global.empty()) fail(std::string(what) + " is the global " + item.global);
    if (item.is_storage) fail(std::string(what) + " is a bare storage");
    if (item.elements) fail(std::string(what) + " is a tuple holding a global");
    return item.value;
  }
  static std::string string_of(const Item& item) {
    if (is_special(item) || !item.value.isString()) {
      fail("malformed pickle (expected a string)");
    }
    return item.value.toStringRef();
  }

  static bool is_special(const Item& item) {
    return !item.global.empty() || item.is_storage || item.elements != nullptr;
  }
  // Tuples may hold globals and storages (in persistent ids and tensor
  // arguments): such tuples keep their items aside.
  void push_tuple(std::vector<Item> items) {
    std::vector<c10::IValue> values;
    bool special = false;
    for (const Item& item : items) {
      special = special || is_special(item);
      values.push_back(is_special(item) ? c10::IValue() : item.value);
    }
    Item tuple;
    tuple.value = c10::ivalue::Tuple::create(std::move(values));
    if (special) tuple.elements = std::make_shared<std::vector<Item>>(std::move(items));
    stack_.push_back(std::move(tuple));
  }
  static size_t tuple_size(const Item& tuple) {
    if (!tuple.value.isTuple()) fail("malformed pickle (expected a tuple)");
    return tuple.value.toTupleRef().elements().size();
  }
  static Item tuple_item(const Item& tuple, size_t i) {
    if (i >= tuple_size(tuple)) fail("malformed pickle (short tuple)");
    if (tuple.elements) return (*tuple.elements)[i];
    Item item;
    item.value = tuple.value.toTupleRef().elements()[i];
    return item;
  }

  void set_items(const std::vector<Item>& items) {
    if (items.size() % 2 != 0) fail("malformed pickle (odd SETITEMS)");
    const c10::IValue target = value_of(top(), "a SETITEMS target");
    if (!target.isGenericDict()) fail("malformed pickle (SETITEMS on a non-dict)");
    auto dict = target.toGenericDict();
    for (size_t i = 0; i < items.size(); i += 2) {
      const c10::IValue key = value_of(items[i], "a dict key");
      if (!key.isString() && !key.isInt()) {
        fail("dict key of type " + key.tagKind() + " (only strings and ints)");
      }
      dict.insert_or_assign(key, value_of(items[i + 1], "a dict value"));
    }
  }
  void append(const std::vector<Item>& items) {
    const c10::IValue target = value_of(top(), "an APPENDS target");
    if (!target.isList()) fail("malformed pickle (APPENDS on a non-list)");
    auto list = target.toList();
    for (const Item& item : items) list.push_back(value_of(item, "a list item"));
  }

  void global(const std::string& module, const std::string& name) {
    const std::string full = module + "." + name;
    const bool storage = module == "torch" && storage_dtype(name).has_value();
    if (!storage && full != "collections.OrderedDict" &&
        full != "torch._utils._rebuild_tensor_v2") {
      fail("refused global '" + full + "'");
    }
    stack_.push_back(Item{c10::IValue(), full, false, nullptr});
  }

  static c10::optional<torch::ScalarType> storage_dtype(const std::string& name) {
    static const std::map<std::string, torch::ScalarType> types = {
        {"FloatStorage", torch::kFloat},   {"DoubleStorage", torch::kDouble},
        {"HalfStorage", torch::kHalf},     {"BFloat16Storage", torch::kBFloat16},
        {"LongStorage", torch::kLong},     {"IntStorage", torch::kInt},
        {"ShortStorage", torch::kShort},   {"CharStorage", torch::kChar},
        {"ByteStorage", torch::kByte},     {"BoolStorage", torch::kBool}};
    const auto found = types.find(name);
    if (found == types.end()) return c10::nullopt;
    return found->second;
  }

  // ('storage', <torch.XStorage>, key, location, numel) -> the storage as a
  // 1-D tensor read from data/<key>.
  void persistent_load() {
    const Item id = pop();
    if (tuple_size(id) != 5) fail("malformed persistent id");
    const Item kind = tuple_item(id, 0);
    const Item type = tuple_item(id, 1);
    const Item key = tuple_item(id, 2);
    const Item numel = tuple_item(id, 4);
    if (string_of(kind) != "storage" || type.global.rfind("torch.", 0) != 0 ||
        !numel.value.isInt()) {
      fail("malformed persistent id");
    }
    const torch::ScalarType dtype = *storage_dtype(type.global.substr(6));
    const std::string name = string_of(key);
    auto cached = storages_.find(name);
    if (cached == storages_.end()) {
      const int64_t count = numel.value.toInt();
      const std::string record = "data/" + name;
      if (!archive_.hasRecord(record)) fail("missing tensor data " + record);
      at::DataPtr data;
      size_t bytes = 0;
      std::tie(data, bytes) = archive_.getRecord(record);
      torch::Tensor storage = torch::empty({count}, torch::dtype(dtype));
      if (count < 0 || bytes != static_cast<size_t>(storage.nbytes())) {
        fail("tensor data " + record + " has the wrong size");
      }
      std::memcpy(storage.data_ptr(), data.get(), bytes);
      if (device_.has_value()) storage = storage.to(*device_);
      else storage = storage.to(torch::Device(string_of(tuple_item(id, 3))));
      cached = storages_.emplace(name, storage).first;
    }
    stack_.push_back(Item{cached->second, "", true, nullptr});
  }

  static std::vector<int64_t> int_tuple(const c10::IValue& value) {
    if (!value.isTuple()) fail("malformed tensor (expected a tuple of ints)");
    std::vector<int64_t> ints;
    for (const auto& element : value.toTupleRef().elements()) {
      if (!element.isInt()) fail("malformed tensor (expected a tuple of ints)");
      ints.push_back(element.toInt());
    }
    return ints;
  }

  void reduce() {
    const Item args = pop();
    const Item callable = pop();
    const size_t count = tuple_size(args);
    if (callable.global == "collections.OrderedDict") {
      if (count != 0) fail("unsupported OrderedDict arguments");
      push(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get()));
    } else if (callable.global == "torch._utils._rebuild_tensor_v2") {
      // (storage, offset, size, stride, requires_grad, backward_hooks[, metadata])
      if (count != 6 && count != 7) fail("malformed tensor arguments");
      const Item storage = tuple_item(args, 0);
      const Item offset = tuple_item(args, 1);
      if (!storage.is_storage || !offset.value.isInt()) fail("malformed tensor arguments");
      const auto sizes = int_tuple(tuple_item(args, 2).value);
      const auto strides = int_tuple(tuple_item(args, 3).value);
      if (sizes.size() != strides.size()) fail("malformed tensor arguments");
      const torch::Tensor& data = storage.value.toTensor();
      // Refuse views reaching outside their storage.
      int64_t last = offset.value.toInt();
      for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] < 0 || strides[i] < 0) fail("malformed tensor arguments");
        if (sizes[i] == 0) { last = -1; break; }
        last += (sizes[i] - 1) * strides[i];
      }
      if (offset.value.toInt() < 0 || last >= data.numel()) {
        fail("tensor reaches outside its storage");
      }
      push(data.as_strided(sizes, strides, offset.value.toInt()));
    } else {
      fail("refused to call '" + (callable.global.empty() ? std::string("a value")
                                                          : callable.global) + "'");
    }
  }

  // Python's OrderedDict carries its state dictionary's _metadata as an
  // attribute; attributes are dropped.
  void build() {
    pop();  // state
    const Item& target = top();
    if (is_special(target) || !target.value.isGenericDict()) {
      fail("refused to set the state of a non-dict object");
    }
  }

  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  caffe2::serialize::PyTorchStreamReader& archive_;
  c10::optional<torch::Device> device_;
  std::vector<Item> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint32_t, Item> memo_;
  std::map<std::string, torch::Tensor> storages_;
};

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// False (with errno set) when the data could not all be written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  collect_state(module, "", out, /*detach=*/true);
  return out;
}

StateDict cpu_copy(const torch::nn::Module& module) {
  const StateDict state = state_dict(module);
  StateDict copy;
  copy.reserve(state.size());
  for (const auto& item : state) {
    copy.insert(item.key(), item.value().to(torch::TensorOptions().device(torch::kCPU),
                                            /*non_blocking=*/false, /*copy=*/true));
  }
  return copy;
}

void load_state_dict(torch::nn::Module& module, const StateDict& state) {
  StateDict own;
  collect_state(module, "", own, /*detach=*/false);

  std::vector<std::string> missing, unexpected, mismatched;
  for (const auto& item : own) {
    const torch::Tensor* given = state.find(item.key());
    if (given == nullptr) {
      missing.push_back(item.key());
    } else if (!given->defined() || given->sizes() != item.value().sizes()) {
      mismatched.push_back(item.key() + ": copying a param with shape " +
                           (given->defined() ? shape_text(*given) : "undefined") +
                           " from checkpoint, the shape in current model is " +
                           shape_text(item.value()));
    }
  }
  for (const auto& item : state) {
    if (!own.contains(item.key())) {
      unexpected.push_back(item.key());
    }
  }
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    std::string message = "Error(s) in loading state_dict for " + module.name() + ":";
    if (!missing.empty()) {
      message += " Missing key(s) in state_dict: " + quoted_list(missing) + ".";
    }
    if (!unexpected.empty()) {
      message += " Unexpected key(s) in state_dict: " + quoted_list(unexpected) + ".";
    }
    for (const std::string& entry : mismatched) {
      message += " size mismatch for " + entry + ".";
    }
    throw ValueError(message);
  }

  torch::NoGradGuard no_grad;
  for (const auto& item : own) {
    torch::Tensor target = item.value();
    target.copy_(state[item.key()]);
  }
}

c10::impl::GenericDict new_record() {
  return c10::impl::GenericDict(c10::StringType::get(), c10::AnyType::get());
}

c10::impl::GenericDict new_int_keyed_record() {
  return c10::impl::GenericDict(c10::IntType::get(), c10::AnyType::get());
}

c10::impl::GenericList new_record_list() {
  return c10::impl::GenericList(c10::AnyType::get());
}

c10::IValue state_dict_to_ivalue(const StateDict& state) {
  c10::impl::GenericDict dict(c10::StringType::get(), c10::TensorType::get());
  for (const auto& item : state) {
    dict.insert(item.key(), item.value());
  }
  return dict;
}

StateDict state_dict_from_ivalue(const c10::IValue& value, const std::string& what) {
  if (!value.isGenericDict()) {
    throw ValueError(what + " is not a dict of tensors (found " + value.tagKind() + ")");
  }
  StateDict state;
  for (const auto& entry : value.toGenericDict()) {
    if (!entry.key().isString()) {
      throw ValueError(what + " has a key of type " + entry.key().tagKind() +
                       " (expected strings)");
    }
    const std::string& key = entry.key().toStringRef();
    if (!entry.value().isTensor()) {
      throw ValueError(what + " entry '" + key + "' is not a tensor (found " +
                       entry.value().tagKind() + ")");
    }
    state.insert(key, entry.value().toTensor());
  }
  return state;
}

void write_record(const c10::IValue& record, const std::string& path) {
  const c10::IValue cpu_record = to_cpu_record(record);

  // Untagged pickle: typed containers would otherwise name a torch.jit global
  // that Python's weights-only loader refuses.
  std::vector<char> pickle_bytes;
  torch::jit::Pickler pickler(
      [&](const char* data, size_t size) {
        pickle_bytes.insert(pickle_bytes.end(), data, data + size);
      },
      /*tensor_table=*/nullptr, /*type_renamer=*/nullptr,
      /*memoized_class_types=*/nullptr, /*get_tensor_id=*/nullptr,
      /*tag_aggregates=*/false);
  pickler.protocol();
  pickler.pushIValue(cpu_record);
  pickler.stop();

  std::vector<char> archive;
  {
    caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
      const char* bytes = static_cast<const char*>(data);
      archive.insert(archive.end(), bytes, bytes + size);
      return size;
    });
    torch::jit::writeArchiveAndTensors("data", pickle_bytes.data(), pickle_bytes.size(),
                                       pickler.tensorData(), writer);
    writer.writeEndOfFile();
  }

  // Write next to the target and rename over it, so the old file survives any
  // failure up to the rename.
  std::string temp_path = path + ".tmp.XXXXXX";
  const int fd = ::mkstemp(&temp_path[0]);
  if (fd < 0) {
    throw std::runtime_error("Cannot save " + path + ": " + std::strerror(errno));
  }
  std::string failure;
  if (!write_all(fd, archive.data(), archive.size()) || ::fsync(fd) != 0) {
    failure = std::strerror(errno);
  }
  // mkstemp creates the file 0600; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 && failure.empty()) {
    failure = std::strerror(errno);
  }
  if (!failure.empty()) {
    ::unlink(temp_path.c_str());
    throw std::runtime_error("Cannot save " + path + ": " + failure);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp_path.c_str());
    throw std::runtime_error("Cannot save " + path + ": " + reason);
  }
}

c10::IValue read_record(const std::string& path, c10::optional<torch::Device> device) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw FileNotFoundError("No such file or directory: '" + path + "'");
  }
  std::vector<char> data((std::istreambuf_iterator<char>(file)),
                         std::istreambuf_iterator<char>());
  if (file.bad()) {
    throw FileNotFoundError("Cannot read " + path);
  }

  c10::IValue record;
  try {
    caffe2::serialize::PyTorchStreamReader reader(
        std::make_shared<BufferReader>(std::move(data)));
    if (!reader.hasRecord("data.pkl")) {
      throw ValueError("no data.pkl record");
    }
    at::DataPtr pickle;
    size_t pickle_size = 0;
    std::tie(pickle, pickle_size) = reader.getRecord("data.pkl");
    RestrictedUnpickler unpickler(static_cast<const char*>(pickle.get()), pickle_size, reader,
                                  device);
    record = unpickler.parse();
  } catch (const std::exception& error) {
    throw ValueError("Cannot load weights file " + path + ": " + first_line(error.what()));
  }
  check_plain(record, path);
  return record;
}

void write_state_dict(const StateDict& state, const std::string& path) {
  write_record(state_dict_to_ivalue(state), path);
}

StateDict read_state_dict(const std::string& path, c10::optional<torch::Device> device) {
  return state_dict_from_ivalue(read_record(path, device), "Weights file " + path);
}

}  // namespace velkor
