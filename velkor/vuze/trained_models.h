#pragma once

// The trained-models record of the VUZE cascade: what node training produces
// and what inference and the models file read. Header-only, so that a library
// that only stores or reads the record need not link node training.
//
// The records are plain structs whose fields stand in their stored key order;
// models_file.h turns them into the models file's plain values and back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/models/marrowick.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

// Class id -> class id, iterated in ascending key order (the stored order).
using ClassIdMap = std::map<int64_t, int64_t>;

// One trained network of a node. Stored keys, in this order: state_dict,
// global_to_local, local_to_global, then the network's num_classes,
// num_bands, num_filters, num_blocks, base_filters. Marrowick(network) loads
// `state_dict` strictly. use_fp16 is not stored: rebuilt networks leave it off.
struct ForestRecord {
  StateDict state_dict;            // CPU copies, in the network's state_dict order
  ClassIdMap global_to_local;      // global class id -> local id 1..K
  ClassIdMap local_to_global;      // local id 1..K -> global class id
  MarrowickOptions network{0, 0};  // num_classes is K + 1
};

// Everything trained at one node. Stored keys, in this order: forests,
// router_state, node_classes, then the network's num_classes, num_bands,
// num_filters, num_blocks, base_filters, then d_model.
struct NodeResult {
  std::vector<ForestRecord> forests;      // in forest order
  std::optional<StateDict> router_state;  // CPU tensors; none without a routing head
  std::vector<int64_t> node_classes;      // the tree node's classes, in its order
  MarrowickOptions network{0, 0};         // as in every forest record; num_classes is K + 1
  int64_t d_model = 0;                    // input width of the routing head
};

// Node id -> node result, in pre-order ("root", "root_L", "root_L_L", ...).
using TrainedModels = torch::OrderedDict<std::string, NodeResult>;

}  // namespace velkor
