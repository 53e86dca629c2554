#pragma once

#include <string>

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

// Strict load: the keys must match the module's exactly and every shape must
// agree; otherwise throws ValueError naming every missing key, unexpected key
// and mismatched shape, and the module is left unchanged. Values are copied in
// place (converted to each parameter's dtype and device) without autograd.
void load_state_dict(torch::nn::Module& module, const StateDict& state);

// Empty ordered dicts and lists of any element type, for building records.
c10::impl::GenericDict new_record();          // string keys
c10::impl::GenericDict new_int_keyed_record();  // int keys
c10::impl::GenericList new_record_list();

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

// Reads a file written by write_record or by Python's torch.save (zip format).
// Tensors are placed on `device` when given, else where they were saved
// (CUDA tensors need CUDA). Nothing named in the file is looked up or run.
// Throws FileNotFoundError when the file cannot be opened, ValueError naming
// the file when it is not such an archive, is cut short, or holds anything but
// dicts, lists, strings, numbers, bools, None and tensors.
c10::IValue read_record(const std::string& path,
                        c10::optional<torch::Device> device = c10::nullopt);

// Shorthands for state-dictionary files (best_model.pth, encoder weights).
void write_state_dict(const StateDict& state, const std::string& path);
StateDict read_state_dict(const std::string& path,
                          c10::optional<torch::Device> device = c10::nullopt);

}  // namespace velkor
