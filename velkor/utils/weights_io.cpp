#include "velkor/utils/weights_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zlib.h>

#include <caffe2/serialize/inline_container.h>
#include <fmt/format.h>
#include <torch/csrc/jit/serialization/export.h>
#include <torch/csrc/jit/serialization/pickler.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"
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

// Keys as PyTorch lists them, made safe to print (they may come from a file).
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    text += (i ? ", \"" : "\"") + printable(keys[i]) + "\"";
  }
  return text;
}

// A module's class name as PyTorch prints it: LibTorch names a module by its
// C++ type ("velkor::MarrowickImpl"), without the namespace and the Impl
// suffix of its holder ("Marrowick").
std::string class_name(const torch::nn::Module& module) {
  std::string name = module.name();
  const size_t scope = name.rfind("::", name.find('<'));
  if (scope != std::string::npos) name = name.substr(scope + 2);
  const std::string suffix = "Impl";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.resize(name.size() - suffix.size());
  }
  return name;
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
  throw ValueError("Cannot load weights file " + path + ": it holds " + value_kind(value) +
                   " (only dicts, lists, strings, numbers, None and tensors are read)");
}

uint64_t le_at(const std::string& data, size_t pos, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= uint64_t{static_cast<unsigned char>(data[pos + i])} << (8 * i);
  }
  return value;
}

// Where the zip64 extra field (tag 1) lies among the extra fields at
// data[begin, begin + size): its contents' bounds, empty when it is absent.
struct ExtraField {
  size_t begin = 0;
  size_t end = 0;
};
ExtraField zip64_extra_field(const std::string& data, size_t begin, size_t size) {
  const size_t end = begin + size;
  for (size_t at = begin; end - at >= 4;) {
    const uint64_t tag = le_at(data, at, 2);
    const size_t field_size = le_at(data, at + 2, 2);
    if (end - at - 4 < field_size) break;
    if (tag == 0x0001) return {at + 4, at + 4 + field_size};
    at += 4 + field_size;
  }
  return {};
}

// Replaces each of `values` that is all ones (0xffffffff) by the field's next
// eight bytes, in order, as zip64 stores them; returns where the field's
// unread part starts.
size_t read_zip64_values(const std::string& data, const ExtraField& field,
                         std::initializer_list<uint64_t*> values) {
  size_t at = field.begin;
  for (uint64_t* value : values) {
    if (*value == 0xffffffff && field.end - at >= 8) {
      *value = le_at(data, at, 8);
      at += 8;
    }
  }
  return at;
}

// General-purpose flags of a zip record: encrypted (traditional or strong),
// a central directory whose local values are masked, and sizes and CRC given
// in a descriptor after the data instead of in the local header.
constexpr uint64_t kEncrypted = 1 << 0;
constexpr uint64_t kDataDescriptor = 1 << 3;
constexpr uint64_t kStrongEncryption = 1 << 6;
constexpr uint64_t kMaskedHeaders = 1 << 13;

constexpr uint64_t kStored = 0;
constexpr uint64_t kDeflated = 8;

const char kMultiDisk[] =
    "it is one part of an archive split over several disks (only whole archives are read)";

// One record of a zip archive, as its central directory gives it.
struct ZipEntry {
  std::string name;
  uint64_t flags = 0;
  uint64_t method = kStored;
  uint64_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t local_header = 0;
  uint64_t data_start = 0;  // after the local header, once it is checked
};

// The bytes of a record: a range of memory that `owner` keeps alive (the
// archive's own data for a stored record, a buffer of its own for a
// deflated one).
struct RecordBytes {
  std::shared_ptr<std::string> owner;
  char* data = nullptr;
  size_t size = 0;
};

// A zip archive held in memory. Its whole directory is checked before any
// record is read: one single-disk archive, every record stored or deflated
// and unencrypted, lying whole in the file before the directory, apart from
// the others, its local header agreeing with the directory, and names that
// differ in more than case. Its records may unzip to at most kMaxUnzipped
// times the file's size in all, and each is inflated at most once, into its
// declared size, its CRC-32 checked. Names match exactly. Every refusal is a
// ValueError with a one line reason.
class ZipArchive {
 public:
  explicit ZipArchive(std::shared_ptr<std::string> data);
  // The record named exactly `name`, or nullptr.
  const ZipEntry* find(const std::string& name) const;
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // A record's bytes; a stored record's are a range of the archive's data.
  RecordBytes read(const ZipEntry& entry);

 private:
  void read_directory();
  void check_local_headers();
  std::shared_ptr<std::string> inflate_record(const ZipEntry& entry) const;

  std::shared_ptr<std::string> data_;
  uint64_t directory_start_ = 0;
  std::vector<ZipEntry> entries_;
  // Entries by their names in ASCII lower case, which are unique.
  std::unordered_map<std::string, size_t> by_folded_name_;
  // The inflated bytes of deflated records read so far, by entry.
  std::vector<std::shared_ptr<std::string>> inflated_;
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

ZipArchive::ZipArchive(std::shared_ptr<std::string> data) : data_(std::move(data)) {
  read_directory();
  check_local_headers();
  inflated_.resize(entries_.size());
}

// Refuses an archive any of whose records claims more bytes than the whole
// file holds, or whose records would unzip to more than kMaxUnzipped times
// the file.
void ZipArchive::read_directory() {
  const std::string& data = *data_;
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
  uint64_t disk = le_at(data, end + 4, 2);
  uint64_t directory_disk = le_at(data, end + 6, 2);
  uint64_t disk_entries = le_at(data, end + 8, 2);
  uint64_t entries = le_at(data, end + 10, 2);
  uint64_t directory_size = le_at(data, end + 12, 4);
  uint64_t directory = le_at(data, end + 16, 4);
  // Zip64: the locator just before points to the zip64 end record.
  if (end >= 20 && le_at(data, end - 20, 4) == 0x07064b50) {
    const size_t locator = end - 20;
    if (le_at(data, locator + 4, 4) != 0 || le_at(data, locator + 16, 4) > 1) throw ValueError(kMultiDisk);
    const uint64_t record = le_at(data, locator + 8, 8);
    if (record > size || size - record < 56 || le_at(data, record, 4) != 0x06064b50) {
      throw ValueError("damaged zip archive (zip64 end record)");
    }
    disk = le_at(data, record + 16, 4);
    directory_disk = le_at(data, record + 20, 4);
    disk_entries = le_at(data, record + 24, 8);
    entries = le_at(data, record + 32, 8);
    directory_size = le_at(data, record + 40, 8);
    directory = le_at(data, record + 48, 8);
  }
  if (disk != 0 || directory_disk != 0 || disk_entries != entries) throw ValueError(kMultiDisk);
  constexpr size_t kEntrySize = 46;  // without its name, extra field and comment
  if (directory > size || directory_size > size - directory || entries > directory_size / kEntrySize) {
    throw ValueError("damaged zip archive (central directory)");
  }

  directory_start_ = directory;
  entries_.reserve(entries);
  uint64_t unzipped = 0;
  size_t pos = directory;
  const size_t directory_end = directory + directory_size;
  for (uint64_t i = 0; i < entries; ++i) {  // each entry is checked to lie in the directory
    if (directory_end - pos < kEntrySize || le_at(data, pos, 4) != 0x02014b50) {
      throw ValueError("damaged zip archive (central directory)");
    }
    ZipEntry file;
    file.flags = le_at(data, pos + 8, 2);
    file.method = le_at(data, pos + 10, 2);
    file.crc = le_at(data, pos + 16, 4);
    file.compressed = le_at(data, pos + 20, 4);
    file.uncompressed = le_at(data, pos + 24, 4);
    uint64_t start_disk = le_at(data, pos + 34, 2);
    file.local_header = le_at(data, pos + 42, 4);
    const size_t name_size = le_at(data, pos + 28, 2);
    const size_t extra_size = le_at(data, pos + 30, 2);
    const size_t comment_size = le_at(data, pos + 32, 2);
    const size_t entry_size = kEntrySize + name_size + extra_size + comment_size;
    if (directory_end - pos < entry_size) {
      throw ValueError("damaged zip archive (central directory)");
    }
    file.name = data.substr(pos + kEntrySize, name_size);
    // Values of all ones stand in the zip64 extra field, in this order.
    const ExtraField zip64 = zip64_extra_field(data, pos + kEntrySize + name_size, extra_size);
    const size_t disk_field =
        read_zip64_values(data, zip64, {&file.uncompressed, &file.compressed, &file.local_header});
    if (start_disk == 0xffff && zip64.end - disk_field >= 4) start_disk = le_at(data, disk_field, 4);

    const std::string name = quoted_name(file.name);
    if (file.flags & (kEncrypted | kStrongEncryption | kMaskedHeaders)) {
      throw ValueError("its record " + name + " is encrypted, which this reader does not take");
    }
    if (file.method != kStored && file.method != kDeflated) {
      throw ValueError("its record " + name + " uses compression method " + std::to_string(file.method) +
                       ", which this reader does not take (only stored and deflate)");
    }
    if (start_disk != 0) throw ValueError(kMultiDisk);
    if (file.uncompressed > size || file.compressed > size) {
      throw ValueError("damaged zip archive (a record claims more bytes than the file holds)");
    }
    if (file.method == kStored && file.compressed != file.uncompressed) {
      throw ValueError("damaged zip archive (record " + name + " is stored, but gives two sizes)");
    }
    unzipped += file.uncompressed;  // no overflow: each is at most the file's size
    if (unzipped > kMaxUnzipped * size) {
      throw ValueError("its records unzip to more than " + std::to_string(kMaxUnzipped) +
                       " times the file's size");
    }
    const auto [other, added] = by_folded_name_.emplace(ascii_lower(file.name), entries_.size());
    if (!added) {
      const std::string& first = entries_[other->second].name;
      throw ValueError(first == file.name
                           ? "it holds two records named " + name
                           : "it holds records whose names differ only in case: " + quoted_name(first) +
                                 " and " + name);
    }
    entries_.push_back(std::move(file));
    pos += entry_size;
  }
  if (pos != directory_end) throw ValueError("damaged zip archive (central directory)");
}

// The length of the data descriptor at `pos` (optional signature, CRC-32 and
// the two sizes, of 4 or 8 bytes each) when it agrees with `entry`, else 0.
size_t descriptor_size(const std::string& data, uint64_t pos, const ZipEntry& entry) {
  for (const size_t signature : {4, 0}) {
    for (const size_t width : {4, 8}) {
      const size_t size = signature + 4 + 2 * width;
      if (pos > data.size() || data.size() - pos < size) continue;
      if (signature > 0 && le_at(data, pos, 4) != 0x08074b50) continue;
      const size_t fields = pos + signature;
      if (le_at(data, fields, 4) == entry.crc && le_at(data, fields + 4, width) == entry.compressed &&
          le_at(data, fields + 4 + width, width) == entry.uncompressed) {
        return size;
      }
    }
  }
  return 0;
}

// Each record's local header (and data descriptor, when its sizes and CRC
// follow its data) must agree with the directory, and the record lie whole
// before the directory, apart from the others.
void ZipArchive::check_local_headers() {
  const std::string& data = *data_;
  std::vector<ZipEntry*> by_place;
  for (ZipEntry& entry : entries_) by_place.push_back(&entry);
  std::sort(by_place.begin(), by_place.end(),
            [](const ZipEntry* a, const ZipEntry* b) { return a->local_header < b->local_header; });
  uint64_t free_from = 0;  // where the previous record ends
  constexpr size_t kHeaderSize = 30;
  for (ZipEntry* entry : by_place) {
    const std::string name = quoted_name(entry->name);
    const uint64_t header = entry->local_header;
    if (header < free_from) throw ValueError("damaged zip archive (records overlap)");
    if (header > data.size() || data.size() - header < kHeaderSize || le_at(data, header, 4) != 0x04034b50) {
      throw ValueError("damaged zip archive (the local header of record " + name + ")");
    }
    const uint64_t flags = le_at(data, header + 6, 2);
    const uint64_t method = le_at(data, header + 8, 2);
    const uint64_t crc = le_at(data, header + 14, 4);
    uint64_t compressed = le_at(data, header + 18, 4);
    uint64_t uncompressed = le_at(data, header + 22, 4);
    const size_t name_size = le_at(data, header + 26, 2);
    const size_t extra_size = le_at(data, header + 28, 2);
    const uint64_t start = header + kHeaderSize + name_size + extra_size;
    if (start > data.size() || entry->compressed > data.size() - start) {
      throw ValueError("damaged zip archive (record " + name + " is cut short)");
    }
    bool agrees = data.compare(header + kHeaderSize, name_size, entry->name) == 0 && method == entry->method &&
                  (flags & (kEncrypted | kStrongEncryption | kMaskedHeaders | kDataDescriptor)) ==
                      (entry->flags & (kEncrypted | kStrongEncryption | kMaskedHeaders | kDataDescriptor));
    if (agrees && !(flags & kDataDescriptor)) {
      // Sizes of all ones stand in the local zip64 extra field.
      read_zip64_values(data, zip64_extra_field(data, header + kHeaderSize + name_size, extra_size),
                        {&uncompressed, &compressed});
      agrees = crc == entry->crc && compressed == entry->compressed && uncompressed == entry->uncompressed;
    }
    uint64_t end = start + entry->compressed;
    if (agrees && (flags & kDataDescriptor)) {
      const size_t descriptor = descriptor_size(data, end, *entry);
      agrees = descriptor > 0;
      end += descriptor;
    }
    if (!agrees) {
      throw ValueError("damaged zip archive (the local header of record " + name +
                       " does not agree with the directory)");
    }
    entry->data_start = start;
    free_from = end;
  }
  if (free_from > directory_start_) throw ValueError("damaged zip archive (a record runs into the directory)");
}

const ZipEntry* ZipArchive::find(const std::string& name) const {
  const auto found = by_folded_name_.find(ascii_lower(name));
  if (found == by_folded_name_.end() || entries_[found->second].name != name) return nullptr;
  return &entries_[found->second];
}

RecordBytes ZipArchive::read(const ZipEntry& entry) {
  if (entry.method == kStored) return {data_, &(*data_)[entry.data_start], entry.uncompressed};
  std::shared_ptr<std::string>& inflated = inflated_[&entry - entries_.data()];
  if (inflated == nullptr) inflated = inflate_record(entry);
  return {inflated, &(*inflated)[0], inflated->size()};
}

// Inflates a deflated record into its declared size; the stream must end
// there, with its last byte of data, and the bytes must match the CRC-32.
std::shared_ptr<std::string> ZipArchive::inflate_record(const ZipEntry& entry) const {
  const std::string name = quoted_name(entry.name);
  // One byte more than declared catches a stream that goes on.
  auto inflated = std::make_shared<std::string>(entry.uncompressed + 1, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  const auto in = reinterpret_cast<const Bytef*>(data_->data() + entry.data_start);
  const auto out = reinterpret_cast<Bytef*>(&(*inflated)[0]);
  stream.next_in = const_cast<Bytef*>(in);
  stream.next_out = out;
  int status = Z_OK;
  while (status == Z_OK) {  // in steps that the stream's 32-bit counts can hold
    const uint64_t in_left = entry.compressed - (stream.next_in - in);
    const uint64_t out_left = inflated->size() - (stream.next_out - out);
    stream.avail_in = static_cast<uInt>(std::min<uint64_t>(in_left, std::numeric_limits<uInt>::max()));
    stream.avail_out = static_cast<uInt>(std::min<uint64_t>(out_left, std::numeric_limits<uInt>::max()));
    status = inflate(&stream, Z_NO_FLUSH);
  }
  const uint64_t read = stream.next_in - in;
  const uint64_t written = stream.next_out - out;
  inflateEnd(&stream);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (written > entry.uncompressed) {
    throw ValueError("its record " + name + " is corrupt (its compressed data holds more than the size it declares)");
  }
  if (status != Z_STREAM_END) {
    throw ValueError("its record " + name + " is corrupt (its compressed data is damaged or ends early)");
  }
  if (written < entry.uncompressed) {
    throw ValueError("its record " + name + " is corrupt (its compressed data holds less than the size it declares)");
  }
  if (read != entry.compressed) {
    throw ValueError("its record " + name + " is corrupt (bytes follow the end of its compressed data)");
  }
  if (crc32_z(0, out, written) != entry.crc) {
    throw ValueError("its record " + name + " is corrupt (its CRC-32 does not match its data)");
  }
  inflated->resize(entry.uncompressed);
  return inflated;
}

// The folder that holds a weight archive's records, as LibTorch and
// PyTorch find it (that of the first record), once the archive is known to
// hold its records in that one folder (a second set under another folder
// would be read or not by the order of the records), a version record of a
// format version they read and a data.pkl record.
std::string weights_folder(ZipArchive& archive) {
  if (archive.entries().empty()) throw ValueError("an empty zip archive");
  const std::string& first = archive.entries()[0].name;
  const size_t slash = first.find('/');
  if (slash == std::string::npos) {
    throw ValueError("not a PyTorch archive (its records are not inside a folder)");
  }
  const std::string folder = first.substr(0, slash + 1);
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.name.compare(0, folder.size(), folder) != 0) {
      throw ValueError("not a PyTorch archive (its records lie in more than one top folder: " + quoted_name(first) +
                       " and " + quoted_name(entry.name) + ")");
    }
  }
  const ZipEntry* version = archive.find(folder + ".data/version");
  if (version == nullptr) version = archive.find(folder + "version");
  if (version == nullptr) throw ValueError("not a PyTorch archive (no version record)");
  if (archive.find(folder + "data.pkl") == nullptr) throw ValueError("no data.pkl record");

  // A decimal number, as the writers put it ("3\n").
  const RecordBytes bytes = archive.read(*version);
  const std::string_view text(bytes.data, bytes.size);
  const size_t first_digit = text.find_first_not_of(" \t\r\n");
  const size_t last_digit = text.find_last_not_of(" \t\r\n");
  const std::string number = first_digit == std::string::npos
                                 ? std::string()
                                 : std::string(text.substr(first_digit, last_digit - first_digit + 1));
  if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos) {
    throw ValueError("unreadable format version in the version record");
  }
  const uint64_t format = std::stoull(number);
  if (format < caffe2::serialize::kMinSupportedFileFormatVersion ||
      format > caffe2::serialize::kMaxSupportedFileFormatVersion) {
    throw ValueError("format version " + number + " is not one this reader knows (" +
                     std::to_string(caffe2::serialize::kMinSupportedFileFormatVersion) + " to " +
                     std::to_string(caffe2::serialize::kMaxSupportedFileFormatVersion) + ")");
  }
  return folder;
}

// A 1-D tensor of `count` elements of `dtype` over a record's bytes: the
// bytes themselves when they are aligned as LibTorch aligns its own
// allocations, else a copy.
torch::Tensor storage_over(const RecordBytes& bytes, torch::ScalarType dtype, int64_t count, bool& copied) {
  copied = reinterpret_cast<uintptr_t>(bytes.data) % 64 != 0;
  if (copied) {
    torch::Tensor storage = torch::empty({count}, torch::dtype(dtype));
    if (bytes.size > 0) std::memcpy(storage.data_ptr(), bytes.data, bytes.size);
    return storage;
  }
  // The storage holds a reference to the record's owner.
  auto* owner = new std::shared_ptr<std::string>(bytes.owner);
  c10::DataPtr data(bytes.data, owner, [](void* context) { delete static_cast<std::shared_ptr<std::string>*>(context); },
                    torch::Device(torch::kCPU));
  torch::Tensor storage = torch::empty({0}, torch::dtype(dtype));
  storage.set_(c10::Storage(c10::Storage::use_byte_size_t(), bytes.size, std::move(data),
                            /*allocator=*/nullptr, /*resizable=*/false),
               0, {count}, {1});
  return storage;
}

// The pickle of a PyTorch weight file (data.pkl), written by LibTorch or by
// Python's torch.save: storages come as persistent ids naming records of the
// archive. LibTorch's own unpickler turns Python's OrderedDict state
// dictionaries into None, hence this one.
class WeightsUnpickler : public detail::Unpickler {
 public:
  WeightsUnpickler(const RecordBytes& pickle, ZipArchive& archive, const std::string& folder,
                   c10::optional<torch::Device> device)
      : Unpickler(pickle.data, pickle.size), archive_(archive), folder_(folder), device_(device) {}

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
      const std::string record_name = "data/" + name;
      const ZipEntry* record = archive_.find(folder_ + record_name);
      if (record == nullptr) fail("missing tensor data " + printable(record_name));
      // The claimed element count must match the record before anything is
      // inflated or allocated for it.
      const size_t element_size = c10::elementSize(*dtype);
      if (count < 0 || record->uncompressed % element_size != 0 ||
          static_cast<uint64_t>(count) != record->uncompressed / element_size) {
        fail("tensor data " + printable(record_name) + " has the wrong size");
      }
      const torch::Device target = device_.has_value() ? *device_ : saved_device(location);
      bool copied = false;
      torch::Tensor storage = storage_over(archive_.read(*record), *dtype, count, copied);
      charge_memory(storage_cost(storage, copied || record->method != kStored));
      cached = storages_.emplace(name, storage.to(target)).first;
    }
    return storage_item(cached->second);
  }

 private:
  // The device a storage was saved on, which must be one this machine has.
  torch::Device saved_device(const std::string& location) const {
    c10::optional<torch::Device> device;
    try {
      device = torch::Device(location);
    } catch (const c10::Error&) {
      fail("unknown storage location " + quoted_name(location));
    }
    if (device->is_cuda() && !torch::cuda::is_available()) {
      fail("its tensors were saved on " + quoted_name(location) + " and CUDA is not available here");
    }
    if (!device->is_cpu() && !device->is_cuda()) {
      fail("its tensors were saved on " + quoted_name(location) + ", a device this reader does not take");
    }
    return *device;
  }

  ZipArchive& archive_;
  std::string folder_;
  c10::optional<torch::Device> device_;
  std::map<std::string, torch::Tensor> storages_;
};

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
        throw ValueError("cannot save a dict key that is " + value_kind(key) + " (only strings and integers)");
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
  throw ValueError("cannot save " + value_kind(value) +
                   " (only dicts, lists, strings, numbers, booleans, None and tensors)");
}

std::string read_whole_file(const std::string& path, const std::vector<std::string>& starts,
                            const std::string& refusal) {
  // Opened once, without waiting on a FIFO, regular files only; read from
  // what was opened.
  InputFile file(path);
  // The first bytes decide before the rest is read.
  size_t longest_start = 0;
  for (const std::string& start : starts) longest_start = std::max(longest_start, start.size());
  std::string head(static_cast<size_t>(std::min<uint64_t>(longest_start, file.size())), '\0');
  if (file.read_at(0, &head[0], head.size())) {
    const bool may_start = std::any_of(starts.begin(), starts.end(), [&](const std::string& start) {
      const size_t n = std::min(head.size(), start.size());
      return head.compare(0, n, start, 0, n) == 0;
    });
    if (!may_start) throw ValueError(refusal);
  }
  return std::move(file).read_all();
}

}  // namespace detail


std::string value_kind(const c10::IValue& value) {
  if (value.isNone()) return "None";
  if (value.isBool()) return "a boolean";
  if (value.isInt()) return "an integer";
  if (value.isDouble()) return "a float";
  if (value.isComplexDouble()) return "a complex number";
  if (value.isString()) return "a string";
  if (value.isTensor()) {
    const torch::Tensor& tensor = value.toTensor();
    return tensor.defined() ? "a tensor of " + element_kind(tensor.scalar_type()) : "an undefined tensor";
  }
  if (value.isTuple()) return "a tuple";
  if (value.isList()) return "a list";
  if (value.isGenericDict()) return "a dict";
  return "a value of another kind";
}

std::string element_kind(torch::ScalarType dtype) {
  switch (dtype) {
    case torch::kFloat: return "32-bit floats";
    case torch::kDouble: return "64-bit floats";
    case torch::kHalf: return "16-bit floats";
    case torch::kBFloat16: return "bfloat16 floats";
    case torch::kLong: return "64-bit integers";
    case torch::kInt: return "32-bit integers";
    case torch::kShort: return "16-bit integers";
    case torch::kChar: return "8-bit integers";
    case torch::kByte: return "unsigned 8-bit integers";
    case torch::kBool: return "booleans";
    case torch::kComplexHalf: return "complex numbers of 16-bit floats";
    case torch::kComplexFloat: return "complex numbers of 32-bit floats";
    case torch::kComplexDouble: return "complex numbers of 64-bit floats";
    default: return "elements of another kind";
  }
}

std::optional<double> first_value_beyond(const torch::Tensor& tensor, torch::ScalarType dtype) {
  if (!tensor.defined() || tensor.numel() == 0 || tensor.scalar_type() == dtype) return std::nullopt;
  torch::Tensor lost;
  if (tensor.is_floating_point() && c10::isFloatingType(dtype)) {
    // Rounding is no loss; a finite value that becomes an infinity is.
    lost = torch::isfinite(tensor).logical_and_(torch::isfinite(tensor.to(dtype)).logical_not_());
  } else if (c10::isIntegralType(tensor.scalar_type(), /*includeBool=*/false) &&
             c10::isIntegralType(dtype, /*includeBool=*/false)) {
    lost = tensor.to(dtype).to(tensor.scalar_type()).ne(tensor);
  } else {
    return std::nullopt;  // other kinds are refused as such
  }
  if (!lost.any().item<bool>()) return std::nullopt;
  return tensor.masked_select(lost).flatten()[0].item<double>();
}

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
      mismatched.push_back("size mismatch for " + printable(item.key()) + ": copying a param with shape " +
                           (given->defined() ? shape_text(given->sizes(), ShapeBrackets::List) : "undefined") +
                           " from checkpoint, the shape in current model is " +
                           shape_text(item.value().sizes(), ShapeBrackets::List));
    } else if (!same_kind(given->scalar_type(), item.value().scalar_type())) {
      mismatched.push_back("kind mismatch for " + printable(item.key()) + ": copying a param of " +
                           element_kind(given->scalar_type()) + " from checkpoint, the param in current model holds " +
                           element_kind(item.value().scalar_type()));
    } else if (const std::optional<double> value = first_value_beyond(*given, item.value().scalar_type())) {
      mismatched.push_back("value out of range for " + printable(item.key()) + ": the checkpoint holds " +
                           fmt::format("{}", *value) + ", which the current model's " +
                           element_kind(item.value().scalar_type()) + " cannot hold");
    }
  }
  for (const auto& item : state) {
    if (!own.contains(item.key())) {
      unexpected.push_back(item.key());
    }
  }
  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    std::string message = "Error(s) in loading state_dict for " + class_name(module) + ":";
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
    throw ValueError(what + " is not a dict of tensors (found " + value_kind(value) + ")");
  }
  StateDict state;
  for (const auto& entry : value.toGenericDict()) {
    if (!entry.key().isString()) {
      throw ValueError(what + " has a key that is " + value_kind(entry.key()) + " (expected strings)");
    }
    const std::string& key = entry.key().toStringRef();
    if (!entry.value().isTensor()) {
      throw ValueError(what + " entry " + quoted_name(key) + " is not a tensor (found " +
                       value_kind(entry.value()) + ")");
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
  const auto data = std::make_shared<std::string>(detail::read_whole_file(
      path, {"PK\x03\x04", "PK\x05\x06"}, failure + "not a zip archive"));

  c10::IValue record;
  try {
    ZipArchive archive(data);
    const std::string folder = weights_folder(archive);
    const RecordBytes pickle = archive.read(*archive.find(folder + "data.pkl"));
    WeightsUnpickler unpickler(pickle, archive, folder, device);
    // Tensors count by their bytes, which lie outside the pickle.
    unpickler.max_expanded_size = detail::expansion_limit(data->size());
    unpickler.max_memory = detail::memory_limit(data->size());
    record = unpickler.load();
  } catch (...) {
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
      throw ValueError(what + " holds tensors that overlap: " + quoted_name(item.key()) +
                       " and others claim more data than the file stores under them");
    }
  }
  return count;
}

}  // namespace velkor
