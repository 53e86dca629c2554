#pragma once

// The VUZE models file: what dovrik writes after training and predict reads
// back. One pickle (protocol 4) holding a dict with the keys, in this order:
//   "trained_models"  node id -> node result (trained_models.h)
//   "tree"            the class tree, nested node dicts (orthane.h)
//   "ssm_state"       the frozen spectral encoder's state dict, CPU tensors
//   "d_model", "d_state"  the encoder's widths
// This module owns the layout: the conversions of the records to and from
// the plain values of the file, the writer and the reader.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <torch/torch.h>

#include "velkor/utils/weights_io.h"
#include "velkor/vuze/orthane.h"
#include "velkor/vuze/trained_models.h"

namespace velkor {

// Bounds of the sizes a models file stores, shared by its writer and its
// reader: dovrik refuses other values of its options before any work, and
// the reader refuses a file that holds them. The encoder's widths "d_model"
// and "d_state" (and a routing head's d_model, the encoder's output width)
// lie in [kMinEncoderWidth, kMaxEncoderWidth]: no encoder anyone trains
// comes near the upper bound, and an absurd width is named at once. A
// network's own sizes (forest count, filters, blocks, base filters) need
// only be at least 1: its stored weights must then match them, and those are
// bounded by the file's size.
constexpr int64_t kMinEncoderWidth = 1;
constexpr int64_t kMaxEncoderWidth = 4096;

// The models file's content. On writing every field is stored; on reading the
// trained-models record holds only the entries the cascade can reach (the ids
// of the tree's nodes), and absent widths take their fallbacks.
struct ModelsFile {
  TrainedModels trained_models;
  TreeNode tree;
  // The encoder's state dict as stored. Only a pass that runs the encoder
  // converts it, so a forest-only run never fails on it.
  std::optional<c10::IValue> ssm_state;
  int64_t d_model = 64;
  int64_t d_state = 16;
  // Set on reading: the band count every forest network takes, which is the
  // scene's the file was trained on.
  int64_t num_bands = 0;
  // Set on reading when a node with children has an entry without
  // "router_state", or with a routing head but without "d_model": the
  // KeyError text naming the first such node and key. "soft" and "hybrid"
  // read these keys; "forest" never does.
  std::optional<std::string> missing_routing_key;
};

// The file's record, keys in the stored order; "ssm_state" only when set.
c10::IValue models_file_record(const ModelsFile& models);

// Writes the record to `path` atomically (write_pickle_file). Throws
// std::runtime_error naming the path.
void write_models_file(const ModelsFile& models, const std::string& path);

// Reads the models file at `path` with the restricted pickle reader. Reads
// what prediction uses: "trained_models" and "tree" (each a KeyError when
// missing), "d_model" and "d_state" when present (kMinEncoderWidth ..
// kMaxEncoderWidth), and "ssm_state" as stored. Of the trained-models record
// only the entries the tree reaches are converted. Refuses, before any pass
// could meet it: a class id below 0; a tree whose children do not split
// their parent's classes between them (a class held twice, by a child and
// not its parent, or by the parent and neither child); a node of several
// classes without an entry, or no trained node at all; a node without
// forests; forests whose band counts differ, within a node or across the
// nodes, or from a node's own "num_bands"; a class map that does not fit its
// network; a trained node the cascade reaches whose networks are not those
// of its tree node's classes (the outputs and class maps of each
// forest, and "node_classes"); weights holding NaN or an infinity, or
// float64 weights beyond the largest 32-bit float (forests, routing heads,
// and "ssm_state" when it is a state dict). Throws FileNotFoundError when the file cannot be opened,
// KeyError for a missing key and ValueError for anything else of the wrong
// kind, each naming the file (and the node, where there is one).
ModelsFile read_models_file(const std::string& path);

// Refuses weights holding NaN or an infinity, which would make every pixel's
// scores garbage without an error, and float64 weights beyond the largest
// 32-bit float, which become infinities in the networks: throws ValueError
// "<what>: weight '<key>' holds a non-finite value (nan)" or "... holds
// 1e+300, beyond the largest 32-bit float ..." for the first such tensor.
void check_finite_weights(const StateDict& state, const std::string& what);

// Class ids for messages, ascending, each run of consecutive ids as
// "first..last": "1..6, 9, 12..14". A long list ends after eight runs with
// ", ... (N in all)".
std::string class_ids_text(const std::set<int64_t>& ids);

// ---------------------------------------------------------------------------
// The records as plain values: dicts keyed by strings (the class-id maps by
// ints), lists, ints, None and CPU tensors, keys in the stored order. The
// readers take what inference reads and refuse it, naming the key, when it is
// missing (KeyError) or of the wrong kind (TypeError, ValueError); the keys it
// does not read are taken when present and must then be of their kind.

// A class-tree node: a dict with exactly "classes" (list of ints, none
// negative), "depth" (int), "left" and "right" (node dict or None, both or
// neither). The reader refuses a tree in which a node is reached twice (a
// shared subtree or a loop), then one whose children do not split their
// parent's classes between them, naming nodes by their cascade id
// ("root_L").
c10::IValue tree_to_ivalue(const TreeNode& tree);
TreeNode tree_from_ivalue(const c10::IValue& value);

// A forest record: state_dict, global_to_local, local_to_global, num_classes,
// num_bands, num_filters, num_blocks, base_filters. Read: the state dict and
// the five sizes; the class-id maps when present (local_to_global must map
// outputs 1 .. num_classes - 1 to class ids of at least 0).
c10::IValue forest_record_to_ivalue(const ForestRecord& record);
ForestRecord forest_record_from_ivalue(const c10::IValue& value);

// A node result: forests, router_state, node_classes, num_classes, num_bands,
// num_filters, num_blocks, base_filters, d_model. Read: the forests, at least
// one, all of the same band and output counts, of which the first must hold
// local_to_global (it stands for all); the rest when present (router_state
// None or absent, or no d_model: no routing head; a head's d_model within the
// encoder widths' bounds; num_bands and num_classes, when present, those of
// the forests).
c10::IValue node_result_to_ivalue(const NodeResult& result);
NodeResult node_result_from_ivalue(const c10::IValue& value);

// Node id -> node result, every entry.
c10::IValue trained_models_to_ivalue(const TrainedModels& models);
TrainedModels trained_models_from_ivalue(const c10::IValue& value);

}  // namespace velkor
