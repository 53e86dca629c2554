#pragma once

// What the programs and the v7.3 reader's own process (velkor_hdf5_reader,
// hdf5_reader.cpp) say to each other, and the rules on chunked storage both
// sides apply. HDF5 parses a file's headers, B-trees and heaps before anyone
// can check them, and a hostile file can crash it, hang it or make it
// allocate without end; so it runs in a process of its own, confined, and
// the programs check everything it says.
//
// The programs start the reader with one end of a socket pair as kChannelFd;
// it readies HDF5 and waits for its file: an Assign request that carries the
// descriptor the programs opened (as SCM_RIGHTS, which puts it at kSceneFd)
// and the limits to take. It confines itself and answers Started, then
// lists the variables (a Variable message each, then Listed) or refuses the
// file (Refused). Then, for each Read request, it answers the variable's
// Layout, then its Compact bytes or its Chunks (as many messages as it
// takes), then Done; or Refused. Values do not pass through the channel: the
// programs read the stored bytes from their own descriptor of the file, at
// the addresses the layout gives, and check, inflate and convert them.
//
// Every message is a 32-bit length, then a kind byte and its fields; numbers
// are little-endian. MessageReader checks every length against what is left
// and throws ProtocolError at the first thing out of place.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "velkor/datasets/mat_sizes.h"

namespace velkor {
namespace hdf5_protocol {

// Descriptors of the reader (0, 1 and 2 lead to /dev/null).
constexpr int kChannelFd = 3;
constexpr int kSceneFd = 4;

// The reader's exit status when it ran out of memory (its address-space
// limit), told apart from the other ends of a damaged file.
constexpr int kExitOutOfMemory = 4;

// Largest message either side takes, kind byte included: a name is at most
// 64 KiB, a compact dataset's data at most 64 KiB.
constexpr uint32_t kMaxMessageBytes = 1 << 20;

// Largest rank of an array (an empty array's stored dimensions included).
constexpr uint32_t kMaxRank = 1024;

// Chunk records per Chunks message.
constexpr uint32_t kChunksPerMessage = 4096;

enum class Answer : uint8_t {
  Started = 1,  // u8: 1 when the system filter is in place
  Variable,     // text name, u32 matio class, u8 logical, u8 complex, u32 rank, u64 dims (MATLAB's order)
  Listed,
  Refused,  // u8 RefusalKind, text name, text problem
  Layout,   // see Layout
  Compact,  // text: the stored bytes
  Chunks,   // u32 n, then n of: u32 filter mask, u64 address, u64 stored bytes (grid order)
  Done,
};

enum class Request : uint8_t {
  Assign = 1,  // u64 CPU seconds, u64 address space bytes, u8 1: load the system-call filter; the file's descriptor
  Read,        // u32: index of a listed variable
  Probe,       // u32 0: opens a file, else sends SIGKILL to that process; the reader does not survive either
};

// How the programs word a refusal.
enum class RefusalKind : uint8_t {
  NotMatFile = 1,  // "'<path>' is not a readable MATLAB .mat file"
  File,            // "Cannot read '<path>': <problem>"
  Variable,        // "Cannot read '<path>': variable '<name>' <problem>"
  Unreadable,      // "Cannot read variable '<name>' of '<path>'"
};

enum class Storage : uint8_t { Contiguous = 0, Compact = 1, Chunked = 2 };

// HDF5's numbers of the filters this reader takes.
constexpr uint32_t kFilterDeflate = 1, kFilterShuffle = 2, kFilterFletcher32 = 3;

// HDF5's chunk options this reader takes: the chunks that overhang the
// dataset's edges are stored unfiltered (H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS).
constexpr uint32_t kChunkUnfilteredEdges = 0x2;

struct Filter {
  uint32_t id = 0;
  uint32_t element_size = 0;  // shuffle: the size of the elements it shuffles
};

// How a numeric dataset stores its values. Dimensions are HDF5's (MATLAB's
// reversed); addresses count from the start of the file.
struct Layout {
  std::vector<uint64_t> dims;
  // The number type of the values: an integer or an IEEE float of
  // `number_size` bytes.
  bool is_float = false;
  uint8_t number_size = 0;
  bool is_signed = false;
  bool big_endian = false;
  // Bytes per stored element, and where its value (a complex element's real
  // part) starts in it.
  uint32_t element_size = 0;
  uint32_t value_offset = 0;
  Storage storage = Storage::Contiguous;
  uint64_t address = 0;       // contiguous
  uint64_t stored_bytes = 0;  // contiguous and compact
  std::vector<uint64_t> chunk;  // chunked: the chunk's dimensions
  std::vector<Filter> filters;  // chunked: in the order they were applied on writing
  uint32_t chunk_options = 0;   // chunked: kChunkUnfilteredEdges or none
};

struct ChunkRecord {
  uint32_t filter_mask = 0;  // bit i: filter i was skipped for this chunk
  uint64_t address = 0;
  uint64_t stored_bytes = 0;
};

class ProtocolError : public std::runtime_error {
 public:
  ProtocolError() : std::runtime_error("malformed message") {}
};

class MessageWriter {
 public:
  explicit MessageWriter(uint8_t kind) { bytes_.push_back(static_cast<char>(kind)); }
  MessageWriter& u8(uint8_t value) { return raw(&value, 1); }
  MessageWriter& u32(uint32_t value) { return raw(&value, 4); }
  MessageWriter& u64(uint64_t value) { return raw(&value, 8); }
  MessageWriter& text(const std::string& value) {
    u32(static_cast<uint32_t>(value.size()));
    bytes_ += value;
    return *this;
  }
  // The message with its length in front.
  std::string framed() const {
    std::string out(4, '\0');
    const uint32_t size = static_cast<uint32_t>(bytes_.size());
    std::memcpy(out.data(), &size, 4);
    return out + bytes_;
  }

 private:
  MessageWriter& raw(const void* value, size_t n) {
    bytes_.append(static_cast<const char*>(value), n);
    return *this;
  }
  std::string bytes_;
};

class MessageReader {
 public:
  explicit MessageReader(const std::string& message) : next_(message.data()), left_(message.size()) {}
  // Reads in place: the message must outlive the reader.
  explicit MessageReader(std::string&&) = delete;
  uint8_t u8() { return number<uint8_t>(); }
  uint32_t u32() { return number<uint32_t>(); }
  uint64_t u64() { return number<uint64_t>(); }
  bool flag() {
    const uint8_t value = u8();
    if (value > 1) throw ProtocolError();
    return value == 1;
  }
  std::string text() {
    const uint32_t size = u32();
    if (size > left_) throw ProtocolError();
    std::string value(next_, size);
    next_ += size;
    left_ -= size;
    return value;
  }
  // Every field was read.
  void end() const {
    if (left_ != 0) throw ProtocolError();
  }

 private:
  template <typename T>
  T number() {
    if (left_ < sizeof(T)) throw ProtocolError();
    T value;
    std::memcpy(&value, next_, sizeof(T));
    next_ += sizeof(T);
    left_ -= sizeof(T);
    return value;
  }
  const char* next_;
  size_t left_;
};

inline void write_layout(MessageWriter& out, const Layout& layout) {
  out.u32(static_cast<uint32_t>(layout.dims.size()));
  for (uint64_t d : layout.dims) out.u64(d);
  out.u8(layout.is_float).u8(layout.number_size).u8(layout.is_signed).u8(layout.big_endian);
  out.u32(layout.element_size).u32(layout.value_offset).u8(static_cast<uint8_t>(layout.storage));
  if (layout.storage == Storage::Contiguous) out.u64(layout.address);
  if (layout.storage != Storage::Chunked) out.u64(layout.stored_bytes);
  if (layout.storage == Storage::Chunked) {
    for (uint64_t c : layout.chunk) out.u64(c);
    out.u32(static_cast<uint32_t>(layout.filters.size()));
    for (const Filter& filter : layout.filters) out.u32(filter.id).u32(filter.element_size);
    out.u32(layout.chunk_options);
  }
}

// The layout's fields as sent; whether they make sense is the reader's to check.
inline Layout read_layout(MessageReader& in) {
  Layout layout;
  const uint32_t rank = in.u32();
  if (rank == 0 || rank > kMaxRank) throw ProtocolError();
  for (uint32_t i = 0; i < rank; ++i) layout.dims.push_back(in.u64());
  layout.is_float = in.flag();
  layout.number_size = in.u8();
  layout.is_signed = in.flag();
  layout.big_endian = in.flag();
  layout.element_size = in.u32();
  layout.value_offset = in.u32();
  const uint8_t storage = in.u8();
  if (storage > static_cast<uint8_t>(Storage::Chunked)) throw ProtocolError();
  layout.storage = static_cast<Storage>(storage);
  if (layout.storage == Storage::Contiguous) layout.address = in.u64();
  if (layout.storage != Storage::Chunked) layout.stored_bytes = in.u64();
  if (layout.storage == Storage::Chunked) {
    for (uint32_t i = 0; i < rank; ++i) layout.chunk.push_back(in.u64());
    const uint32_t filters = in.u32();
    if (filters > 32) throw ProtocolError();  // HDF5 keeps at most 32
    for (uint32_t i = 0; i < filters; ++i) {
      Filter filter;
      filter.id = in.u32();
      filter.element_size = in.u32();
      layout.filters.push_back(filter);
    }
    layout.chunk_options = in.u32();
  }
  in.end();
  return layout;
}

// ---------------------------------------------------------------------------
// Chunked storage. A chunk may not cost far more than the data it holds, and
// the chunks may not be far more than the data needs: each costs a lookup in
// the file's index and a read, and together they are inflated in full.

// The grid of chunks over a dataset.
struct ChunkGrid {
  uint64_t chunks = 0;    // chunks that hold elements of the dataset
  uint64_t covered = 0;   // elements those chunks hold, the dataset's and the padding at its edges
  uint64_t elements = 0;  // the dataset's
};

// False when a dimension is 0 or a count overflows.
inline bool chunk_grid(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& chunk, ChunkGrid& grid) {
  if (dims.empty() || chunk.size() != dims.size()) return false;
  grid = {1, 1, 1};
  for (size_t i = 0; i < dims.size(); ++i) {
    if (chunk[i] == 0) return false;
    const uint64_t across = dims[i] / chunk[i] + (dims[i] % chunk[i] != 0 ? 1 : 0);
    uint64_t extent = 0;
    if (!detail::multiply(across, chunk[i], extent) || !detail::multiply(grid.chunks, across, grid.chunks) ||
        !detail::multiply(grid.covered, extent, grid.covered) ||
        !detail::multiply(grid.elements, dims[i], grid.elements)) {
      return false;
    }
  }
  return true;
}

// Whether the chunk whose first element is at `origin` (inside the dataset)
// overhangs the dataset's edge in some dimension, by its current dimensions: as HDF5
// decides which chunks to leave unfiltered (kChunkUnfilteredEdges).
inline bool partial_edge_chunk(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& chunk,
                               const std::vector<uint64_t>& origin) {
  for (size_t i = 0; i < dims.size(); ++i) {
    if (chunk[i] > dims[i] - origin[i]) return true;
  }
  return false;
}

// Why chunks of `chunk` over a dataset of `dims` with elements of
// `element_size` bytes are not read, as a phrase after the variable's name;
// empty when they are. Real writers' chunks hold thousands of elements
// (MATLAB's up to 4096, h5py's 8 KiB to 1 MiB unless told otherwise) and at
// most double a dimension at the dataset's edges; these bounds leave them a
// wide margin.
inline std::string chunk_grid_problem(const std::vector<uint64_t>& dims, const std::vector<uint64_t>& chunk,
                                      uint64_t element_size) {
  ChunkGrid grid;
  uint64_t covered_bytes = 0, data_bytes = 0;
  if (!chunk_grid(dims, chunk, grid) || !detail::multiply(grid.covered, element_size, covered_bytes) ||
      !detail::multiply(grid.elements, element_size, data_bytes)) {
    return "has a malformed chunk layout";
  }
  if (grid.elements == 0) return "";
  // At most one chunk per 4 elements (any 4096 chunks where there are fewer).
  if (grid.chunks > 4096 && grid.chunks > grid.elements / 4) {
    return "is stored in " + std::to_string(grid.chunks) + " chunks, too many for its " +
           std::to_string(grid.elements) + " elements";
  }
  // The chunks together at most 8 times the data, or 1 MiB more than it.
  const uint64_t most = data_bytes > (uint64_t{1} << 59) ? UINT64_MAX : 8 * data_bytes;
  if (covered_bytes > most && covered_bytes - data_bytes > (uint64_t{1} << 20)) {
    return "is stored in chunks far larger than its data: " + std::to_string(grid.chunks) + " of " +
           std::to_string(covered_bytes / grid.chunks) + " bytes for its " + std::to_string(data_bytes) + " bytes";
  }
  return "";
}

// Why a filter pipeline (in the order of writing) is not read; empty when it
// is. Deflate, byte shuffling and Fletcher-32 checksums only, in the order
// HDF5's writers apply them: others are not MATLAB's, and their output has
// no known bound.
inline std::string pipeline_problem(const std::vector<Filter>& filters) {
  const uint32_t order[] = {kFilterShuffle, kFilterDeflate, kFilterFletcher32};
  size_t next = 0;
  for (const Filter& filter : filters) {
    if (filter.id != kFilterDeflate && filter.id != kFilterShuffle && filter.id != kFilterFletcher32) {
      return "is stored with a filter this reader does not take (number " + std::to_string(filter.id) + ")";
    }
    while (next < 3 && order[next] != filter.id) ++next;
    if (next == 3) return "is stored with its filters in an order this reader does not take";
    ++next;
  }
  return "";
}

}  // namespace hdf5_protocol
}  // namespace velkor
