#include "velkor/utils/pickle_io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/unpickler.h"

namespace velkor {
namespace detail {
namespace {

bool is_container(const c10::IValue& value) {
  return value.isGenericDict() || value.isList() || value.isTuple();
}

bool is_special(const PickleItem& item) {
  return !item.global.empty() || item.is_storage || item.is_bytes || item.elements != nullptr;
}

// Names from a file, fit for a one-line message.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 80)) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text.size() > 80 ? out + "..." : out;
}

}  // namespace

void Unpickler::fail(const std::string& what) { throw ValueError(what); }

const char* Unpickler::read_bytes(size_t count) {
  if (count > size_ - pos_) fail("pickle data is cut short");
  const char* start = data_ + pos_;
  pos_ += count;
  return start;
}

template <typename T>
T Unpickler::read_int() {
  T value;
  std::memcpy(&value, read_bytes(sizeof(T)), sizeof(T));  // little-endian host
  return value;
}

int64_t Unpickler::read_long(uint64_t count) {
  if (count > 8) fail("integer too large in pickle");
  const auto* bytes = reinterpret_cast<const unsigned char*>(read_bytes(count));
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  if (count > 0 && count < 8 && (bytes[count - 1] & 0x80)) {
    value |= ~uint64_t{0} << (8 * count);  // sign-extend
  }
  return static_cast<int64_t>(value);
}

double Unpickler::read_double() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(read_bytes(8));
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];  // big-endian
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

std::string Unpickler::read_line() {
  const char* start = data_ + pos_;
  const void* end = std::memchr(start, '\n', size_ - pos_);
  if (end == nullptr) fail("pickle data is cut short");
  const size_t length = static_cast<const char*>(end) - start;
  pos_ += length + 1;
  return std::string(start, length);
}

// Entries above the innermost mark: what the current opcode may use.
size_t Unpickler::available() const {
  return stack_.size() - (marks_.empty() ? 0 : marks_.back());
}

void Unpickler::push(c10::IValue value) {
  PickleItem item;
  item.value = std::move(value);
  stack_.push_back(std::move(item));
}

void Unpickler::push_item(PickleItem item) { stack_.push_back(std::move(item)); }

PickleItem& Unpickler::top() {
  if (available() == 0) fail("malformed pickle (stack underflow)");
  return stack_.back();
}

std::vector<PickleItem> Unpickler::pop_n(size_t count) {
  if (available() < count) fail("malformed pickle (stack underflow)");
  std::vector<PickleItem> items(stack_.end() - count, stack_.end());
  stack_.resize(stack_.size() - count);
  return items;
}

std::vector<PickleItem> Unpickler::pop_mark() {
  if (marks_.empty()) fail("malformed pickle (no mark)");
  std::vector<PickleItem> items(stack_.begin() + marks_.back(), stack_.end());
  stack_.resize(marks_.back());
  marks_.pop_back();
  return items;
}

void Unpickler::push_memo(uint64_t id) {
  const auto found = memo_.find(id);
  if (found == memo_.end()) fail("malformed pickle (unknown memo id)");
  stack_.push_back(found->second);
}

int Unpickler::height_of(const c10::IValue& value) const {
  if (!is_container(value)) return 0;
  const auto found = heights_.find(value.internalToPointer());
  return found == heights_.end() ? 0 : found->second;
}

void Unpickler::push_container(c10::IValue container) {
  containers_.push_back(container);
  push(std::move(container));
}

// Records `child` as held by `parent`: the child is sealed and the parent's
// height grows to cover it.
void Unpickler::adopt(const c10::IValue& parent, const c10::IValue& child) {
  if (is_container(child)) {
    if (child.internalToPointer() == parent.internalToPointer()) {
      fail("malformed pickle (a container inside itself)");
    }
    sealed_.insert(child.internalToPointer());
  }
  const int height = height_of(child) + 1;
  if (height > kMaxNesting) fail("data nested too deeply");
  int& parent_height = heights_[parent.internalToPointer()];
  parent_height = std::max(parent_height, height);
}

// Tuples may hold globals, storages and bytes (in persistent ids and call
// arguments): such tuples keep their items aside.
void Unpickler::push_tuple(std::vector<PickleItem> items) {
  std::vector<c10::IValue> values;
  bool special = false;
  for (const PickleItem& item : items) {
    special = special || is_special(item);
    values.push_back(is_special(item) ? c10::IValue() : item.value);
  }
  PickleItem tuple;
  tuple.value = c10::ivalue::Tuple::create(std::move(values));
  containers_.push_back(tuple.value);
  for (const PickleItem& item : items) adopt(tuple.value, item.value);
  if (special) tuple.elements = std::make_shared<std::vector<PickleItem>>(std::move(items));
  stack_.push_back(std::move(tuple));
}

size_t Unpickler::tuple_size(const PickleItem& tuple) {
  if (!tuple.value.isTuple()) fail("malformed pickle (expected a tuple)");
  return tuple.value.toTupleRef().elements().size();
}

PickleItem Unpickler::tuple_item(const PickleItem& tuple, size_t i) {
  if (i >= tuple_size(tuple)) fail("malformed pickle (short tuple)");
  if (tuple.elements) return (*tuple.elements)[i];
  PickleItem item;
  item.value = tuple.value.toTupleRef().elements()[i];
  return item;
}

const std::string& Unpickler::string_of(const PickleItem& item, const char* what) {
  if (is_special(item) || !item.value.isString()) {
    fail(std::string("malformed pickle (") + what + " is not a string)");
  }
  return item.value.toStringRef();
}

PickleItem Unpickler::storage_item(torch::Tensor storage) {
  PickleItem item;
  item.value = std::move(storage);
  item.is_storage = true;
  return item;
}

c10::IValue Unpickler::value_of(const PickleItem& item, const char* what) {
  if (!item.global.empty()) fail(std::string(what) + " is the global " + printable(item.global));
  if (item.is_storage) fail(std::string(what) + " is a bare storage");
  if (item.is_bytes) fail(std::string(what) + " is a bytes object");
  if (item.value.isTuple()) {
    if (!tuples_as_lists) fail(std::string(what) + " is a tuple");
    c10::impl::GenericList list(c10::AnyType::get());
    for (size_t i = 0; i < tuple_size(item); ++i) {
      list.push_back(value_of(tuple_item(item, i), what));
    }
    // The list stands for the tuple: same nesting height.
    const c10::IValue value = list;
    containers_.push_back(value);
    heights_[value.internalToPointer()] = height_of(item.value);
    return value;
  }
  return item.value;
}

void Unpickler::set_items(const std::vector<PickleItem>& items) {
  if (items.size() % 2 != 0) fail("malformed pickle (odd SETITEMS)");
  const PickleItem& target = top();
  if (is_special(target) || !target.value.isGenericDict()) {
    fail("malformed pickle (SETITEMS on a non-dict)");
  }
  if (sealed_.count(target.value.internalToPointer())) {
    fail("malformed pickle (a dict changed after use)");
  }
  auto dict = target.value.toGenericDict();
  for (size_t i = 0; i < items.size(); i += 2) {
    const c10::IValue key = value_of(items[i], "a dict key");
    if (!key.isString() && !key.isInt()) {
      fail("dict key of type " + key.tagKind() + " (only strings and ints)");
    }
    const c10::IValue value = value_of(items[i + 1], "a dict value");
    adopt(target.value, value);
    dict.insert_or_assign(key, value);
  }
}

void Unpickler::append(const std::vector<PickleItem>& items) {
  const PickleItem& target = top();
  if (is_special(target) || !target.value.isList()) {
    fail("malformed pickle (APPENDS on a non-list)");
  }
  if (sealed_.count(target.value.internalToPointer())) {
    fail("malformed pickle (a list changed after use)");
  }
  auto list = target.value.toList();
  for (const PickleItem& item : items) {
    const c10::IValue value = value_of(item, "a list item");
    adopt(target.value, value);
    list.push_back(value);
  }
}

void Unpickler::global(const std::string& module, const std::string& name) {
  if (!allowed_global(module, name)) {
    fail("refused global '" + printable(module + "." + name) + "'");
  }
  PickleItem item;
  item.global = module + "." + name;
  stack_.push_back(std::move(item));
}

PickleItem Unpickler::persistent_load(const PickleItem& /*id*/) {
  fail("refused persistent id");
}

PickleItem Unpickler::call(const std::string& callable, const PickleItem& /*args*/) {
  fail("refused to call '" + printable(callable) + "'");
}

void Unpickler::reduce() {
  const auto items = pop_n(2);
  const PickleItem& callable = items[0];
  const PickleItem& args = items[1];
  if (callable.global.empty()) fail("refused to call a value that is not a known global");
  tuple_size(args);  // arguments come as a tuple
  if (callable.global == "collections.OrderedDict") {
    if (tuple_size(args) != 0) fail("unsupported OrderedDict arguments");
    c10::impl::GenericDict dict(c10::AnyType::get(), c10::AnyType::get());
    ordered_dicts_.insert(c10::IValue(dict).internalToPointer());
    push_container(dict);
  } else if (callable.global == "torch._utils._rebuild_tensor_v2") {
    push_item(rebuild_tensor(args));
  } else {
    push_item(call(callable.global, args));
  }
}

// Python's OrderedDict carries its state dictionary's _metadata as an
// attribute, set by BUILD; attributes are dropped.
void Unpickler::build() {
  const PickleItem state = pop_n(1)[0];
  const PickleItem& target = top();
  if (is_special(target) || !target.value.isGenericDict() ||
      !ordered_dicts_.count(target.value.internalToPointer())) {
    fail("refused to set the state of an object other than an OrderedDict");
  }
  if (is_special(state) || !state.value.isGenericDict()) {
    fail("malformed pickle (OrderedDict state is not a dict)");
  }
}

namespace {

std::vector<int64_t> int_tuple(const c10::IValue& value) {
  if (!value.isTuple()) throw ValueError("malformed tensor (expected a tuple of ints)");
  std::vector<int64_t> ints;
  for (const auto& element : value.toTupleRef().elements()) {
    if (!element.isInt()) throw ValueError("malformed tensor (expected a tuple of ints)");
    ints.push_back(element.toInt());
  }
  return ints;
}

}  // namespace

// _rebuild_tensor_v2(storage, offset, size, stride, requires_grad,
// backward_hooks[, metadata]): a view of the storage, which must lie wholly
// inside it.
PickleItem Unpickler::rebuild_tensor(const PickleItem& args) {
  const size_t count = tuple_size(args);
  if (count != 6 && count != 7) fail("malformed tensor arguments");
  const PickleItem storage = tuple_item(args, 0);
  const PickleItem offset_item = tuple_item(args, 1);
  const PickleItem requires_grad = tuple_item(args, 4);
  if (!storage.is_storage || is_special(offset_item) || !offset_item.value.isInt() ||
      is_special(requires_grad) || !requires_grad.value.isBool()) {
    fail("malformed tensor arguments");
  }
  const auto sizes = int_tuple(tuple_item(args, 2).value);
  const auto strides = int_tuple(tuple_item(args, 3).value);
  if (sizes.size() != strides.size()) fail("malformed tensor arguments");
  const torch::Tensor& data = storage.value.toTensor();
  const int64_t offset = offset_item.value.toInt();
  if (offset < 0) fail("tensor reaches outside its storage");

  // Element count and the last element reached, without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t numel = 1;
  int64_t last = offset;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] < 0 || strides[i] < 0) fail("malformed tensor arguments");
    if (sizes[i] == 0) {
      numel = 0;
      continue;
    }
    if (numel > kMax / sizes[i]) fail("tensor too large");
    numel *= sizes[i];
    if (strides[i] != 0 && sizes[i] - 1 > (kMax - last) / strides[i]) {
      fail("tensor reaches outside its storage");
    }
    last += (sizes[i] - 1) * strides[i];
  }
  if (numel > 0 && last >= data.numel()) fail("tensor reaches outside its storage");
  // Overlapping views (e.g. expanded ones) could claim far more elements than
  // the file holds.
  if (numel > data.numel()) fail("tensor has more elements than its storage");
  PickleItem item;
  item.value = data.as_strided(sizes, strides, numel > 0 ? offset : 0);
  return item;
}

PickleItem Unpickler::load_item() {
  stack_.clear();
  marks_.clear();
  memo_.clear();
  while (true) {
    const auto op = static_cast<unsigned char>(read_bytes(1)[0]);
    switch (op) {
      case 0x80: {  // PROTO
        if (static_cast<unsigned char>(read_bytes(1)[0]) > 5) fail("unsupported pickle protocol");
        break;
      }
      case 0x95: {  // FRAME
        if (read_int<uint64_t>() > size_ - pos_) fail("pickle data is cut short");
        break;
      }
      case '.': {  // STOP
        if (stack_.size() != 1 || !marks_.empty()) fail("malformed pickle (stack size at STOP)");
        PickleItem result = stack_.back();
        stack_.clear();
        memo_.clear();
        return result;
      }
      case '(': marks_.push_back(stack_.size()); break;
      case '0': pop_n(1); break;
      case '1': pop_mark(); break;
      case '2': {  // DUP (copied first: the push may move the stack)
        PickleItem copy = top();
        stack_.push_back(std::move(copy));
        break;
      }
      case 'N': push(c10::IValue()); break;
      case 0x88: push(true); break;
      case 0x89: push(false); break;
      case 'J': push(static_cast<int64_t>(read_int<int32_t>())); break;
      case 'K': push(static_cast<int64_t>(read_int<uint8_t>())); break;
      case 'M': push(static_cast<int64_t>(read_int<uint16_t>())); break;
      case 0x8a: push(read_long(read_int<uint8_t>())); break;  // LONG1
      case 0x8b: push(read_long(read_int<uint32_t>())); break;  // LONG4
      case 'G': push(read_double()); break;
      case 'X': {
        const uint32_t count = read_int<uint32_t>();
        push(std::string(read_bytes(count), count));
        break;
      }
      case 0x8c: {
        const uint8_t count = read_int<uint8_t>();
        push(std::string(read_bytes(count), count));
        break;
      }
      case 0x8d: {
        const uint64_t count = read_int<uint64_t>();
        const char* start = read_bytes(count);  // checked before the copy
        push(std::string(start, count));
        break;
      }
      case 'B':
      case 'C':
      case 0x8e: {  // BINBYTES, SHORT_BINBYTES, BINBYTES8: a range of the input
        const uint64_t count = op == 'C'   ? read_int<uint8_t>()
                               : op == 'B' ? read_int<uint32_t>()
                                           : read_int<uint64_t>();
        PickleItem item;
        item.is_bytes = true;
        item.bytes = read_bytes(count);
        item.bytes_size = count;
        stack_.push_back(std::move(item));
        break;
      }
      case '}': push_container(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get())); break;
      case ']': push_container(c10::impl::GenericList(c10::AnyType::get())); break;
      case ')': push_tuple({}); break;
      case 't': push_tuple(pop_mark()); break;
      case 0x85: push_tuple(pop_n(1)); break;
      case 0x86: push_tuple(pop_n(2)); break;
      case 0x87: push_tuple(pop_n(3)); break;
      case 'q': memo_[read_int<uint8_t>()] = top(); break;
      case 'r': memo_[read_int<uint32_t>()] = top(); break;
      case 0x94: memo_[memo_.size()] = top(); break;  // MEMOIZE
      case 'h': push_memo(read_int<uint8_t>()); break;
      case 'j': push_memo(read_int<uint32_t>()); break;
      case 's': set_items(pop_n(2)); break;
      case 'u': set_items(pop_mark()); break;
      case 'a': append(pop_n(1)); break;
      case 'e': append(pop_mark()); break;
      case 'c': {  // GLOBAL
        const std::string module = read_line();
        global(module, read_line());
        break;
      }
      case 0x93: {  // STACK_GLOBAL
        const auto names = pop_n(2);
        global(string_of(names[0], "a module name"), string_of(names[1], "a global name"));
        break;
      }
      case 'Q': push_item(persistent_load(pop_n(1)[0])); break;  // BINPERSID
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

c10::optional<torch::ScalarType> storage_dtype(const std::string& name) {
  static const std::map<std::string, torch::ScalarType> types = {
      {"FloatStorage", torch::kFloat},   {"DoubleStorage", torch::kDouble},
      {"HalfStorage", torch::kHalf},     {"BFloat16Storage", torch::kBFloat16},
      {"LongStorage", torch::kLong},     {"IntStorage", torch::kInt},
      {"ShortStorage", torch::kShort},   {"CharStorage", torch::kChar},
      {"ByteStorage", torch::kByte},     {"BoolStorage", torch::kBool},
      {"ComplexFloatStorage", torch::kComplexFloat},
      {"ComplexDoubleStorage", torch::kComplexDouble}};
  const auto found = types.find(name);
  if (found == types.end()) return c10::nullopt;
  return found->second;
}

std::string storage_type_name(torch::ScalarType dtype) {
  for (const char* name : {"FloatStorage", "DoubleStorage", "HalfStorage", "BFloat16Storage",
                           "LongStorage", "IntStorage", "ShortStorage", "CharStorage",
                           "ByteStorage", "BoolStorage", "ComplexFloatStorage",
                           "ComplexDoubleStorage"}) {
    if (storage_dtype(name) == dtype) return name;
  }
  throw ValueError(std::string("cannot save a tensor of dtype ") + c10::toString(dtype));
}

}  // namespace detail

namespace {

using detail::PickleItem;
using detail::Unpickler;

// The first pickle of PyTorch's legacy torch.save stream: its magic number
// 0x1950a86a20f9469cfc6c, as protocol 2 writes it.
const std::string kLegacyMagic("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15);
constexpr int64_t kLegacyProtocolVersion = 1001;

// Pickles of plain data only (no global at all).
class PlainUnpickler : public Unpickler {
 public:
  using Unpickler::Unpickler;

 protected:
  bool allowed_global(const std::string&, const std::string&) const override { return false; }
};

// The object pickle of a legacy stream holding one storage: the storage
// itself, as the persistent id ('storage', torch.<T>Storage, key, location,
// numel, None).
class LegacyStorageUnpickler : public Unpickler {
 public:
  using Unpickler::Unpickler;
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

// The storage held by the bytes of PyTorch's legacy torch.save of a storage
// (what torch.storage._load_from_bytes reads): magic number, protocol
// version, system information, the storage as a persistent id, the list of
// storage keys, then the element count (8 bytes) and the raw elements.
torch::Tensor load_legacy_storage(const char* data, size_t size) {
  if (size < kLegacyMagic.size() || std::memcmp(data, kLegacyMagic.data(), kLegacyMagic.size())) {
    throw ValueError("storage data lacks PyTorch's magic number");
  }
  PlainUnpickler version(data, size, kLegacyMagic.size());
  const c10::IValue protocol = version.load();
  if (!protocol.isInt() || protocol.toInt() != kLegacyProtocolVersion) {
    throw ValueError("unsupported storage data version");
  }
  PlainUnpickler info(data, size, version.position());
  const c10::IValue sys_info = info.load();
  if (!sys_info.isGenericDict()) throw ValueError("malformed storage data");
  for (const auto& entry : sys_info.toGenericDict()) {
    if (entry.key().isString() && entry.key().toStringRef() == "little_endian" &&
        !(entry.value().isBool() && entry.value().toBool())) {
      throw ValueError("big-endian storage data is not supported");
    }
  }
  LegacyStorageUnpickler object(data, size, info.position());
  if (!object.load_item().is_storage || !object.found) {
    throw ValueError("storage data holds something other than a storage");
  }
  PlainUnpickler keys(data, size, object.position());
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
  if (remaining > 0) std::memcpy(storage.data_ptr(), data + pos, remaining);
  return storage;
}

// The models file's pickle: tensors rebuilt from legacy storage bytes.
class ModelsUnpickler : public Unpickler {
 public:
  ModelsUnpickler(const std::string& bytes, c10::optional<torch::Device> device)
      : Unpickler(bytes.data(), bytes.size()), device_(device) {}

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
    torch::Tensor storage = load_legacy_storage(bytes.bytes, bytes.bytes_size);
    if (device_.has_value()) storage = storage.to(*device_);
    return storage_item(std::move(storage));
  }

 private:
  c10::optional<torch::Device> device_;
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
  static bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      size_t extra = 0;
      uint32_t code = 0, min = 0;
      if (c < 0x80) {
        ++i;
        continue;
      } else if ((c & 0xe0) == 0xc0) {
        extra = 1, code = c & 0x1f, min = 0x80;
      } else if ((c & 0xf0) == 0xe0) {
        extra = 2, code = c & 0x0f, min = 0x800;
      } else if ((c & 0xf8) == 0xf0) {
        extra = 3, code = c & 0x07, min = 0x10000;
      } else {
        return false;
      }
      if (text.size() - i <= extra) return false;
      for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xc0) != 0x80) return false;
        code = (code << 6) | (next & 0x3f);
      }
      if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
      i += extra + 1;
    }
    return true;
  }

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
    throw ValueError("cannot save a value of type " + value.tagKind());
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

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
                         c10::optional<torch::Device> device) {
  try {
    // Protocol 2 and later start with PROTO; older ones are not read.
    if (bytes.empty() || bytes[0] != '\x80') {
      throw ValueError("not a pickle of protocol 2 or later");
    }
    ModelsUnpickler unpickler(bytes, device);
    unpickler.tuples_as_lists = true;
    c10::IValue record = unpickler.load();
    if (unpickler.position() != bytes.size()) throw ValueError("data after the end of the pickle");
    return record;
  } catch (const std::exception& error) {
    throw ValueError("Cannot unpickle " + what + ": " + first_line(error.what()));
  }
}

void write_pickle_file(const c10::IValue& record, const std::string& path) {
  write_file_atomically(path, pickle_dumps(record));
}

c10::IValue read_pickle_file(const std::string& path, c10::optional<torch::Device> device) {
  return pickle_loads(detail::read_whole_file(path), path, device);
}

}  // namespace velkor
