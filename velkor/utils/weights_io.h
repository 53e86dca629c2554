#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <c10/util/Optional.h>
#include <torch/torch.h>

namespace velkor {

// Weight files in PyTorch's own format: a zip archive holding archive/data.pkl
// (a protocol-2 pickle), archive/data/0, archive/data/1, ... (raw tensor
// storages) and archive/version. Python reads these files with
// torch.load(path, weights_only=True): the pickle names no global besides the
// tensor rebuild function, storage types and collections.OrderedDict.
//
// Records are c10::IValue trees made of dicts (string or int keys, insertion
// order kept), lists, strings, ints, doubles, bools, None and tensors. Build
// them with the helpers below, e.g.
//   auto record = new_record();
//   record.insert("d_model", int64_t{64});
//   record.insert("ssm_state", state_dict_to_ivalue(state_dict(*encoder)));
//   write_record(record, path);

// A module's parameters and buffers under their dot-joined paths.
using StateDict = torch::OrderedDict<std::string, torch::Tensor>;

// PyTorch's state_dict() order: walking modules in registration order, each
// module's own parameters, then its own buffers, then its children. Tensors are
// the module's own (not copies), detached from autograd.
StateDict state_dict(const torch::nn::Module& module);

// A snapshot of a module's state: fresh CPU tensors (one copy each, never a
// view of the module's own), in state_dict() order. Used to keep best weights.
StateDict cpu_copy(const torch::nn::Module& module);

// Strict load: the keys must match the module's exactly, every shape must
// agree and every tensor must be of the kind of its parameter or buffer
// (floating point for floating point, integer for integer: no complex or bool
// values, whose conversion would lose them), and every value must fit the
// parameter's type once converted (a float64 of 1e300 is no 32-bit float:
// it would become an infinity); otherwise throws ValueError naming every
// missing key, unexpected key and mismatch, and the module is left
// unchanged. Values are copied in place (converted to each parameter's dtype
// and device) without autograd.
void load_state_dict(torch::nn::Module& module, const StateDict& state);

// What a value read from a file is, in this program's words for messages:
// "an integer", "a float", "a boolean", "a string", "None", "a list",
// "a tuple", "a dict", "a tensor of 32-bit floats", ...
std::string value_kind(const c10::IValue& value);
// What a tensor's elements are: "32-bit floats", "64-bit integers",
// "booleans", "complex numbers of 64-bit floats", ...
std::string element_kind(torch::ScalarType dtype);

// The first element of `tensor`, a floating-point tensor, that is finite but
// would not be once converted to `dtype` (a float64 beyond the largest
// float32 becomes an infinity), or std::nullopt when there is none.
std::optional<double> first_value_beyond(const torch::Tensor& tensor, torch::ScalarType dtype);

// Empty ordered dicts and lists of any element type, for building records.
c10::impl::GenericDict new_record();          // string keys
c10::impl::GenericDict new_int_keyed_record();  // int keys
c10::impl::GenericList new_record_list();

// The number of weights a stored state dict really holds: the sum of its
// tensors' element counts. Views that overlap (a file can make many tensors
// of one stored block) could claim far more than the file holds, so a state
// dict whose tensors claim more bytes than the storages under them is refused
// with a ValueError naming `what`.
int64_t stored_weight_count(const StateDict& state, const std::string& what);

// StateDict <-> record (a dict from string to tensor, same order).
c10::IValue state_dict_to_ivalue(const StateDict& state);
// Throws ValueError (mentioning `what`) when `value` is not a dict whose keys
// are strings and whose values are tensors.
StateDict state_dict_from_ivalue(const c10::IValue& value,
                                 const std::string& what = "state dictionary");

// Writes any record; tensors are stored as CPU copies. The file is replaced
// atomically (write_file_atomically, files.h): the data goes to a temporary
// file beside it that is renamed over it only once complete, so a failed save
// leaves any previous file intact (and removes the temporary file); a symbolic
// link at `path` stays and its file is replaced. Errors (e.g. a missing
// directory) are raised as std::runtime_error naming the path.
void write_record(const c10::IValue& record, const std::string& path);

// How many times its own size the records of a weight archive may hold in all
// once unzipped. Our writer and torch.save store records uncompressed, so a
// real archive holds less than its size.
constexpr uint64_t kMaxUnzipped = 4;

// Reads a file written by write_record or by Python's torch.save (zip format).
// Tensors are placed on `device` when given, else where they were saved
// (CUDA tensors need CUDA). Nothing named in the file is looked up or run, and
// what reading costs is bounded by the file's size: only a regular file is
// read (opened once, never waiting on a FIFO: InputFile, files.h; a file this
// run wrote, such as train's checkpoint, must still hold the bytes it wrote,
// and the bytes checked are the bytes parsed), one that does
// not start as a zip archive is read no further, its records may unzip to at
// most kMaxUnzipped times its size, and the record read may expand to at most
// kMaxExpansion times it, its objects take as much memory at most
// (unpickler.h). The archive's whole directory is checked before any record
// is read: one single-disk archive whose records are stored or deflated,
// unencrypted, whole and apart, with local headers that agree with the
// directory, names unique even regardless of case and all in one top
// folder. Records are found by
// their exact names; each is decoded once at most, a deflated one into its
// declared size, its CRC-32 checked. Stored tensors use the file's bytes in
// place. Throws FileNotFoundError when the file cannot be opened, ValueError
// naming the file when it is not such an archive, is damaged or cut short,
// exceeds those bounds, or holds anything but dicts, lists, strings, numbers,
// bools, None and tensors. A failed allocation is thrown as such.
c10::IValue read_record(const std::string& path,
                        c10::optional<torch::Device> device = c10::nullopt);

// Shorthands for state-dictionary files (best_model.pth, encoder weights).
void write_state_dict(const StateDict& state, const std::string& path);
StateDict read_state_dict(const std::string& path,
                          c10::optional<torch::Device> device = c10::nullopt);

namespace detail {

// Shared with the models file (pickle_io).

// Copy of a record's containers with every tensor on the CPU, contiguous and
// owning a storage of exactly its own elements (tensors already so are
// shared, not copied). Throws ValueError for kinds a record cannot hold.
c10::IValue to_cpu_record(const c10::IValue& value);

// The whole content of a file that must start with one of `starts` (the magic
// bytes of the formats read), opened once as an InputFile (files.h: never
// blocks, regular files only) and read from what was opened. The first bytes
// are read first: a file that starts otherwise is read no further; a file
// shorter than its magic comes back whole, for the parser to refuse. Throws
// as InputFile does when the file cannot be opened, is not a regular file or
// cannot be read, ValueError(`refusal`) when it starts otherwise.
std::string read_whole_file(const std::string& path, const std::vector<std::string>& starts,
                            const std::string& refusal);

}  // namespace detail
}  // namespace velkor
