// velkor_hdf5_reader: the v7.3 .mat reader's own process (see
// hdf5_protocol.h). The programs start it with a channel to answer on, and
// it readies HDF5 while they go on; then they hand it the scene file they
// opened. It confines itself before HDF5 reads a byte of the file, lists
// the variables and, on request, says where a variable's stored bytes lie.
// HDF5 parses the file's headers, B-trees and heaps, and a hostile file can
// crash it, hang it or make it allocate without end: here that ends this
// process only, and the program that started it says so.
//
// Confinement: limits on CPU time, address space, descriptors and file
// sizes (no core dumps), then a system-call filter that allows reading the
// file and the channel, answering on the channel, memory and exiting; no
// open, no exec, no network, no other writes, no signal but to itself.
// Where the system refuses the filter the limits stay, and Started says so.
// Out of memory, it exits with a status of its own.
//
// HDF5 opens files by path, so it reads this one through a file driver of
// its own over the descriptor it was handed.
//
// The variables are described as matio 1.5 describes them: the same
// classes, dimensions and refusals. A scene is one file: a link to another
// file (external, or of a kind HDF5 does not know) is refused before it is
// followed, and HDF5 is given link access lists that refuse to follow one
// wherever a path leads through it. Every dataset read here (a cell's
// references, an empty array's dimensions) passes the storage check first.
//
// Run by the programs only, without arguments.

#if __has_include(<hdf5.h>)
#include <hdf5.h>
#else
#include <hdf5/serial/hdf5.h>
#endif

#include <fcntl.h>
#include <malloc.h>
#include <matio.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "velkor/datasets/hdf5_protocol.h"
#include "velkor/utils/file_text.h"

namespace velkor {
namespace {

using namespace hdf5_protocol;
using detail::multiply;

static_assert(kFilterDeflate == H5Z_FILTER_DEFLATE && kFilterShuffle == H5Z_FILTER_SHUFFLE &&
                  kFilterFletcher32 == H5Z_FILTER_FLETCHER32,
              "HDF5's filter numbers");
static_assert(kChunkUnfilteredEdges == H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS, "HDF5's chunk option");

// ---------------------------------------------------------------------------
// The channel.

// Messages not yet written: they go out together when this process is
// about to wait for a request, or when they fill 64 KiB, so that an answer
// costs the programs one wait, not one per message.
std::string unsent;

// Writes what is unsent; a parent that is gone ends this process.
void flush() {
  size_t sent = 0;
  while (sent < unsent.size()) {
    const ssize_t n = ::write(kChannelFd, unsent.data() + sent, unsent.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    sent += static_cast<size_t>(n);
  }
  unsent.clear();
}

void send(const MessageWriter& message) {
  unsent += message.framed();
  if (unsent.size() >= (1 << 16)) flush();
}

bool read_exactly(void* out, size_t n) {
  char* next = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::read(kChannelFd, next, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    next += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The next request; false when the programs closed the channel.
bool receive(std::string& request) {
  flush();
  uint32_t size = 0;
  if (!read_exactly(&size, 4) || size == 0 || size > kMaxMessageBytes) return false;
  request.assign(size, '\0');
  return read_exactly(request.data(), size);
}

// A refusal, thrown where the file is found wanting and answered as Refused.
struct Refusal {
  RefusalKind kind;
  std::string name;
  std::string problem;
};

[[noreturn]] void refuse_variable(const std::string& name, const std::string& problem) {
  throw Refusal{RefusalKind::Variable, name, problem};
}

[[noreturn]] void refuse_file(const std::string& problem) { throw Refusal{RefusalKind::File, "", problem}; }

[[noreturn]] void refuse_unreadable(const std::string& name) { throw Refusal{RefusalKind::Unreadable, name, ""}; }

void answer_refusal(const Refusal& refusal) {
  send(MessageWriter(static_cast<uint8_t>(Answer::Refused))
           .u8(static_cast<uint8_t>(refusal.kind))
           .text(refusal.name)
           .text(refusal.problem));
}

// ---------------------------------------------------------------------------
// Confinement.

struct Limits {
  rlim_t cpu_seconds = 0;
  rlim_t address_space = 0;
};

void limit(int resource, rlim_t value) {
  rlimit current{};
  if (getrlimit(resource, &current) != 0) return;
  // Never above what this process was already held to.
  const rlim_t hard = current.rlim_max;
  const rlim_t soft = hard == RLIM_INFINITY ? value : std::min(value, hard);
  rlimit wanted{soft, soft};
  // CPU time: SIGXCPU ends the process, and SIGKILL a second later if it is caught.
  if (resource == RLIMIT_CPU && (hard == RLIM_INFINITY || soft < hard)) wanted.rlim_max = soft + 1;
  setrlimit(resource, &wanted);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

void set_limits(const Limits& limits) {
  limit(RLIMIT_CPU, limits.cpu_seconds);
  // AddressSanitizer's shadow takes terabytes of address space; a build
  // with it keeps its other limits.
  if (!kAddressSanitizer) limit(RLIMIT_AS, limits.address_space);
  limit(RLIMIT_FSIZE, 0);
  limit(RLIMIT_CORE, 0);
  limit(RLIMIT_NOFILE, static_cast<rlim_t>(kSceneFd + 1));
  limit(RLIMIT_NPROC, 0);
}

// The system-call filter: what reading the file and answering need. A call
// outside it ends the process. False when the system refuses the filter.
bool load_filter() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return false;
  const auto allow = [&](int call) { return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0; };
  bool ok = true;
  // The file and the channel, by their descriptors only.
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(pread64), 1, SCMP_A0(SCMP_CMP_EQ, kSceneFd)) == 0;
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(read), 1, SCMP_A0(SCMP_CMP_EQ, kChannelFd)) == 0;
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, kChannelFd)) == 0;
  // Memory, never executable.
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) ==
        0;
  for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)}) ok &= allow(call);
  // What the C library does on its own: time, locks, the size of memory
  // (qsort), signals and the end of the process (abort included).
  for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(futex), SCMP_SYS(sysinfo),
                   SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(getpid), SCMP_SYS(gettid),
                   SCMP_SYS(exit), SCMP_SYS(exit_group)}) {
    ok &= allow(call);
  }
  // A signal to itself only (abort raises SIGABRT): no other process of its
  // user can be signalled. Compared as the kernel takes them, as ints.
  const uint64_t self = static_cast<uint32_t>(::getpid()), thread = static_cast<uint32_t>(::gettid());
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 2, SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffff, self),
                         SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffff, thread)) == 0;
  // Asking for the alternate signal stack, never setting one: AddressSanitizer
  // asks on every C++ throw, and the reader throws on a damaged file.
  ok &= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sigaltstack), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

// ---------------------------------------------------------------------------
// The file driver: HDF5 reads the descriptor it was handed, and only it.

struct SceneFile {
  H5FD_t public_part;  // what HDF5 sees; first, so the two addresses are one
  haddr_t end_of_address = 0;
  haddr_t size = 0;
};

// The one file, once HDF5 opened it (its base address is where the HDF5
// data starts, after MATLAB's header block).
SceneFile* scene = nullptr;
uint64_t scene_size = 0;  // taken before the filter, which allows no fstat

H5FD_t* scene_open(const char*, unsigned flags, hid_t, haddr_t) {
  // Once, read-only: an external link resolved through this driver reaches nothing.
  if (scene != nullptr || (flags & (H5F_ACC_RDWR | H5F_ACC_TRUNC | H5F_ACC_CREAT)) != 0) return nullptr;
  scene = new (std::nothrow) SceneFile{};
  if (scene == nullptr) return nullptr;
  scene->size = scene_size;
  return &scene->public_part;
}

herr_t scene_close(H5FD_t*) { return 0; }  // kept until the process ends

int scene_compare(const H5FD_t* a, const H5FD_t* b) { return a < b ? -1 : a > b ? 1 : 0; }

herr_t scene_query(const H5FD_t*, unsigned long* flags) {
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
           H5FD_FEAT_AGGREGATE_SMALLDATA;
  return 0;
}

haddr_t scene_get_eoa(const H5FD_t* file, H5FD_mem_t) {
  return reinterpret_cast<const SceneFile*>(file)->end_of_address;
}

herr_t scene_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
  reinterpret_cast<SceneFile*>(file)->end_of_address = address;
  return 0;
}

haddr_t scene_get_eof(const H5FD_t* file, H5FD_mem_t) { return reinterpret_cast<const SceneFile*>(file)->size; }

// A chunk looked up: while `armed`, the raw-data reads HDF5 asks for are
// counted and the first one's place kept, never made. Reading a chunk
// directly makes one such read, at the chunk's address from the start of
// the file (HDF5 adds MATLAB's header block) and of its stored size, after a
// lookup through the chunk index that does not walk the index.
struct ChunkLookup {
  bool armed = false;
  int reads = 0;
  haddr_t address = HADDR_UNDEF;
  size_t size = 0;
};
ChunkLookup chunk_lookup;

// As HDF5's own POSIX driver reads: bytes past the end of the file read as 0.
herr_t scene_read(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t address, size_t size, void* buffer) {
  const SceneFile& f = *reinterpret_cast<const SceneFile*>(file);
  if (address == HADDR_UNDEF || address > (haddr_t{1} << 62) || size > (size_t{1} << 62)) return -1;
  if (chunk_lookup.armed && type == H5FD_MEM_DRAW) {
    if (chunk_lookup.reads++ == 0) {
      chunk_lookup.address = address;
      chunk_lookup.size = size;
    }
    return 0;
  }
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (size > 0 && address < f.size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, std::min<uint64_t>(f.size - address, 1 << 30)));
    const ssize_t got = ::pread(kSceneFd, out, want, static_cast<off_t>(address));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    out += got;
    address += static_cast<haddr_t>(got);
    size -= static_cast<size_t>(got);
  }
  std::memset(out, 0, size);
  return 0;
}

herr_t scene_write(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) { return -1; }

H5FD_class_t scene_driver_class() {
  H5FD_class_t driver{};
  driver.name = "velkor_scene";
  driver.maxaddr = (haddr_t{1} << 62) - 1;
  driver.fc_degree = H5F_CLOSE_WEAK;
  driver.open = scene_open;
  driver.close = scene_close;
  driver.cmp = scene_compare;
  driver.query = scene_query;
  driver.get_eoa = scene_get_eoa;
  driver.set_eoa = scene_set_eoa;
  driver.get_eof = scene_get_eof;
  driver.read = scene_read;
  driver.write = scene_write;
  const H5FD_mem_t map[] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(map), std::end(map), driver.fl_map);
  return driver;
}

// ---------------------------------------------------------------------------
// HDF5 handles and failures.

// An HDF5 identifier closed on every path out.
struct Hdf5Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  ~Hdf5Handle() {
    if (id >= 0) close(id);
  }
  Hdf5Handle(hid_t id_, herr_t (*close_)(hid_t)) : id(id_), close(close_) {}
  Hdf5Handle(const Hdf5Handle&) = delete;
  Hdf5Handle& operator=(const Hdf5Handle&) = delete;
};

#if H5_VERSION_GE(1, 12, 0)
using ObjectInfo = H5O_info1_t;
using LinkInfo = H5L_info2_t;
#else
using ObjectInfo = H5O_info_t;
using LinkInfo = H5L_info_t;
#endif

// What HDF5's error stack says of the call that failed last.
struct Hdf5Failure {
  bool truncated = false;  // the file ends before the end its superblock records
  bool memory = false;     // an allocation failed
};

Hdf5Failure last_failure() {
  Hdf5Failure failure;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* error, void* out) -> herr_t {
        Hdf5Failure& f = *static_cast<Hdf5Failure*>(out);
        if (error->min_num == H5E_TRUNCATED) f.truncated = true;
        if (error->min_num == H5E_CANTALLOC || error->min_num == H5E_NOSPACE) f.memory = true;
        return 0;
      },
      &failure);
  return failure;
}

// The open file and what every access through it shares: link access lists
// whose external-link callback refuses, and what it refused.
struct Hdf5File {
  Hdf5Handle file{-1, H5Fclose};
  Hdf5Handle root{-1, H5Gclose};
  Hdf5Handle link_access{-1, H5Pclose};
  Hdf5Handle dataset_access{-1, H5Pclose};
  Hdf5Handle group_access{-1, H5Pclose};
  // The file an external link named, once HDF5 was stopped from opening it.
  std::string refused_file;
};

herr_t refuse_external_link(const char*, const char*, const char* child_file, const char*, unsigned*, hid_t,
                            void* op_data) {
  static_cast<Hdf5File*>(op_data)->refused_file = child_file != nullptr ? child_file : "";
  return -1;
}

// An access list of `list_class` (link, dataset or group access) on which
// external links are never followed.
hid_t guarded_access(hid_t list_class, Hdf5File& h5) {
  const hid_t list = H5Pcreate(list_class);
  if (list < 0) return list;
  if (H5Pset_elink_cb(list, refuse_external_link, &h5) < 0) {
    H5Pclose(list);
    return -1;
  }
  return list;
}

// A variable's problem; where a path it follows led to another file, that.
[[noreturn]] void refuse(const Hdf5File& h5, const std::string& variable, const std::string& problem) {
  if (!h5.refused_file.empty()) {
    refuse_variable(variable, "holds a link to another file (" + quoted_name(h5.refused_file) + "); a scene is one file");
  }
  refuse_variable(variable, problem);
}

// ---------------------------------------------------------------------------
// Storage.

// Where a dataset's stored bytes are, as far as the check below found them.
struct DatasetStorage {
  H5D_layout_t layout = H5D_CONTIGUOUS;
  uint64_t declared = 0;  // bytes its elements take
  std::vector<uint64_t> dims;
  std::vector<uint64_t> chunk;
  std::vector<Filter> filters;
  uint32_t chunk_options = 0;
};

// A dataset must have all its data written (HDF5 hands back fill values for
// storage never written), in this file, in a layout and with filters this
// reader takes, in chunks its size justifies, and no more of it than its
// stored bytes can inflate to. `name` is the variable's.
DatasetStorage check_storage(const Hdf5File& h5, hid_t dataset, const std::string& name) {
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  Hdf5Handle create_list{H5Dget_create_plist(dataset), H5Pclose};
  if (space.id < 0 || type.id < 0 || create_list.id < 0) refuse(h5, name, "is corrupt: its header is damaged");
  DatasetStorage storage;
  const hssize_t points = H5Sget_simple_extent_npoints(space.id);
  const size_t type_size = H5Tget_size(type.id);
  if (points < 0 || type_size == 0 || !multiply(static_cast<uint64_t>(points), type_size, storage.declared)) {
    refuse_variable(name, "has a malformed size");
  }
  if (storage.declared == 0) return storage;
  if (H5Pget_external_count(create_list.id) != 0) refuse_variable(name, "keeps its data in another file");

  const int rank = H5Sget_simple_extent_ndims(space.id);
  std::vector<hsize_t> dims(static_cast<size_t>(std::max(rank, 0)));
  if (rank < 0 || H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) != rank) {
    refuse(h5, name, "is corrupt: its header is damaged");
  }
  storage.dims.assign(dims.begin(), dims.end());
  H5D_space_status_t status = H5D_SPACE_STATUS_ERROR;
  H5Dget_space_status(dataset, &status);
  storage.layout = H5Pget_layout(create_list.id);
  const hsize_t stored = H5Dget_storage_size(dataset);
  if (storage.layout == H5D_CHUNKED) {
    std::vector<hsize_t> chunk(dims.size());
    if (rank <= 0 || H5Pget_chunk(create_list.id, rank, chunk.data()) != rank) {
      refuse_variable(name, "has a malformed chunk layout");
    }
    storage.chunk.assign(chunk.begin(), chunk.end());
    // Options this reader does not know could change how chunks are stored.
    unsigned options = 0;
    if (H5Pget_chunk_opts(create_list.id, &options) < 0) refuse(h5, name, "is corrupt: its header is damaged");
    if ((options & ~kChunkUnfilteredEdges) != 0) {
      refuse_variable(name, "is stored with chunk options this reader does not take (" + std::to_string(options) + ")");
    }
    storage.chunk_options = options;
    const std::string grid_problem = chunk_grid_problem(storage.dims, storage.chunk, type_size);
    if (!grid_problem.empty()) refuse_variable(name, grid_problem);
    // HDF5 1.10 looks a chunk up by its place wrongly in an extensible array
    // that grows along another dimension than the first (it leaves out the
    // turn of the dimensions that array keeps): such a chunk is never read.
    H5D_chunk_index_t index_type = H5D_CHUNK_IDX_BTREE;
    std::vector<hsize_t> most(dims.size());
    if (H5Dget_chunk_index_type(dataset, &index_type) < 0 ||
        H5Sget_simple_extent_dims(space.id, nullptr, most.data()) != rank) {
      refuse(h5, name, "has a damaged chunk index");
    }
    if (!H5_VERSION_GE(1, 14, 4) && index_type == H5D_CHUNK_IDX_EARRAY && most[0] != H5S_UNLIMITED) {
      refuse_variable(name, "has a chunk index this reader cannot look up (an array that grows in a dimension "
                            "other than HDF5's first)");
    }
    const int filters = H5Pget_nfilters(create_list.id);
    if (filters < 0) refuse(h5, name, "is corrupt: its header is damaged");
    bool deflated = false;
    for (int i = 0; i < filters; ++i) {
      unsigned flags = 0, filter_config = 0;
      unsigned values[1] = {0};
      size_t value_count = 1;
      const H5Z_filter_t id = H5Pget_filter2(create_list.id, static_cast<unsigned>(i), &flags, &value_count, values,
                                             0, nullptr, &filter_config);
      if (id < 0) refuse(h5, name, "is corrupt: its header is damaged");
      Filter filter;
      filter.id = static_cast<uint32_t>(id);
      if (id == H5Z_FILTER_SHUFFLE) filter.element_size = value_count >= 1 ? values[0] : 0;
      storage.filters.push_back(filter);
      deflated = deflated || id == H5Z_FILTER_DEFLATE;
    }
    const std::string filter_problem = pipeline_problem(storage.filters);
    if (!filter_problem.empty()) refuse_variable(name, filter_problem);
    ChunkGrid grid;
    chunk_grid(storage.dims, storage.chunk, grid);
    hsize_t written = 0;
    // HDF5 1.10 refuses H5S_ALL here; the dataset's own space selects all.
    if (H5Dget_num_chunks(dataset, space.id, &written) < 0) refuse(h5, name, "has a damaged chunk index");
    if (written < grid.chunks) {
      refuse_variable(name, "is missing data: only " + std::to_string(written) + " of its " +
                                std::to_string(grid.chunks) + " chunks were written");
    }
    // Stored bytes are in the file (chunks that overlap would be claims
    // only), and deflate has a largest ratio.
    if (stored > scene_size) {
      refuse_variable(name, "is corrupt: its chunks claim " + std::to_string(stored) + " stored bytes, more than the " +
                                std::to_string(scene_size) + " of the file");
    }
    if (deflated && storage.declared > detail::most_inflated_bytes(stored)) {
      refuse_variable(name, "is corrupt: it declares " + std::to_string(storage.declared) +
                                " bytes of data, more than its " + std::to_string(stored) +
                                " compressed bytes can hold");
    }
  } else if (storage.layout == H5D_CONTIGUOUS || storage.layout == H5D_COMPACT) {
    if (status != H5D_SPACE_STATUS_ALLOCATED) refuse_variable(name, "has no data: it was never written");
    if (stored != storage.declared) {
      refuse_variable(name, "stores " + std::to_string(stored) + " bytes of the " + std::to_string(storage.declared) +
                                " its size calls for");
    }
    if (storage.layout == H5D_CONTIGUOUS) {
      // From the start of the file (a chunk's address counts from the HDF5 data's).
      const haddr_t address = H5Dget_offset(dataset);
      if (address == HADDR_UNDEF || address > scene_size || storage.declared > scene_size - address) {
        refuse_variable(name, "is cut short: the file ends inside its data");
      }
    }
  } else {
    refuse_variable(name, "has a storage layout this reader does not take");
  }
  return storage;
}

// ---------------------------------------------------------------------------
// Listing.

// One link of the root group: its name, its kind, and when it was created,
// where the file keeps creation order.
struct Hdf5Link {
  std::string name;
  H5L_type_t type = H5L_TYPE_HARD;
  size_t value_size = 0;  // soft and external links: the size of their value
  int64_t creation = 0;
};

// The root group's links by name in HDF5's own order of its name index (the
// names' order in MATLAB's files), in one walk that stops at the group's link
// count, as matio's walk does. Where HDF5 fails on the way, the links before
// are kept and `damaged` is set: matio lists up to that point.
struct RootDirectory {
  std::vector<Hdf5Link> links;
  bool damaged = false;
};

RootDirectory root_directory(hid_t root, hsize_t link_count) {
  struct Walk {
    RootDirectory directory;
    hsize_t link_count;
  } walk{{}, link_count};
  hsize_t start = 0;
  const herr_t status = H5Literate(
      root, H5_INDEX_NAME, H5_ITER_NATIVE, &start,
      [](hid_t, const char* name, const LinkInfo* info, void* out) -> herr_t {
        Walk& walk = *static_cast<Walk*>(out);
        Hdf5Link link;
        link.name = name;
        link.type = info->type;
        link.value_size = info->type == H5L_TYPE_HARD ? 0 : info->u.val_size;
        link.creation = info->corder_valid ? info->corder : 0;
        walk.directory.links.push_back(std::move(link));
        return walk.directory.links.size() < walk.link_count ? 0 : 1;
      },
      &walk);
  if (status < 0) walk.directory.damaged = true;
  return walk.directory;
}

// The value of a soft or external link: a path in this file, or the other
// file's name and a path in it.
std::string link_value(const Hdf5File& h5, hid_t group, const std::string& name, size_t size, bool external) {
  if (size == 0 || size > 65536) return "";
  std::vector<char> value(size);
  if (H5Lget_val(group, name.c_str(), value.data(), size, h5.link_access.id) < 0) return "";
  if (!external) return std::string(value.data(), strnlen(value.data(), size));
  unsigned flags = 0;
  const char* file_name = nullptr;
  const char* object_path = nullptr;
  if (H5Lunpack_elink_val(value.data(), size, &flags, &file_name, &object_path) < 0 || file_name == nullptr) {
    return "";
  }
  const size_t left = size - static_cast<size_t>(file_name - value.data());
  return std::string(file_name, strnlen(file_name, left));
}

// A link inside the file is followed only when it is a hard or soft link;
// others are refused, naming the other file where there is one.
void check_link_kind(const Hdf5File& h5, hid_t group, const std::string& link_name, H5L_type_t type,
                     size_t value_size, const std::string& variable, bool at_root) {
  if (type == H5L_TYPE_HARD || type == H5L_TYPE_SOFT) return;
  const std::string subject = at_root ? "is" : "holds";
  if (type == H5L_TYPE_EXTERNAL) {
    const std::string other = link_value(h5, group, link_name, value_size, true);
    refuse_variable(variable, subject + " a link to another file" +
                                  (other.empty() ? "" : " (" + quoted_name(other) + ")") + "; a scene is one file");
  }
  refuse_variable(variable, subject + " a link of a kind this reader does not follow");
}

// A root variable as matio describes it.
struct Hdf5Variable {
  std::string name;
  matio_classes class_type = MAT_C_EMPTY;
  std::string class_text;  // the MATLAB_class attribute's text
  bool is_logical = false;
  bool is_complex = false;
  std::vector<int64_t> shape;
  uint64_t write_order = 0;  // creation order, else the object's address
  DatasetStorage storage;    // a dataset's, as the listing checked it
};

// What describing a variable carries along: the file, the variable's name
// for messages, and the objects inside cells and structs described so far
// in the file. References may lead back to an object or share one among
// many cells; each is described once.
struct Hdf5Walk {
  Hdf5File& h5;
  std::string variable;
  std::set<haddr_t>& described;
};

// A scalar integer attribute read as `memory_type`; false when it is absent.
bool read_number_attribute(hid_t object, const char* attribute_name, hid_t memory_type, void* out,
                           const Hdf5Walk& walk) {
  const std::string damaged = "has a damaged attribute " + quoted_name(attribute_name);
  const htri_t exists = H5Aexists_by_name(object, ".", attribute_name, walk.h5.link_access.id);
  if (exists < 0) refuse(walk.h5, walk.variable, damaged);
  if (exists == 0) return false;
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", attribute_name, H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, walk.variable, damaged);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, damaged);
  if (H5Sget_simple_extent_npoints(space.id) != 1) {
    refuse_variable(walk.variable, "has a malformed attribute " + quoted_name(attribute_name));
  }
  if (H5Aread(attribute.id, memory_type, out) < 0) refuse(walk.h5, walk.variable, damaged);
  return true;
}

// The text of a string attribute holding one string: of fixed length (with
// trailing NULs or spaces, as h5py and MATLAB write it) or of variable length.
std::string read_text_attribute(hid_t attribute, hid_t type, const Hdf5Walk& walk, const std::string& damaged) {
  const H5T_cset_t cset = H5Tget_cset(type);
  Hdf5Handle text_type{H5Tcopy(H5T_C_S1), H5Tclose};
  if (text_type.id < 0 || cset < 0 || H5Tset_cset(text_type.id, cset) < 0) refuse(walk.h5, walk.variable, damaged);
  if (H5Tis_variable_str(type) > 0) {
    char* stored = nullptr;
    if (H5Tset_size(text_type.id, H5T_VARIABLE) < 0 || H5Aread(attribute, text_type.id, &stored) < 0) {
      refuse(walk.h5, walk.variable, damaged);
    }
    const std::string text = stored != nullptr ? std::string(stored, strnlen(stored, 4096)) : "";
    H5free_memory(stored);
    return text;
  }
  // A class name is a short word; a longer text is no class.
  const size_t size = H5Tget_size(type);
  if (size == 0 || size > 4096) refuse_variable(walk.variable, "has a malformed class");
  // One byte more than stored, so the conversion keeps every character and
  // ends the text with a NUL whatever the stored padding.
  std::string text(size + 1, '\0');
  if (H5Tset_size(text_type.id, size + 1) < 0 || H5Tset_strpad(text_type.id, H5T_STR_NULLTERM) < 0 ||
      H5Aread(attribute, text_type.id, text.data()) < 0) {
    refuse(walk.h5, walk.variable, damaged);
  }
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The class from the MATLAB_class attribute, which every variable must have.
// A string names the class; "logical" and classes matio does not know take
// their integer type from MATLAB_int_decode; any other type leaves it empty.
void read_class(hid_t object, const Hdf5Walk& walk, Hdf5Variable& variable) {
  const std::string damaged = "has a damaged attribute 'MATLAB_class'";
  const htri_t exists = H5Aexists_by_name(object, ".", "MATLAB_class", walk.h5.link_access.id);
  if (exists < 0) refuse(walk.h5, variable.name, damaged);
  if (exists == 0) refuse_variable(variable.name, "has no MATLAB class: it is not a MATLAB variable");
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_class", H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, variable.name, damaged);
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (type.id < 0) refuse(walk.h5, variable.name, damaged);
  if (H5Tget_class(type.id) != H5T_STRING) return;
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  if (space.id < 0) refuse(walk.h5, variable.name, damaged);
  if (H5Sget_simple_extent_npoints(space.id) != 1) refuse_variable(variable.name, "has a malformed class");
  const std::string text = read_text_attribute(attribute.id, type.id, walk, damaged);
  variable.class_text = text;

  static const std::map<std::string, matio_classes> classes = {
      {"cell", MAT_C_CELL},     {"struct", MAT_C_STRUCT}, {"object", MAT_C_OBJECT}, {"char", MAT_C_CHAR},
      {"sparse", MAT_C_SPARSE}, {"double", MAT_C_DOUBLE}, {"single", MAT_C_SINGLE}, {"int8", MAT_C_INT8},
      {"uint8", MAT_C_UINT8},   {"int16", MAT_C_INT16},   {"uint16", MAT_C_UINT16}, {"int32", MAT_C_INT32},
      {"uint32", MAT_C_UINT32}, {"int64", MAT_C_INT64},   {"uint64", MAT_C_UINT64}, {"function", MAT_C_FUNCTION}};
  const auto known = classes.find(text);
  variable.class_type = known != classes.end() ? known->second : MAT_C_EMPTY;
  if (variable.class_type == MAT_C_EMPTY || variable.class_type == MAT_C_CHAR) {
    int int_decode = 0;
    read_number_attribute(object, "MATLAB_int_decode", H5T_NATIVE_INT, &int_decode, walk);
    if (variable.class_type == MAT_C_EMPTY) {
      variable.is_logical = text == "logical";
      if (int_decode == 1) variable.class_type = MAT_C_UINT8;
      if (int_decode == 2) variable.class_type = MAT_C_UINT16;
      if (int_decode == 4) variable.class_type = MAT_C_UINT32;
    }
  }
}

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth);
void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth);

// An element of a cell or a field of a struct, described as a variable of its
// own is; matio refuses the variable where one cannot be.
void describe_nested(hid_t object, Hdf5Walk& walk, int depth) {
  if (depth > 16) refuse_variable(walk.variable, "is nested too deeply");
  ObjectInfo info;
  if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) refuse(walk.h5, walk.variable, "has a damaged element");
  if (!walk.described.insert(info.addr).second) return;
  Hdf5Variable nested;
  nested.name = walk.variable;
  const H5I_type_t kind = H5Iget_type(object);
  if (kind == H5I_DATASET) describe_dataset(object, walk, nested, depth);
  if (kind == H5I_GROUP) describe_group(object, walk, nested, depth);
}

// The objects that the references held in `dataset` point to; it must hold
// `count` of them. A reference of this kind is an address in the same file.
void describe_referenced(hid_t dataset, uint64_t count, Hdf5Walk& walk, int depth) {
  if (count == 0) return;
  // The references are read in full: their storage must be there first.
  check_storage(walk.h5, dataset, walk.variable);
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, "is corrupt: its header is damaged");
  const hssize_t stored = H5Sget_simple_extent_npoints(space.id);
  if (stored < 0) refuse(walk.h5, walk.variable, "is corrupt: its header is damaged");
  if (static_cast<uint64_t>(stored) != count) refuse_variable(walk.variable, "has malformed dimensions");
  std::vector<hobj_ref_t> references(static_cast<size_t>(stored));
  if (H5Dread(dataset, H5T_STD_REF_OBJ, H5S_ALL, H5S_ALL, H5P_DEFAULT, references.data()) < 0) {
    if (last_failure().memory) throw std::bad_alloc();
    refuse(walk.h5, walk.variable, "has damaged references");
  }
  for (hobj_ref_t& reference : references) {
    Hdf5Handle object{H5Rdereference2(dataset, walk.h5.dataset_access.id, H5R_OBJECT, &reference), H5Oclose};
    if (object.id < 0) refuse(walk.h5, walk.variable, "holds a reference to nothing");
    describe_nested(object.id, walk, depth + 1);
  }
}

// Elements of an array of `shape`.
uint64_t element_count(const std::vector<int64_t>& shape, const Hdf5Walk& walk) {
  uint64_t count = 1;
  for (int64_t d : shape) {
    if (!multiply(count, static_cast<uint64_t>(d), count)) {
      refuse_variable(walk.variable, "declares more elements than can exist");
    }
  }
  return count;
}

// A dataset's dimensions in MATLAB's order (HDF5 lists them reversed).
std::vector<int64_t> matlab_dims(hid_t dataset, const Hdf5Walk& walk) {
  const std::string damaged = "has damaged dimensions";
  Hdf5Handle space{H5Dget_space(dataset), H5Sclose};
  if (space.id < 0) refuse(walk.h5, walk.variable, damaged);
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank < 0) refuse(walk.h5, walk.variable, damaged);
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) < 0) refuse(walk.h5, walk.variable, damaged);
  for (hsize_t d : dims) {
    if (d > static_cast<hsize_t>(INT64_MAX)) refuse_variable(walk.variable, "declares more elements than can exist");
  }
  const std::vector<int64_t> matlab(dims.rbegin(), dims.rend());
  element_count(matlab, walk);
  return matlab;
}

// The names in a struct's MATLAB_fields attribute, as C strings.
std::vector<std::string> listed_fields(hid_t object, const Hdf5Walk& walk) {
  const std::string damaged = "has a damaged attribute 'MATLAB_fields'";
  Hdf5Handle attribute{H5Aopen_by_name(object, ".", "MATLAB_fields", H5P_DEFAULT, walk.h5.link_access.id), H5Aclose};
  if (attribute.id < 0) refuse(walk.h5, walk.variable, damaged);
  Hdf5Handle space{H5Aget_space(attribute.id), H5Sclose};
  Hdf5Handle type{H5Aget_type(attribute.id), H5Tclose};
  if (space.id < 0 || type.id < 0) refuse(walk.h5, walk.variable, damaged);
  // Field names are variable-length strings in a list.
  if (H5Sget_simple_extent_ndims(space.id) != 1 || H5Tget_class(type.id) != H5T_VLEN) {
    refuse_variable(walk.variable, "has malformed field names");
  }
  const hssize_t count = H5Sget_simple_extent_npoints(space.id);
  if (count < 0) refuse(walk.h5, walk.variable, damaged);
  std::vector<hvl_t> stored(static_cast<size_t>(count));
  if (count > 0 && H5Aread(attribute.id, type.id, stored.data()) < 0) refuse(walk.h5, walk.variable, damaged);
  std::vector<std::string> names;
  for (const hvl_t& name : stored) {
    const std::string text = name.p != nullptr ? std::string(static_cast<const char*>(name.p), name.len) : "";
    names.push_back(text.c_str());
  }
#if H5_VERSION_GE(1, 12, 0)
  if (count > 0) H5Treclaim(type.id, space.id, H5P_DEFAULT, stored.data());
#else
  if (count > 0) H5Dvlen_reclaim(type.id, space.id, H5P_DEFAULT, stored.data());
#endif
  return names;
}

// A struct group's fields: those MATLAB_fields lists, else (as matio looks)
// its first dataset or group by name. A field that is a link to another
// file is refused before anything follows it.
std::vector<std::string> struct_fields(hid_t group, const Hdf5Walk& walk) {
  const htri_t listed = H5Aexists_by_name(group, ".", "MATLAB_fields", walk.h5.link_access.id);
  if (listed < 0) refuse(walk.h5, walk.variable, "has a damaged attribute 'MATLAB_fields'");
  if (listed > 0) return listed_fields(group, walk);
  // Nothing may throw through HDF5's walk: a link to refuse ends it.
  struct Search {
    const Hdf5Walk& walk;
    std::string field;
    Hdf5Link refused;      // a link of a kind not followed
    bool damaged = false;  // an object that could not be looked at
  } search{walk, {}, {}, false};
  const herr_t status = H5Literate_by_name(
      group, ".", H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
      [](hid_t group_id, const char* name, const LinkInfo* info, void* out) -> herr_t {
        Search& search = *static_cast<Search*>(out);
        if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
          search.refused = {name, info->type, info->u.val_size, 0};
          return -1;
        }
        ObjectInfo object;
        if (H5Oget_info_by_name2(group_id, name, &object, H5O_INFO_BASIC, search.walk.h5.link_access.id) < 0) {
          search.damaged = true;
          return -1;
        }
        if (object.type == H5O_TYPE_GROUP && std::strcmp(name, "#refs#") == 0) return 0;
        if (object.type != H5O_TYPE_DATASET && object.type != H5O_TYPE_GROUP) return 0;
        search.field = name;
        return 1;
      },
      &search, walk.h5.link_access.id);
  if (!search.refused.name.empty()) {
    check_link_kind(walk.h5, group, search.refused.name, search.refused.type, search.refused.value_size,
                    walk.variable, false);
  }
  if (search.damaged || status < 0) refuse(walk.h5, walk.variable, "has a damaged field");
  if (search.field.empty()) return {};
  return {search.field};
}

void describe_dataset(hid_t dataset, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  read_class(dataset, walk, variable);
  variable.shape = matlab_dims(dataset, walk);
  // An empty array is stored as its dimensions.
  int empty = 0;
  if (read_number_attribute(dataset, "MATLAB_empty", H5T_NATIVE_INT, &empty, walk) && empty != 0) {
    if (variable.shape.size() != 1 || variable.shape[0] > 1024) {
      refuse_variable(variable.name, "has malformed dimensions");
    }
    check_storage(walk.h5, dataset, variable.name);
    std::vector<uint64_t> dims(static_cast<size_t>(variable.shape[0]));
    if (!dims.empty() && H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, dims.data()) < 0) {
      refuse(walk.h5, variable.name, "has damaged dimensions");
    }
    for (uint64_t d : dims) {
      if (d > static_cast<uint64_t>(INT64_MAX)) refuse_variable(variable.name, "declares more elements than can exist");
    }
    variable.shape.assign(dims.begin(), dims.end());
    element_count(variable.shape, walk);
  }
  Hdf5Handle type{H5Dget_type(dataset), H5Tclose};
  if (type.id < 0) refuse(walk.h5, variable.name, "has a damaged type");
  // matio stores complex arrays as compounds of a real and an imaginary part.
  variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;

  if (variable.class_type == MAT_C_CELL) {
    describe_referenced(dataset, element_count(variable.shape, walk), walk, depth);
  } else if (variable.class_type == MAT_C_STRUCT) {
    // An empty struct is a dataset; only its field names are looked at.
    const htri_t listed = H5Aexists_by_name(dataset, ".", "MATLAB_fields", walk.h5.link_access.id);
    if (listed < 0) refuse(walk.h5, variable.name, "has a damaged attribute 'MATLAB_fields'");
    if (listed > 0) listed_fields(dataset, walk);
  }
}

// The kind of object a link in `group` leads to, its own kind checked first.
ObjectInfo linked_object(hid_t group, const std::string& link, const Hdf5Walk& walk) {
  LinkInfo link_info;
  if (H5Lget_info(group, link.c_str(), &link_info, walk.h5.link_access.id) < 0) {
    refuse(walk.h5, walk.variable, "has a damaged field");
  }
  const bool size_known = link_info.type != H5L_TYPE_HARD;
  check_link_kind(walk.h5, group, link, link_info.type, size_known ? link_info.u.val_size : 0, walk.variable, false);
  ObjectInfo info;
  if (H5Oget_info_by_name2(group, link.c_str(), &info, H5O_INFO_BASIC, walk.h5.link_access.id) < 0) {
    refuse(walk.h5, walk.variable, "has a damaged field");
  }
  return info;
}

void describe_group(hid_t group, Hdf5Walk& walk, Hdf5Variable& variable, int depth) {
  const Hdf5File& h5 = walk.h5;
  read_class(group, walk, variable);
  unsigned rows = 0;
  if (read_number_attribute(group, "MATLAB_sparse", H5T_NATIVE_UINT, &rows, walk)) {
    // Compressed columns: jc holds columns + 1 offsets.
    const std::string damaged = "has damaged sparse data";
    variable.class_type = MAT_C_SPARSE;
    if (linked_object(group, "jc", walk).type != H5O_TYPE_DATASET) refuse(h5, variable.name, damaged);
    Hdf5Handle offsets{H5Dopen2(group, "jc", h5.dataset_access.id), H5Dclose};
    if (offsets.id < 0) refuse(h5, variable.name, damaged);
    variable.shape = matlab_dims(offsets.id, walk);
    if (variable.shape.size() == 1) variable.shape.push_back(0);
    if (variable.shape.size() == 2) {
      variable.shape[1] = static_cast<int64_t>(static_cast<uint64_t>(variable.shape[0]) - 1);
      variable.shape[0] = rows;
    }
    const htri_t has_data = H5Lexists(group, "data", h5.link_access.id);
    if (has_data < 0) refuse(h5, variable.name, damaged);
    if (has_data > 0) {
      if (linked_object(group, "data", walk).type != H5O_TYPE_DATASET) refuse(h5, variable.name, damaged);
      Hdf5Handle data{H5Dopen2(group, "data", h5.dataset_access.id), H5Dclose};
      if (data.id < 0) refuse(h5, variable.name, damaged);
      Hdf5Handle type{H5Dget_type(data.id), H5Tclose};
      if (type.id < 0) refuse(h5, variable.name, damaged);
      variable.is_complex = H5Tget_class(type.id) == H5T_COMPOUND;
    }
    return;
  }
  if (variable.class_type != MAT_C_STRUCT) {
    refuse_variable(variable.name,
                    "is a group of class " + quoted_name(variable.class_text) + ", which this reader does not take");
  }

  // A struct is 1 x 1 unless its fields are lists of references without a
  // class of their own: then it has the dimensions of those lists, and each
  // field holds one reference per element.
  variable.shape = {1, 1};
  bool fields_hold_references = false;
  const std::vector<std::string> fields = struct_fields(group, walk);
  if (fields.empty()) return;
  ObjectInfo info = linked_object(group, fields[0], walk);
  if (info.type == H5O_TYPE_DATASET) {
    Hdf5Handle first{H5Dopen2(group, fields[0].c_str(), h5.dataset_access.id), H5Dclose};
    if (first.id < 0) refuse(h5, variable.name, "has a damaged field");
    Hdf5Handle type{H5Dget_type(first.id), H5Tclose};
    if (type.id < 0) refuse(h5, variable.name, "has a damaged field");
    if (H5Tget_class(type.id) == H5T_REFERENCE) {
      const htri_t has_class = H5Aexists_by_name(first.id, ".", "MATLAB_class", h5.link_access.id);
      if (has_class < 0) refuse(h5, variable.name, "has a damaged field");
      if (has_class == 0) {
        variable.shape = matlab_dims(first.id, walk);
        fields_hold_references = true;
      }
    }
  }
  const uint64_t elements = element_count(variable.shape, walk);
  if (elements == 0) return;

  // Each field, described as matio describes it.
  for (const std::string& field : fields) {
    info = linked_object(group, field, walk);
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(group, field.c_str(), h5.dataset_access.id), H5Dclose};
      if (dataset.id < 0) refuse(h5, variable.name, "has a damaged field");
      if (fields_hold_references) {
        describe_referenced(dataset.id, elements, walk, depth);
      } else {
        describe_nested(dataset.id, walk, depth + 1);
      }
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle nested{H5Gopen2(group, field.c_str(), h5.group_access.id), H5Gclose};
      if (nested.id < 0) refuse(h5, variable.name, "has a damaged field");
      describe_nested(nested.id, walk, depth + 1);
    }
  }
}

// Opens the file and lists its variables in the order they were written:
// by creation where the file keeps it, else by where HDF5 put them.
std::vector<Hdf5Variable> list_variables(Hdf5File& h5, hid_t file_access) {
  h5.link_access.id = guarded_access(H5P_LINK_ACCESS, h5);
  h5.dataset_access.id = guarded_access(H5P_DATASET_ACCESS, h5);
  h5.group_access.id = guarded_access(H5P_GROUP_ACCESS, h5);
  if (h5.link_access.id < 0 || h5.dataset_access.id < 0 || h5.group_access.id < 0) throw std::bad_alloc();
  // An absolute name: HDF5 makes one of a relative name with getcwd.
  h5.file.id = H5Fopen("/scene", H5F_ACC_RDONLY, file_access);
  if (h5.file.id < 0) {
    const Hdf5Failure failure = last_failure();
    if (failure.memory) throw std::bad_alloc();
    if (failure.truncated) refuse_file("it is cut short: the file ends before the end its header records");
    throw Refusal{RefusalKind::NotMatFile, "", ""};
  }
  h5.root.id = H5Gopen2(h5.file.id, "/", h5.group_access.id);
  H5G_info_t group_info;
  if (h5.root.id < 0 || H5Gget_info(h5.root.id, &group_info) < 0) refuse_file("its variable directory is damaged");
  const RootDirectory directory = root_directory(h5.root.id, group_info.nlinks);
  const std::vector<Hdf5Link>& links = directory.links;

  // Every link's kind, before anything follows one; then every dataset's
  // storage, before anything is read from it.
  for (const Hdf5Link& link : links) {
    check_link_kind(h5, h5.root.id, link.name, link.type, link.value_size, link.name, true);
  }
  std::map<std::string, DatasetStorage> storages;
  for (const Hdf5Link& link : links) {
    if (link.name.size() > 65536) continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(h5.root.id, link.name.c_str(), &info, H5O_INFO_BASIC, h5.link_access.id) < 0) continue;
    if (info.type != H5O_TYPE_DATASET) continue;
    Hdf5Handle dataset{H5Dopen2(h5.root.id, link.name.c_str(), h5.dataset_access.id), H5Dclose};
    if (dataset.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
    storages[link.name] = check_storage(h5, dataset.id, link.name);
  }

  // Then what each variable is, in name order as matio lists them; the
  // groups of cell contents and MATLAB's own data are not variables.
  unsigned order_flags = 0;
  {
    Hdf5Handle create_list{H5Gget_create_plist(h5.root.id), H5Pclose};
    if (create_list.id >= 0) H5Pget_link_creation_order(create_list.id, &order_flags);
  }
  const bool creation_tracked = (order_flags & H5P_CRT_ORDER_TRACKED) != 0;
  std::set<haddr_t> described;
  std::vector<Hdf5Variable> variables;
  for (const Hdf5Link& link : links) {
    if (link.name == "#refs#" || link.name == "#subsystem#") continue;
    ObjectInfo info;
    if (H5Oget_info_by_name2(h5.root.id, link.name.c_str(), &info, H5O_INFO_BASIC, h5.link_access.id) < 0) {
      if (link.type == H5L_TYPE_SOFT) {
        refuse(h5, link.name,
               "is a link to " + quoted_name(link_value(h5, h5.root.id, link.name, link.value_size, false)) +
                   ", which the file does not hold");
      }
      refuse(h5, link.name, "is corrupt: its header is damaged");
    }
    Hdf5Variable variable;
    variable.name = link.name;
    if (storages.count(link.name) != 0) variable.storage = storages[link.name];
    Hdf5Walk walk{h5, link.name, described};
    if (info.type == H5O_TYPE_DATASET) {
      Hdf5Handle dataset{H5Dopen2(h5.root.id, link.name.c_str(), h5.dataset_access.id), H5Dclose};
      if (dataset.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
      describe_dataset(dataset.id, walk, variable, 0);
    } else if (info.type == H5O_TYPE_GROUP) {
      Hdf5Handle group{H5Gopen2(h5.root.id, link.name.c_str(), h5.group_access.id), H5Gclose};
      if (group.id < 0) refuse(h5, link.name, "is corrupt: its header is damaged");
      describe_group(group.id, walk, variable, 0);
    } else {
      continue;
    }
    // Objects are laid out as they are written, so without creation order
    // their addresses give the order of writing.
    variable.write_order = creation_tracked ? static_cast<uint64_t>(link.creation) : info.addr;
    variables.push_back(std::move(variable));
  }
  if (directory.damaged) refuse_file("its variable directory is damaged");
  std::stable_sort(variables.begin(), variables.end(), [](const Hdf5Variable& a, const Hdf5Variable& b) {
    return a.write_order < b.write_order;
  });
  return variables;
}

// ---------------------------------------------------------------------------
// Reading a variable: where its stored bytes lie and what they hold.

// The standard number types: integers of 1 to 8 bytes and IEEE floats of
// 4 and 8, in either byte order. False for any other type.
bool number_type(hid_t type, Layout& layout) {
  static const hid_t integers[] = {H5T_STD_I8LE,  H5T_STD_I8BE,  H5T_STD_U8LE,  H5T_STD_U8BE,
                                   H5T_STD_I16LE, H5T_STD_I16BE, H5T_STD_U16LE, H5T_STD_U16BE,
                                   H5T_STD_I32LE, H5T_STD_I32BE, H5T_STD_U32LE, H5T_STD_U32BE,
                                   H5T_STD_I64LE, H5T_STD_I64BE, H5T_STD_U64LE, H5T_STD_U64BE};
  static const hid_t floats[] = {H5T_IEEE_F32LE, H5T_IEEE_F32BE, H5T_IEEE_F64LE, H5T_IEEE_F64BE};
  const H5T_class_t type_class = H5Tget_class(type);
  bool known = false;
  if (type_class == H5T_INTEGER) {
    for (hid_t standard : integers) known = known || H5Tequal(type, standard) > 0;
    layout.is_signed = H5Tget_sign(type) == H5T_SGN_2;
  } else if (type_class == H5T_FLOAT) {
    for (hid_t standard : floats) known = known || H5Tequal(type, standard) > 0;
    layout.is_float = true;
    layout.is_signed = true;
  }
  if (!known) return false;
  layout.number_size = static_cast<uint8_t>(H5Tget_size(type));
  layout.big_endian = H5Tget_order(type) == H5T_ORDER_BE;
  return true;
}

// What a chunk is read into while its read is recorded, not made: as large
// as its stored size, which the file holds, and never touched.
struct ChunkBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  uint64_t size = 0;
  unsigned char* at_least(uint64_t wanted) {
    if (wanted > size || !bytes) {
      bytes.reset(new unsigned char[static_cast<size_t>(std::max<uint64_t>(wanted, 1))]);
      size = wanted;
    }
    return bytes.get();
  }
};

// Why the chunk at `position` cannot be looked up, in the file's words. A
// lookup of this kind walks the chunk index from its start; it is made once,
// for the refusal.
[[noreturn]] void refuse_chunk(const Hdf5File& h5, hid_t dataset, const std::string& name,
                               const std::vector<hsize_t>& position) {
  unsigned filter_mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t size = 0;
  if (H5Dget_chunk_info_by_coord(dataset, position.data(), &filter_mask, &address, &size) < 0) {
    refuse(h5, name, "has a damaged chunk index");
  }
  if (address == HADDR_UNDEF) refuse_variable(name, "is missing data: a chunk of it was never written");
  // Addresses it gives count from the start of the HDF5 data before HDF5
  // 1.14.4 (leaving out MATLAB's header block), from the file's after.
  const uint64_t base = H5_VERSION_GE(1, 14, 4) ? 0 : scene->public_part.base_addr;
  if (address > scene_size || base > scene_size - address || size > scene_size - address - base) {
    refuse_variable(name, "is cut short: the file ends inside its data");
  }
  refuse(h5, name, "has a damaged chunk index");
}

// Where the chunk at `position` is stored, its size and its filter mask.
// HDF5 1.10 walks the chunk index from its start to tell a chunk's address
// (H5Dget_chunk_info_by_coord and H5Dget_chunk_info), so that listing a
// dataset's chunks takes time in the square of their count; its direct read
// of a chunk looks the chunk up through the index instead (a search of a
// B-tree, a place in an array) and reads it at once, with the one raw-data
// read that the file driver records here without making it.
ChunkRecord find_chunk(const Hdf5File& h5, hid_t dataset, const std::string& name,
                       const std::vector<hsize_t>& position, ChunkBuffer& buffer) {
  hsize_t size = 0;
  if (H5Dget_chunk_storage_size(dataset, position.data(), &size) < 0) refuse_chunk(h5, dataset, name, position);
  if (size > scene_size) refuse_variable(name, "is cut short: the file ends inside its data");
  unsigned char* bytes = buffer.at_least(size);
  ChunkRecord record;
  chunk_lookup = ChunkLookup{};
  chunk_lookup.armed = true;
#if H5_VERSION_GE(2, 0, 0)
  size_t buffer_size = static_cast<size_t>(buffer.size);
  const herr_t status = H5Dread_chunk2(dataset, H5P_DEFAULT, position.data(), &record.filter_mask, bytes, &buffer_size);
#else
  const herr_t status = H5Dread_chunk(dataset, H5P_DEFAULT, position.data(), &record.filter_mask, bytes);
#endif
  chunk_lookup.armed = false;
  if (status < 0) refuse_chunk(h5, dataset, name, position);
  if (chunk_lookup.reads != 1 || chunk_lookup.size != size) refuse(h5, name, "has a damaged chunk index");
  const uint64_t address = chunk_lookup.address;
  if (address > scene_size || size > scene_size - address) {
    refuse_variable(name, "is cut short: the file ends inside its data");
  }
  record.address = address;
  record.stored_bytes = size;
  return record;
}

void answer_read(Hdf5File& h5, const Hdf5Variable& variable) {
  const std::string& name = variable.name;
  Hdf5Handle dataset{H5Dopen2(h5.root.id, name.c_str(), h5.dataset_access.id), H5Dclose};
  if (dataset.id < 0) refuse(h5, name, "is corrupt: its header is damaged");
  Layout layout;
  {
    Hdf5Handle type{H5Dget_type(dataset.id), H5Tclose};
    const H5T_class_t stored_class = type.id < 0 ? H5T_NO_CLASS : H5Tget_class(type.id);
    const std::string no_numbers = "is of class " + quoted_name(variable.class_text) + " but does not store numbers";
    const bool numbers = variable.is_complex ? stored_class == H5T_COMPOUND
                                             : stored_class == H5T_INTEGER || stored_class == H5T_FLOAT;
    if (!numbers) refuse_variable(name, no_numbers);
    layout.element_size = static_cast<uint32_t>(H5Tget_size(type.id));
    bool known = false;
    if (variable.is_complex) {
      // A complex element's real part, as matio names it (h5py: "r").
      int member = H5Tget_member_index(type.id, "real");
      if (member < 0) member = H5Tget_member_index(type.id, "r");
      if (member < 0) refuse_variable(name, no_numbers);
      Hdf5Handle real{H5Tget_member_type(type.id, static_cast<unsigned>(member)), H5Tclose};
      layout.value_offset = static_cast<uint32_t>(H5Tget_member_offset(type.id, static_cast<unsigned>(member)));
      known = real.id >= 0 && number_type(real.id, layout);
    } else {
      known = number_type(type.id, layout);
    }
    if (!known || layout.element_size == 0 || layout.value_offset > layout.element_size ||
        layout.number_size > layout.element_size - layout.value_offset) {
      refuse_variable(name, "stores its numbers in a type this reader does not take");
    }
  }
  // The dataset must hold every element (an empty array's stored dimensions
  // may claim others).
  uint64_t count = 1;
  for (int64_t d : variable.shape) {
    if (!multiply(count, static_cast<uint64_t>(d), count)) refuse_unreadable(name);
  }
  {
    Hdf5Handle space{H5Dget_space(dataset.id), H5Sclose};
    if (space.id < 0 || H5Sget_simple_extent_npoints(space.id) != static_cast<hssize_t>(count)) {
      refuse_unreadable(name);
    }
  }
  // Its storage as the listing checked it.
  const DatasetStorage& storage = variable.storage;
  if (storage.declared == 0) refuse_unreadable(name);
  layout.dims = storage.dims;
  if (storage.layout == H5D_CHUNKED) {
    layout.storage = hdf5_protocol::Storage::Chunked;
    layout.chunk = storage.chunk;
    layout.filters = storage.filters;
    layout.chunk_options = storage.chunk_options;
  } else if (storage.layout == H5D_COMPACT) {
    layout.storage = hdf5_protocol::Storage::Compact;
    layout.stored_bytes = storage.declared;
  } else {
    layout.storage = hdf5_protocol::Storage::Contiguous;
    layout.address = H5Dget_offset(dataset.id);
    layout.stored_bytes = storage.declared;
  }
  MessageWriter message(static_cast<uint8_t>(Answer::Layout));
  write_layout(message, layout);
  send(message);

  if (layout.storage == hdf5_protocol::Storage::Compact) {
    // A compact dataset's data sits in its header (64 KiB at most), read as stored.
    if (storage.declared > 65536) refuse_variable(name, "is corrupt: its header is damaged");
    std::string bytes(static_cast<size_t>(storage.declared), '\0');
    Hdf5Handle type{H5Dget_type(dataset.id), H5Tclose};
    if (type.id < 0 || H5Dread(dataset.id, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0) {
      refuse(h5, name, "is corrupt: its data cannot be read");
    }
    send(MessageWriter(static_cast<uint8_t>(Answer::Compact)).text(bytes));
  } else if (layout.storage == hdf5_protocol::Storage::Chunked) {
    // Each chunk of the grid, looked up by its place.
    const size_t rank = layout.dims.size();
    std::vector<hsize_t> position(rank, 0);
    std::vector<ChunkRecord> records;
    ChunkBuffer buffer;
    const auto flush = [&] {
      MessageWriter chunks(static_cast<uint8_t>(Answer::Chunks));
      chunks.u32(static_cast<uint32_t>(records.size()));
      for (const ChunkRecord& record : records) chunks.u32(record.filter_mask).u64(record.address).u64(record.stored_bytes);
      send(chunks);
      records.clear();
    };
    for (bool more = true; more;) {
      records.push_back(find_chunk(h5, dataset.id, name, position, buffer));
      if (records.size() == kChunksPerMessage) flush();
      // The next place in the grid, the last dimension fastest.
      more = false;
      for (size_t axis = rank; axis-- > 0;) {
        position[axis] += layout.chunk[axis];
        if (position[axis] < layout.dims[axis]) {
          more = true;
          break;
        }
        position[axis] = 0;
      }
    }
    if (!records.empty()) flush();
  }
  send(MessageWriter(static_cast<uint8_t>(Answer::Done)));
}

// The file and what to take with it: the Assign request, its descriptor put
// at kSceneFd. False when the request is anything else.
bool receive_assignment(Limits& limits, bool& with_filter) {
  uint32_t size = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec part{&size, sizeof(size)};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got = 0;
  do {
    got = ::recvmsg(kChannelFd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  const cmsghdr* descriptors = CMSG_FIRSTHDR(&header);
  if (descriptors == nullptr || descriptors->cmsg_level != SOL_SOCKET || descriptors->cmsg_type != SCM_RIGHTS ||
      descriptors->cmsg_len != CMSG_LEN(sizeof(int))) {
    return false;
  }
  int file = -1;
  std::memcpy(&file, CMSG_DATA(descriptors), sizeof(int));
  if (file != kSceneFd && (::dup2(file, kSceneFd) != kSceneFd || ::close(file) != 0)) return false;
  // The rest of the request (a stream may give it in more than one piece).
  if (got < 4 && !read_exactly(reinterpret_cast<char*>(&size) + got, 4 - static_cast<size_t>(got))) return false;
  if (size == 0 || size > kMaxMessageBytes) return false;
  std::string request(size, '\0');
  if (!read_exactly(request.data(), size)) return false;
  MessageReader in(request);
  if (in.u8() != static_cast<uint8_t>(Request::Assign)) return false;
  limits.cpu_seconds = in.u64();
  limits.address_space = in.u64();
  with_filter = in.flag();
  in.end();
  return limits.cpu_seconds > 0 && limits.address_space > 0;
}

// A call the confinement forbids, for the programs' tests: opening a file,
// or with `target` a signal to that process. Where the filter is in place
// the process ends here.
void probe(pid_t target) {
  flush();
  if (target > 0) {
    ::syscall(SYS_tgkill, target, target, SIGKILL);
  } else {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) ::close(fd);
  }
  send(MessageWriter(static_cast<uint8_t>(Answer::Done)));
}

// Memory made ready while there is no file yet: each page a new process
// touches first costs a fault (dearly on a virtual machine), and HDF5 takes
// a few MiB for every file it opens, its metadata cache first. Freed memory
// stays with the process for HDF5 to take.
void ready_memory() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  constexpr size_t kReady = 4 << 20;
  unsigned char* block = static_cast<unsigned char*>(std::malloc(kReady));
  if (block == nullptr) return;
  // Whole pages inside the block, faulted in by one call where the system can.
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(block) + kReady) & ~(page - 1);
  if (last <= first || ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0) {
    std::memset(block, 0, kReady);
  }
  std::free(block);
}

int serve() {
  // Never outliving the program that started it: in a process group of its
  // own, the signals that end the program's job do not reach it. The
  // program made the channel, so it is the channel's peer; where it has
  // already ended, so has this process. (The signal comes when the thread
  // that started this process ends: the programs read their scenes on
  // their main thread.)
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ucred peer{};
  socklen_t peer_size = sizeof(peer);
  if (::getsockopt(kChannelFd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || ::getppid() != peer.pid) return 0;

  // Nothing of the programs' but the channel comes along.
  close_range(kChannelFd + 1, ~0U, 0);

  // HDF5 readied while there is no file yet. It reports failures on its
  // error stack only; they are worded here.
  if (H5open() < 0) return 2;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  // No filter comes from a plugin: chunks are inflated by the programs.
  H5PLset_loading_state(0);
  const H5FD_class_t driver_class = scene_driver_class();
  const hid_t driver = H5FDregister(&driver_class);
  const hid_t file_access = H5Pcreate(H5P_FILE_ACCESS);
  if (driver < 0 || file_access < 0 || H5Pset_driver(file_access, driver, nullptr) < 0) return 2;
  // Memory too, unless the file is already there to be read.
  char next = 0;
  if (::recv(kChannelFd, &next, 1, MSG_PEEK | MSG_DONTWAIT) != 1) ready_memory();

  // Then the file, and the confinement before a byte of it is read.
  Limits limits;
  bool with_filter = true;
  if (!receive_assignment(limits, with_filter)) return 0;
  struct stat file_status {};
  if (::fstat(kSceneFd, &file_status) != 0) return 2;
  scene_size = static_cast<uint64_t>(file_status.st_size);
  set_limits(limits);
  const bool filtered = with_filter && load_filter();
  send(MessageWriter(static_cast<uint8_t>(Answer::Started)).u8(filtered ? 1 : 0));

  Hdf5File h5;
  std::vector<Hdf5Variable> variables;
  try {
    variables = list_variables(h5, file_access);
  } catch (const Refusal& refusal) {
    answer_refusal(refusal);
    flush();
    return 0;
  }
  for (const Hdf5Variable& variable : variables) {
    MessageWriter message(static_cast<uint8_t>(Answer::Variable));
    message.text(variable.name).u32(static_cast<uint32_t>(variable.class_type));
    message.u8(variable.is_logical).u8(variable.is_complex).u32(static_cast<uint32_t>(variable.shape.size()));
    for (int64_t d : variable.shape) message.u64(static_cast<uint64_t>(d));
    send(message);
  }
  send(MessageWriter(static_cast<uint8_t>(Answer::Listed)));

  std::string request;
  while (receive(request)) {
    MessageReader in(request);
    const uint8_t kind = in.u8();
    if (kind == static_cast<uint8_t>(Request::Probe)) {
      const uint32_t target = in.u32();
      in.end();
      probe(static_cast<pid_t>(target));
      continue;
    }
    if (kind != static_cast<uint8_t>(Request::Read)) return 2;
    const uint32_t index = in.u32();
    in.end();
    if (index >= variables.size()) return 2;
    try {
      answer_read(h5, variables[index]);
    } catch (const Refusal& refusal) {
      answer_refusal(refusal);
    }
  }
  return 0;
}

}  // namespace
}  // namespace velkor

int main() {
  try {
    return velkor::serve();
  } catch (const std::bad_alloc&) {
    // Out of memory (HDF5's allocation failures are thrown as this too):
    // the programs name the limit.
    return velkor::hdf5_protocol::kExitOutOfMemory;
  } catch (...) {
    // A malformed request: the programs see the process end.
    return 3;
  }
}
