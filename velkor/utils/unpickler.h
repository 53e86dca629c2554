#pragma once

// Internals of the two file readers, the weight files (weights_io) and the
// models file (pickle_io): a restricted unpickler, the storage type names and
// the handling of read failures. Not for use elsewhere.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

// Called inside a catch block of a file reader: a failed allocation goes on
// unchanged (the programs report it as lack of memory), anything else becomes
// one ValueError line, `prefix` followed by the reason.
[[noreturn]] void rethrow_read_failure(const std::string& prefix);

// Deepest nesting of containers a loaded record may have. Deeper data would
// only come from a damaged or hostile file, and would overflow the stack of
// the recursive walks over the record (and of its destructor).
constexpr int kMaxNesting = 256;

// A pickle can share one object among many places (memo references), so a
// record of a few bytes can hold, walked as its readers walk it, exponentially
// many values. A record's expanded size counts what such a walk meets: each
// container and scalar one unit, each string its length, each tensor its own
// bytes. It may be at most kMaxExpansion times the size of the file it comes
// from, plus kExpansionFloor units for small files; the work of reading it is
// held to the same bound. Files written by our writers, by Python's
// pickle.dump and by torch.save expand to about their size: every tensor owns
// its storage (or a few views share one) and only strings are shared.
constexpr uint64_t kMaxExpansion = 16;
constexpr uint64_t kExpansionFloor = uint64_t{1} << 20;

// The most a record read from a file of `file_size` bytes may expand to.
inline uint64_t expansion_limit(uint64_t file_size) {
  return kMaxExpansion * file_size + kExpansionFloor;
}

// The memory of a read is bounded likewise: every object the reader makes
// (stack entries, marks, memo entries, containers and their entries, strings,
// tensors) counts at what it costs, in bytes, so that opcodes that each make
// an object cannot take more than kMaxExpansion times the size of their file,
// plus kMemoryFloor bytes for the fixed costs of small files (a tensor's
// description costs a few kilobytes once read, far more than it takes in the
// file). The stack and the marks count while they last, everything else as
// it is made: the reader keeps it until the end of the load.
constexpr uint64_t kMemoryFloor = uint64_t{16} << 20;

// The most memory the objects read from a file of `file_size` bytes may take.
inline uint64_t memory_limit(uint64_t file_size) {
  return kMaxExpansion * file_size + kMemoryFloor;
}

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
// unless a subclass knows them. Shared objects stay shared, what is built
// may expand to at most max_expanded_size (see kMaxExpansion) and the objects
// the read makes take at most max_memory (see kMemoryFloor). Every failure
// throws ValueError with a one line reason.
class Unpickler {
 public:
  Unpickler(const char* data, size_t size, size_t start = 0)
      : max_expanded_size(expansion_limit(size)), max_memory(memory_limit(size)), data_(data), size_(size),
        pos_(start) {}
  virtual ~Unpickler() = default;

  // Runs one pickle up to its STOP and returns what it built.
  PickleItem load_item();
  // The same, which must be a plain value (no global, storage or bytes).
  c10::IValue load() { return value_of(load_item(), "the stored object"); }
  // Where the next pickle (or other data) starts after load().
  size_t position() const { return pos_; }

  // Tuples in values come out as lists instead of being refused.
  bool tuples_as_lists = false;
  // Bound on the expanded size of every container built and on the work of
  // the read: by default that of a file holding just this data. A reader
  // whose file holds more (a weight archive) sets the file's.
  uint64_t max_expanded_size;
  // Bound on the memory of the objects the read makes, likewise.
  uint64_t max_memory;
  // The memory charged so far.
  uint64_t memory_charged() const;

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
  // Charges the memory of an object a subclass made and keeps until the end
  // of the load.
  void charge_memory(uint64_t bytes);
  // The memory of a storage made by a subclass, kept in its cache: its
  // objects, and its bytes when they were copied out of the file's data.
  static uint64_t storage_cost(const torch::Tensor& storage, bool bytes_copied);

 private:
  // What the unpickler knows of each container it built.
  struct ContainerInfo {
    int height = 0;          // nesting below it: 0 when empty, 1 holding only scalars
    uint64_t expanded = 1;   // expanded size
    bool sealed = false;     // placed in another container: never changed again
    bool ordered_dict = false;  // made by collections.OrderedDict (takes BUILD)
  };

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
  void memoize(uint64_t id);
  void push_mark();
  void check_memory();
  void push_tuple(std::vector<PickleItem> items);
  ContainerInfo& push_container(c10::IValue container);
  ContainerInfo& info_of(const c10::IValue& container);
  uint64_t expanded_size(const c10::IValue& value);
  uint64_t expanded_size(const PickleItem& item);
  void charge(uint64_t work);
  void adopt(const c10::IValue& parent, const c10::IValue& child, uint64_t child_size);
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
  // address is reused. A container placed inside another is sealed, so its
  // nesting height and expanded size stay known and no container can come to
  // hold itself.
  std::vector<c10::IValue> containers_;
  std::unordered_map<const void*, ContainerInfo> infos_;
  // Each tuple read as a list is converted once; every use shares the list.
  std::unordered_map<const void*, c10::IValue> tuple_lists_;
  // Work charged so far: every value placed in a container counts its size
  // (strings are hashed or copied whole), every call and persistent id the
  // expanded size of its arguments, so that shared objects cannot make the
  // read's work grow faster than the data.
  uint64_t work_ = 0;
  // Memory of the objects kept until the end of the load; the stack and the
  // marks count besides.
  uint64_t memory_ = 0;
};

}  // namespace detail
}  // namespace velkor
