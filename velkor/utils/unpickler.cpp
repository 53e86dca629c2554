#include "velkor/utils/unpickler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace detail {
namespace {

bool is_container(const c10::IValue& value) {
  return value.isGenericDict() || value.isList() || value.isTuple();
}

bool is_special(const PickleItem& item) {
  return !item.global.empty() || item.is_storage || item.is_bytes || item.elements != nullptr;
}

std::string too_large_message() {
  return "the data expands to more than " + std::to_string(kMaxExpansion) +
         " times the size of its file when shared parts are counted at every use";
}

std::string memory_message() {
  return "reading it would take more than " + std::to_string(kMaxExpansion) +
         " times the size of its file in memory";
}

// What the objects the reader makes cost in memory, in bytes.
// A stack entry and a mark: three times their size, since a vector that
// grows holds its old and its new buffer at once.
constexpr uint64_t kStackEntryCost = 3 * sizeof(PickleItem);
constexpr uint64_t kMarkCost = 3 * sizeof(size_t);
// A memo entry: a hash-map node holding a copy of the item, and its bucket.
constexpr uint64_t kMemoEntryCost = sizeof(std::pair<const uint64_t, PickleItem>) + 4 * sizeof(void*);
// A dict, list or tuple: LibTorch's object (a dict's is the largest), and the
// reader's record of it (in containers_, a hash-map node in infos_, and the
// room both keep as they grow).
constexpr uint64_t kContainerCost = sizeof(c10::detail::DictImpl) + 2 * sizeof(c10::IValue) + 16 * sizeof(void*);
// A value in a list (with the room the list keeps as it grows), in a tuple,
// and a key and value in a dict (a hash table kept at most half full, whose
// entries link the insertion order).
constexpr uint64_t kListSlotCost = 2 * sizeof(c10::IValue);
constexpr uint64_t kTupleSlotCost = sizeof(c10::IValue);
constexpr uint64_t kDictSlotCost = 8 * sizeof(c10::IValue);
// A string, its characters apart.
constexpr uint64_t kStringCost = sizeof(c10::ivalue::ConstantString);
// A tensor, its sizes and strides and its storage apart.
constexpr uint64_t kTensorCost = sizeof(c10::TensorImpl);

uint64_t string_cost(const std::string& text) { return kStringCost + text.size(); }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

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
  if (value.isString()) charge_memory(string_cost(value.toStringRef()));
  PickleItem item;
  item.value = std::move(value);
  push_item(std::move(item));
}

void Unpickler::push_item(PickleItem item) {
  stack_.push_back(std::move(item));
  check_memory();
}

void Unpickler::push_mark() {
  marks_.push_back(stack_.size());
  check_memory();
}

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
  push_item(found->second);
}

void Unpickler::memoize(uint64_t id) {
  const PickleItem& item = top();
  if (memo_.insert_or_assign(id, item).second) charge_memory(kMemoEntryCost + item.global.size());
}

Unpickler::ContainerInfo& Unpickler::push_container(c10::IValue container) {
  charge_memory(kContainerCost);
  ContainerInfo& info = infos_[container.internalToPointer()];
  containers_.push_back(container);
  push(std::move(container));
  return info;
}

Unpickler::ContainerInfo& Unpickler::info_of(const c10::IValue& container) {
  return infos_.at(container.internalToPointer());  // every container comes from this load
}

uint64_t Unpickler::expanded_size(const c10::IValue& value) {
  if (is_container(value)) return info_of(value).expanded;
  if (value.isString()) return std::max<size_t>(1, value.toStringRef().size());
  if (value.isTensor()) return std::max<size_t>(1, value.toTensor().nbytes());
  return 1;
}

// Storages and bytes objects only pass through calls, which never copy them
// (one bytes object is loaded once): one unit each. A storage's bytes count in
// every tensor placed in the record.
uint64_t Unpickler::expanded_size(const PickleItem& item) {
  return item.is_bytes || item.is_storage ? 1 : expanded_size(item.value);
}

void Unpickler::charge(uint64_t work) {
  work_ += work;
  if (work_ > max_expanded_size) fail(too_large_message());
}

// What the objects kept take, and the stack and the marks while they last.
uint64_t Unpickler::memory_charged() const {
  return memory_ + stack_.size() * kStackEntryCost + marks_.size() * kMarkCost;
}

void Unpickler::charge_memory(uint64_t bytes) {
  memory_ += bytes;  // each at most the size of the data, or a few kilobytes
  check_memory();
}

void Unpickler::check_memory() {
  if (memory_charged() > max_memory) fail(memory_message());
}

uint64_t Unpickler::storage_cost(const torch::Tensor& storage, bool bytes_copied) {
  // Its cache entry: a hash-map node holding a key and the tensor.
  return kTensorCost + sizeof(c10::StorageImpl) + 8 * sizeof(void*) + (bytes_copied ? storage.nbytes() : 0);
}

// Records `child` (of expanded size `child_size`) as held by `parent`: the
// child is sealed, and the parent's height and expanded size grow to cover it.
void Unpickler::adopt(const c10::IValue& parent, const c10::IValue& child, uint64_t child_size) {
  ContainerInfo& parent_info = info_of(parent);
  int height = 1;
  if (is_container(child)) {
    if (child.internalToPointer() == parent.internalToPointer()) {
      fail("malformed pickle (a container inside itself)");
    }
    ContainerInfo& child_info = info_of(child);
    child_info.sealed = true;
    height = child_info.height + 1;
  }
  if (height > kMaxNesting) fail("data nested too deeply");
  parent_info.height = std::max(parent_info.height, height);
  // Placing a container is one step; a string is hashed or copied whole.
  charge(is_container(child) ? 1 : child_size);
  if (child_size > max_expanded_size || parent_info.expanded > max_expanded_size - child_size) {
    fail(too_large_message());
  }
  parent_info.expanded += child_size;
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
  charge_memory(kContainerCost + items.size() * kTupleSlotCost +
                (special ? sizeof(std::vector<PickleItem>) + items.size() * sizeof(PickleItem) : 0));
  PickleItem tuple;
  tuple.value = c10::ivalue::Tuple::create(std::move(values));
  containers_.push_back(tuple.value);
  infos_[tuple.value.internalToPointer()];
  for (const PickleItem& item : items) adopt(tuple.value, item.value, expanded_size(item));
  if (special) tuple.elements = std::make_shared<std::vector<PickleItem>>(std::move(items));
  push_item(std::move(tuple));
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
  if (!item.value.isTuple()) return item.value;
  if (!tuples_as_lists) fail(std::string(what) + " is a tuple");
  // Converted once, so that a tuple shared by many places stays one list.
  const void* tuple = item.value.internalToPointer();
  const auto converted = tuple_lists_.find(tuple);
  if (converted != tuple_lists_.end()) return converted->second;
  charge_memory(kContainerCost + tuple_size(item) * kListSlotCost);
  c10::impl::GenericList list(c10::AnyType::get());
  for (size_t i = 0; i < tuple_size(item); ++i) {
    list.push_back(value_of(tuple_item(item, i), what));
  }
  // The list stands for the tuple: same height and expanded size, sealed.
  const c10::IValue value = list;
  containers_.push_back(value);
  infos_[value.internalToPointer()] = info_of(item.value);
  tuple_lists_.emplace(tuple, value);
  return value;
}

void Unpickler::set_items(const std::vector<PickleItem>& items) {
  if (items.size() % 2 != 0) fail("malformed pickle (odd SETITEMS)");
  const PickleItem& target = top();
  if (is_special(target) || !target.value.isGenericDict()) {
    fail("malformed pickle (SETITEMS on a non-dict)");
  }
  if (info_of(target.value).sealed) fail("malformed pickle (a dict changed after use)");
  auto dict = target.value.toGenericDict();
  for (size_t i = 0; i < items.size(); i += 2) {
    const c10::IValue key = value_of(items[i], "a dict key");
    if (!key.isString() && !key.isInt()) {
      fail("a dict key that is " + value_kind(key) + " (only strings and integers)");
    }
    const c10::IValue value = value_of(items[i + 1], "a dict value");
    charge_memory(kDictSlotCost);
    adopt(target.value, key, expanded_size(key));
    adopt(target.value, value, expanded_size(value));
    dict.insert_or_assign(key, value);
  }
}

void Unpickler::append(const std::vector<PickleItem>& items) {
  const PickleItem& target = top();
  if (is_special(target) || !target.value.isList()) {
    fail("malformed pickle (APPENDS on a non-list)");
  }
  if (info_of(target.value).sealed) fail("malformed pickle (a list changed after use)");
  auto list = target.value.toList();
  for (const PickleItem& item : items) {
    const c10::IValue value = value_of(item, "a list item");
    charge_memory(kListSlotCost);
    adopt(target.value, value, expanded_size(value));
    list.push_back(value);
  }
}

void Unpickler::global(const std::string& module, const std::string& name) {
  if (!allowed_global(module, name)) {
    fail("refused global '" + printable(module + "." + name) + "'");
  }
  PickleItem item;
  item.global = module + "." + name;
  charge_memory(item.global.size());
  push_item(std::move(item));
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
  // A call reads its arguments whole, however often they are shared.
  charge(expanded_size(args));
  if (callable.global == "collections.OrderedDict") {
    if (tuple_size(args) != 0) fail("unsupported OrderedDict arguments");
    push_container(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get())).ordered_dict = true;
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
  if (is_special(target) || !target.value.isGenericDict() || !info_of(target.value).ordered_dict) {
    fail("refused to set the state of an object other than an OrderedDict");
  }
  if (is_special(state) || !state.value.isGenericDict()) {
    fail("malformed pickle (OrderedDict state is not a dict)");
  }
}

namespace {

std::vector<int64_t> int_tuple(const c10::IValue& value) {
  if (!value.isTuple()) throw ValueError("malformed tensor (expected a tuple of integers)");
  std::vector<int64_t> ints;
  for (const auto& element : value.toTupleRef().elements()) {
    if (!element.isInt()) throw ValueError("malformed tensor (expected a tuple of integers)");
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
  charge_memory(kTensorCost + 2 * sizes.size() * sizeof(int64_t));
  PickleItem item;
  item.value = data.as_strided(sizes, strides, numel > 0 ? offset : 0);
  return item;
}

PickleItem Unpickler::load_item() {
  stack_.clear();
  marks_.clear();
  memo_.clear();
  work_ = 0;
  memory_ = 0;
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
      case '(': push_mark(); break;
      case '0': pop_n(1); break;
      case '1': pop_mark(); break;
      case '2': {  // DUP (copied first: the push may move the stack)
        PickleItem copy = top();
        push_item(std::move(copy));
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
        push_item(std::move(item));
        break;
      }
      case '}': push_container(c10::impl::GenericDict(c10::AnyType::get(), c10::AnyType::get())); break;
      case ']': push_container(c10::impl::GenericList(c10::AnyType::get())); break;
      case ')': push_tuple({}); break;
      case 't': push_tuple(pop_mark()); break;
      case 0x85: push_tuple(pop_n(1)); break;
      case 0x86: push_tuple(pop_n(2)); break;
      case 0x87: push_tuple(pop_n(3)); break;
      case 'q': memoize(read_int<uint8_t>()); break;
      case 'r': memoize(read_int<uint32_t>()); break;
      case 0x94: memoize(memo_.size()); break;  // MEMOIZE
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
      case 'Q': {  // BINPERSID
        const PickleItem id = pop_n(1)[0];
        charge(expanded_size(id));
        push_item(persistent_load(id));
        break;
      }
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
  throw ValueError("cannot save a tensor of " + element_kind(dtype));
}

void rethrow_read_failure(const std::string& prefix) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const c10::Error& error) {
    std::string reason = first_line(error.what_without_backtrace());
    // LibTorch's allocators: "DefaultCPUAllocator: can't allocate memory ...".
    if (reason.find("can't allocate memory") != std::string::npos ||
        reason.find("out of memory") != std::string::npos) {
      throw;
    }
    // Keep the library's reason, without where in its sources it was found
    // and its request for better messages.
    if (reason.rfind("[enforce fail at ", 0) == 0) {
      const size_t end = reason.find("] ");
      reason = reason.substr(end == std::string::npos ? 0 : end + 2);
      if (reason.rfind(". ", 0) == 0) reason = reason.substr(2);
    }
    reason = reason.substr(0, reason.find("  (Could this error message be improved?"));
    throw ValueError(prefix + reason);
  } catch (const std::exception& error) {
    throw ValueError(prefix + first_line(error.what()));
  }
}

}  // namespace detail
}  // namespace velkor
