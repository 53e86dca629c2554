#include "velkor/utils/weights_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/serialization/export.h>
#include <torch/csrc/jit/serialization/pickler.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/shape_text.h"
#include "velkor/utils/unpickler.h"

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

// Whether a stored tensor of dtype `given` may be copied into one of dtype
// `target`: floating point into floating point, integer into integer. Other
// conversions would drop imaginary parts or fractions, or make flags of
// numbers.
bool same_kind(torch::ScalarType given, torch::ScalarType target) {
  if (given == target) return true;
  const bool given_integer = c10::isIntegralType(given, /*includeBool=*/false);
  const bool target_integer = c10::isIntegralType(target, /*includeBool=*/false);
  return (c10::isFloatingType(given) && c10::isFloatingType(target)) ||
         (given_integer && target_integer);
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    text += (i ? ", \"" : "\"") + keys[i] + "\"";
  }
  return text;
}

// Checks that a loaded record holds only the kinds we write. A container
// shared by many places is checked once.
void check_plain(const c10::IValue& value, const std::string& path,
                 std::unordered_set<const void*>& checked) {
  if (value.isTensor() || value.isNone() || value.isString() || value.isInt() ||
      value.isDouble() || value.isBool()) {
    return;
  }
  if ((value.isGenericDict() || value.isList()) && !checked.insert(value.internalToPointer()).second) {
    return;
  }
  if (value.isGenericDict()) {
    for (const auto& entry : value.toGenericDict()) {
      check_plain(entry.key(), path, checked);
      check_plain(entry.value(), path, checked);
    }
    return;
  }
  if (value.isList()) {
    for (const c10::IValue& item : value.toListRef()) {
      check_plain(item, path, checked);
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
  explicit BufferReader(std::string data) : data_(std::move(data)) {}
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
  std::string data_;
};

// The pickle of a PyTorch weight file (data.pkl), written by LibTorch or by
// Python's torch.save: storages come as persistent ids naming records of the
// archive. LibTorch's own unpickler turns Python's OrderedDict state
// dictionaries into None, hence this one.
class WeightsUnpickler : public detail::Unpickler {
 public:
  WeightsUnpickler(const char* data, size_t size,
                   caffe2::serialize::PyTorchStreamReader& archive,
                   c10::optional<torch::Device> device)
      : Unpickler(data, size), archive_(archive), device_(device) {}

 protected:
  bool allowed_global(const std::string& module, const std::string& name) const override {
    return (module == "torch" && detail::storage_dtype(name).has_value()) ||
           (module == "torch._utils" && name == "_rebuild_tensor_v2") ||
           (module == "collections" && name == "OrderedDict");
  }

  // ('storage', <torch.XStorage>, key, location, numel) -> the storage as a
  // 1-D tensor read from data/<key>.
  detail::PickleItem persistent_load(const detail::PickleItem& id) override {
    if (tuple_size(id) != 5) fail("malformed persistent id");
    const detail::PickleItem type = tuple_item(id, 1);
    const detail::PickleItem numel = tuple_item(id, 4);
    if (string_of(tuple_item(id, 0), "a persistent id") != "storage" ||
        type.global.rfind("torch.", 0) != 0 || numel.elements || !numel.value.isInt()) {
      fail("malformed persistent id");
    }
    // Any torch global passes the prefix test: only storage types name a dtype.
    const auto dtype = detail::storage_dtype(type.global.substr(6));
    if (!dtype.has_value()) fail("malformed persistent id (not a storage type)");
    const std::string& name = string_of(tuple_item(id, 2), "a storage key");
    const std::string& location = string_of(tuple_item(id, 3), "a storage location");
    auto cached = storages_.find(name);
    if (cached == storages_.end()) {
      const int64_t count = numel.value.toInt();
      const std::string record = "data/" + name;
      if (!archive_.hasRecord(record)) fail("missing tensor data " + record);
      at::DataPtr data;
      size_t bytes = 0;
      std::tie(data, bytes) = archive_.getRecord(record);
      // The claimed element count must match the record before anything is
      // allocated for it.
      const size_t element_size = c10::elementSize(*dtype);
      if (count < 0 || bytes % element_size != 0 ||
          static_cast<uint64_t>(count) != bytes / element_size) {
        fail("tensor data " + record + " has the wrong size");
      }
      // The record's own buffer becomes the storage: no second copy.
      torch::Tensor storage = torch::empty({0}, torch::dtype(*dtype));
      storage.set_(c10::Storage(c10::Storage::use_byte_size_t(), bytes, std::move(data),
                                /*allocator=*/nullptr, /*resizable=*/false),
                   0, {count}, {1});
      charge_memory(storage_cost(storage, /*bytes_copied=*/true));
      storage = storage.to(device_.has_value() ? *device_ : torch::Device(location));
      cached = storages_.emplace(name, storage).first;
    }
    return storage_item(cached->second);
  }

 private:
  caffe2::serialize::PyTorchStreamReader& archive_;
  c10::optional<torch::Device> device_;
  std::map<std::string, torch::Tensor> storages_;
};

// Closes a file descriptor when it goes out of scope.
struct ClosedAtExit {
  int fd;
  ~ClosedAtExit() { ::close(fd); }
};

uint64_t le_at(const std::string& data, size_t pos, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= uint64_t{static_cast<unsigned char>(data[pos + i])} << (8 * i);
  }
  return value;
}

// One file of a zip archive, as its central directory gives it.
struct ZipEntry {
  std::string name;
  uint64_t method = 0;  // 0: stored as is
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_header = 0;
};

// Walks the zip central directory as the archive reader will. Refuses an
// archive any of whose records claims more bytes than the whole file holds,
// or whose records would unzip to more than kMaxUnzipped times the file: the
// reader allocates a record's claimed size before extracting it.
std::vector<ZipEntry> zip_directory(const std::string& data) {
  constexpr size_t kEndSize = 22;
  const size_t size = data.size();
  if (size < kEndSize) throw ValueError("not a zip archive");
  // The end-of-central-directory record: the last one within the last
  // 64 KiB (its comment) of the file.
  size_t end = size - kEndSize;
  const size_t lowest = size > kEndSize + 0xffff ? size - kEndSize - 0xffff : 0;
  while (le_at(data, end, 4) != 0x06054b50) {
    if (end == lowest) throw ValueError("not a zip archive");
    --end;
  }
  uint64_t entries = le_at(data, end + 10, 2);
  uint64_t directory_size = le_at(data, end + 12, 4);
  uint64_t directory = le_at(data, end + 16, 4);
  // Zip64: the locator just before points to the zip64 end record.
  if (end >= 20 && le_at(data, end - 20, 4) == 0x07064b50) {
    const uint64_t record = le_at(data, end - 20 + 8, 8);
    if (record > size || size - record < 56 || le_at(data, record, 4) != 0x06064b50) {
      throw ValueError("damaged zip archive (zip64 end record)");
    }
    entries = le_at(data, record + 32, 8);
    directory_size = le_at(data, record + 40, 8);
    directory = le_at(data, record + 48, 8);
  }
  if (directory > size || directory_size > size - directory) {
    throw ValueError("damaged zip archive (central directory)");
  }
  std::vector<ZipEntry> files;
  uint64_t unzipped = 0;
  size_t pos = directory;
  const size_t directory_end = directory + directory_size;
  for (uint64_t i = 0; i < entries; ++i) {  // each entry is checked to lie in the directory
    if (directory_end - pos < 46 || le_at(data, pos, 4) != 0x02014b50) {
      throw ValueError("damaged zip archive (central directory)");
    }
    ZipEntry file;
    file.method = le_at(data, pos + 10, 2);
    file.compressed = le_at(data, pos + 20, 4);
    file.uncompressed = le_at(data, pos + 24, 4);
    file.local_header = le_at(data, pos + 42, 4);
    const size_t name_size = le_at(data, pos + 28, 2);
    const size_t extra_size = le_at(data, pos + 30, 2);
    const size_t comment_size = le_at(data, pos + 32, 2);
    const size_t entry_size = 46 + name_size + extra_size + comment_size;
    if (directory_end - pos < entry_size) {
      throw ValueError("damaged zip archive (central directory)");
    }
    file.name = data.substr(pos + 46, name_size);
    // Values of 0xffffffff stand in the zip64 extra field, in this order.
    size_t extra = pos + 46 + name_size;
    const size_t extra_end = extra + extra_size;
    while (extra_end - extra >= 4) {
      const uint64_t tag = le_at(data, extra, 2);
      const size_t field_size = le_at(data, extra + 2, 2);
      if (extra_end - extra - 4 < field_size) break;
      if (tag == 0x0001) {
        size_t field = extra + 4;
        const size_t field_end = field + field_size;
        for (uint64_t* value : {&file.uncompressed, &file.compressed, &file.local_header}) {
          if (*value == 0xffffffff && field_end - field >= 8) {
            *value = le_at(data, field, 8);
            field += 8;
          }
        }
      }
      extra += 4 + field_size;
    }
    if (file.uncompressed > size || file.compressed > size) {
      throw ValueError("damaged zip archive (a record claims more bytes than the file holds)");
    }
    unzipped += file.uncompressed;  // no overflow: each is at most the file's size
    if (unzipped > kMaxUnzipped * size) {
      throw ValueError("its records unzip to more than " + std::to_string(kMaxUnzipped) +
                       " times the file's size");
    }
    files.push_back(std::move(file));
    pos += entry_size;
  }
  return files;
}

// The content of a record stored without compression, or nullopt for a
// compressed one (left to the archive reader).
c10::optional<std::string> stored_content(const std::string& data, const ZipEntry& file) {
  constexpr size_t kHeaderSize = 30;
  const size_t size = data.size();
  if (file.local_header > size || size - file.local_header < kHeaderSize ||
      le_at(data, file.local_header, 4) != 0x04034b50) {
    throw ValueError("damaged zip archive (local header)");
  }
  const uint64_t start = file.local_header + kHeaderSize + le_at(data, file.local_header + 26, 2) +
                         le_at(data, file.local_header + 28, 2);
  if (start > size || file.compressed > size - start) {
    throw ValueError("damaged zip archive (a record is cut short)");
  }
  if (file.method != 0) return c10::nullopt;
  return data.substr(start, file.compressed);
}

// What the archive reader requires of a weight archive, checked first so
// that its own messages do not reach the user: records in one folder, a
// version record of a format version it reads, and a data.pkl record.
void check_weights_archive(const std::string& data) {
  const std::vector<ZipEntry> files = zip_directory(data);
  if (files.empty()) throw ValueError("an empty zip archive");
  const size_t slash = files[0].name.find('/');
  if (slash == std::string::npos) {
    throw ValueError("not a PyTorch archive (its records are not inside a folder)");
  }
  const std::string folder = files[0].name.substr(0, slash + 1);
  auto find = [&](const std::string& name) -> const ZipEntry* {
    for (const ZipEntry& file : files) {
      if (file.name == folder + name) return &file;
    }
    return nullptr;
  };
  const ZipEntry* version = find(".data/version");
  if (version == nullptr) version = find("version");
  if (version == nullptr) throw ValueError("not a PyTorch archive (no version record)");
  if (find("data.pkl") == nullptr) throw ValueError("no data.pkl record");

  const c10::optional<std::string> text = stored_content(data, *version);
  if (!text.has_value()) return;
  // A decimal number, as the writers put it ("3\n").
  const size_t first = text->find_first_not_of(" \t\r\n");
  const size_t last = text->find_last_not_of(" \t\r\n");
  const std::string number =
      first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
  if (number.empty() || number.size() > 9 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    throw ValueError("unreadable format version in the version record");
  }
  const uint64_t format = std::stoull(number);
  if (format < caffe2::serialize::kMinSupportedFileFormatVersion ||
      format > caffe2::serialize::kMaxSupportedFileFormatVersion) {
    throw ValueError("format version " + number + " is not one this reader knows (" +
                     std::to_string(caffe2::serialize::kMinSupportedFileFormatVersion) + " to " +
                     std::to_string(caffe2::serialize::kMaxSupportedFileFormatVersion) + ")");
  }
}

}  // namespace

namespace detail {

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

std::string read_whole_file(const std::string& path, const std::vector<std::string>& starts,
                            const std::string& refusal) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) throw FileNotFoundError("No such file or directory: '" + path + "'");
    throw FileNotFoundError("Cannot open " + path + ": " + std::strerror(errno));
  }
  const ClosedAtExit closer{fd};
  // Whether the first `filled` bytes can begin one of `starts`.
  size_t longest_start = 0;
  for (const std::string& start : starts) longest_start = std::max(longest_start, start.size());
  auto may_start = [&](const std::string& content, size_t filled) {
    return std::any_of(starts.begin(), starts.end(), [&](const std::string& start) {
      return content.compare(0, std::min(filled, start.size()), start, 0,
                             std::min(filled, start.size())) == 0;
    });
  };

  // Read straight into the result. A regular file's size sizes the buffer
  // (it is what is on disk, not what the file claims); anything else, or a
  // file that grows meanwhile, is read until the end in doubling steps.
  std::string content;
  struct stat info;
  size_t capacity = 1 << 16;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<size_t>(info.st_size) + 1;  // + 1 sees the end in one read
  }
  size_t filled = 0;
  while (true) {
    if (filled == content.size()) content.resize(std::max(capacity, 2 * content.size()));
    const ssize_t count = ::read(fd, &content[filled], content.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw FileNotFoundError("Cannot read " + path + ": " + std::strerror(errno));
    if (count == 0) break;
    const bool checked = filled >= longest_start;
    filled += static_cast<size_t>(count);
    if (!checked && !may_start(content, filled)) throw ValueError(refusal);
  }
  content.resize(filled);
  return content;
}

}  // namespace detail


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
      mismatched.push_back("size mismatch for " + item.key() + ": copying a param with shape " +
                           (given->defined() ? shape_text(given->sizes(), ShapeBrackets::List) : "undefined") +
                           " from checkpoint, the shape in current model is " +
                           shape_text(item.value().sizes(), ShapeBrackets::List));
    } else if (!same_kind(given->scalar_type(), item.value().scalar_type())) {
      mismatched.push_back("dtype mismatch for " + item.key() + ": copying a param of dtype " +
                           c10::toString(given->scalar_type()) +
                           " from checkpoint, the dtype in current model is " +
                           c10::toString(item.value().scalar_type()));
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
      message += " " + entry + ".";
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
  const c10::IValue cpu_record = detail::to_cpu_record(record);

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

  std::string archive;
  {
    caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
      archive.append(static_cast<const char*>(data), size);
      return size;
    });
    torch::jit::writeArchiveAndTensors("data", pickle_bytes.data(), pickle_bytes.size(),
                                       pickler.tensorData(), writer);
    writer.writeEndOfFile();
  }
  write_file_atomically(path, archive);
}

c10::IValue read_record(const std::string& path, c10::optional<torch::Device> device) {
  const std::string failure = "Cannot load weights file " + path + ": ";
  // A zip archive starts with a file's local header, an empty one with the end record.
  std::string data = detail::read_whole_file(path, {"PK\x03\x04", "PK\x05\x06"},
                                             failure + "not a zip archive");

  c10::IValue record;
  try {
    check_weights_archive(data);
    const uint64_t file_size = data.size();
    caffe2::serialize::PyTorchStreamReader reader(
        std::make_shared<BufferReader>(std::move(data)));
    at::DataPtr pickle;
    size_t pickle_size = 0;
    std::tie(pickle, pickle_size) = reader.getRecord("data.pkl");
    WeightsUnpickler unpickler(static_cast<const char*>(pickle.get()), pickle_size, reader,
                               device);
    // Tensors count by their bytes, which lie outside the pickle.
    unpickler.max_expanded_size = detail::expansion_limit(file_size);
    unpickler.max_memory = detail::memory_limit(file_size);
    record = unpickler.load();
  } catch (...) {
    // Also LibTorch's own errors (c10::Error) on damaged archives.
    detail::rethrow_read_failure(failure);
  }
  std::unordered_set<const void*> checked;
  check_plain(record, path, checked);
  return record;
}

void write_state_dict(const StateDict& state, const std::string& path) {
  write_record(state_dict_to_ivalue(state), path);
}

StateDict read_state_dict(const std::string& path, c10::optional<torch::Device> device) {
  return state_dict_from_ivalue(read_record(path, device), "Weights file " + path);
}

int64_t stored_weight_count(const StateDict& state, const std::string& what) {
  // Bytes claimed by the tensors over each storage, against its size.
  std::unordered_map<const void*, std::pair<int64_t, int64_t>> storages;
  int64_t count = 0;
  for (const auto& item : state) {
    const torch::Tensor& tensor = item.value();
    if (!tensor.defined() || !tensor.has_storage()) continue;
    count += tensor.numel();
    auto& [stored, claimed] = storages[tensor.storage().unsafeGetStorageImpl()];
    stored = static_cast<int64_t>(tensor.storage().nbytes());
    claimed += tensor.numel() * static_cast<int64_t>(tensor.element_size());
    if (claimed > stored) {
      throw ValueError(what + " holds tensors that overlap: '" + item.key() +
                       "' and others claim more data than the file stores under them");
    }
  }
  return count;
}

}  // namespace velkor
