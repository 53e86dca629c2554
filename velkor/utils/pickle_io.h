#pragma once

// Plain pickle files (the VUZE models file): one protocol-4 pickle holding a
// record, with every tensor encoded as Python's own pickle.dumps encodes a CPU
// tensor:
//   torch._utils._rebuild_tensor_v2(
//       torch.storage._load_from_bytes(<legacy torch.save bytes of the storage>),
//       offset, size, stride, requires_grad, collections.OrderedDict())
// so that Python's plain pickle.load returns the same record with real
// tensors, and a record that Python's pickle.dump writes (state dicts as
// collections.OrderedDict, with or without their _metadata) reads back here.
//
// Records are c10::IValue trees of dicts (string or int keys, insertion order
// kept), lists, strings, ints, doubles, bools, None and tensors, as for the
// weight files (weights_io.h).

#include <string>

#include <c10/util/Optional.h>
#include <torch/torch.h>

namespace velkor {

// What a read saw of the numbers it copied, for checks that would otherwise
// walk every stored value once more.
struct PickleReadReport {
  // No tensor storage read holds a floating-point NaN or infinity, nor a
  // float64 of 2^127 or more in magnitude, where the largest 32-bit floats
  // end (the networks hold their weights as 32-bit floats). Set, the weights
  // need no check of their own; unset, some may not fit.
  bool all_fit_float32 = true;
};

// The pickle bytes of `record`.
std::string pickle_dumps(const c10::IValue& record);

// Restricted reader: rebuilds only dicts (and collections.OrderedDict), lists,
// tuples, strings, numbers, bools, None and tensors. Any other global, and
// every opcode that would call or build another object, is refused before
// anything is looked up; every length and offset is checked against the data,
// and nothing is allocated beyond what the data holds. Objects the data
// shares stay shared (one bytes object is one storage, its tensors views of
// it), and a record that would expand to more than kMaxExpansion times the
// data's size, or whose objects would take more memory than that, is refused
// (unpickler.h), so that neither reading nor walking the record costs more
// than the data justifies. Tensors are placed on
// `device` when given, else on the CPU. Throws ValueError, mentioning `what`
// (e.g. the file name), for anything it cannot read or refuses; a failed
// allocation is thrown as such.
c10::IValue pickle_loads(const std::string& bytes, const std::string& what = "pickle data",
                         c10::optional<torch::Device> device = c10::nullopt,
                         PickleReadReport* report = nullptr);

// pickle_dumps written to `path` atomically (write_file_atomically, files.h:
// temporary file beside it, fsync, rename; through a symbolic link, the file
// it leads to), so an earlier file stays whole until the new one is complete.
// Throws std::runtime_error naming the path.
void write_pickle_file(const c10::IValue& record, const std::string& path);

// Reads a file written by write_pickle_file or by Python's pickle.dump: a
// regular file only (a FIFO or device is refused without waiting on it),
// opened once; one that does not start as a pickle is read no further.
// Throws FileNotFoundError when it cannot be opened, ValueError naming the
// file otherwise (see pickle_loads).
c10::IValue read_pickle_file(const std::string& path,
                             c10::optional<torch::Device> device = c10::nullopt,
                             PickleReadReport* report = nullptr);

}  // namespace velkor
