#pragma once

// Internals shared by the weight files (weights_io) and the models file
// (pickle_io): a restricted unpickler, the record copy made before saving and
// whole-file reads. Not for use elsewhere.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <c10/util/Optional.h>
#include <torch/torch.h>

namespace velkor {
namespace detail {

// The dtype of a PyTorch storage type name ("FloatStorage" -> kFloat), or
// nullopt for any other name.
c10::optional<torch::ScalarType> storage_dtype(const std::string& name);
// The storage type name of a dtype; throws ValueError for dtypes without one.
std::string storage_type_name(torch::ScalarType dtype);

// Copy of a record's containers with every tensor on the CPU, contiguous and
// owning a storage of exactly its own elements (tensors already so are
// shared, not copied). Throws ValueError for kinds a record cannot hold.
c10::IValue to_cpu_record(const c10::IValue& value);

// The whole content of a file. Throws FileNotFoundError when it cannot be
// opened or read.
std::string read_whole_file(const std::string& path);

// Deepest nesting of containers a loaded record may have. Deeper data would
// only come from a damaged or hostile file, and would overflow the stack of
// the recursive walks over the record (and of its destructor).
constexpr int kMaxNesting = 256;

// A stack entry of the unpickler: a value, a permitted global (by its dotted
// name), a storage (a 1-D tensor), a bytes object (a range of the input) or a
// tuple holding any of these.
struct PickleItem {
  c10::IValue value;
  std::string global;
  bool is_storage = false;
  bool is_bytes = false;
  const char* bytes = nullptr;
  size_t bytes_size = 0;
  std::shared_ptr<std::vector<PickleItem>> elements;  // tuples holding the above
};

// A restricted unpickler over data in memory. It rebuilds dicts (also
// collections.OrderedDict), lists, tuples, strings, numbers, bools, None and
// tensors. Globals are accepted only as allowed_global() says, before
// anything is looked up; persistent ids and calls of globals other than
// OrderedDict and the tensor rebuild go to the hooks below, which refuse them
// unless a subclass knows them. Every failure throws ValueError with a one
// line reason.
class Unpickler {
 public:
  Unpickler(const char* data, size_t size, size_t start = 0)
      : data_(data), size_(size), pos_(start) {}
  virtual ~Unpickler() = default;

  // Runs one pickle up to its STOP and returns what it built.
  PickleItem load_item();
  // The same, which must be a plain value (no global, storage or bytes).
  c10::IValue load() { return value_of(load_item(), "the stored object"); }
  // Where the next pickle (or other data) starts after load().
  size_t position() const { return pos_; }

  // Tuples in values come out as lists instead of being refused.
  bool tuples_as_lists = false;

 protected:
  [[noreturn]] static void fail(const std::string& what);
  virtual bool allowed_global(const std::string& module, const std::string& name) const = 0;
  virtual PickleItem persistent_load(const PickleItem& id);
  // Called for REDUCE on a permitted global other than collections.OrderedDict
  // and torch._utils._rebuild_tensor_v2.
  virtual PickleItem call(const std::string& callable, const PickleItem& args);

  static size_t tuple_size(const PickleItem& tuple);
  static PickleItem tuple_item(const PickleItem& tuple, size_t i);
  static const std::string& string_of(const PickleItem& item, const char* what);
  static PickleItem storage_item(torch::Tensor storage);
  c10::IValue value_of(const PickleItem& item, const char* what);

 private:
  const char* read_bytes(size_t count);
  template <typename T>
  T read_int();
  int64_t read_long(uint64_t count);
  double read_double();
  std::string read_line();

  size_t available() const;
  void push(c10::IValue value);
  void push_item(PickleItem item);
  PickleItem& top();
  std::vector<PickleItem> pop_n(size_t count);
  std::vector<PickleItem> pop_mark();
  void push_memo(uint64_t id);
  void push_tuple(std::vector<PickleItem> items);
  void push_container(c10::IValue container);
  void adopt(const c10::IValue& parent, const c10::IValue& child);
  int height_of(const c10::IValue& value) const;
  void set_items(const std::vector<PickleItem>& items);
  void append(const std::vector<PickleItem>& items);
  void global(const std::string& module, const std::string& name);
  void reduce();
  void build();
  PickleItem rebuild_tensor(const PickleItem& args);

  const char* data_;
  size_t size_;
  size_t pos_;
  std::vector<PickleItem> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, PickleItem> memo_;
  // Containers by address: each is kept alive for the whole load so that no
  // address is reused. A container placed inside another is sealed (never
  // changed afterwards), so its nesting height stays known and no container
  // can come to hold itself.
  std::vector<c10::IValue> containers_;
  std::unordered_map<const void*, int> heights_;
  std::unordered_set<const void*> sealed_;
  std::unordered_set<const void*> ordered_dicts_;
};

}  // namespace detail
}  // namespace velkor
