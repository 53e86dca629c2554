#pragma once

// The trained-models record of the VUZE cascade: what node training produces
// and what inference and the models file read. Header-only, so that a library
// that only stores or reads the record need not link node training.
//
// The records are plain structs whose fields stand in their stored key order;
// the *_to_ivalue / *_from_ivalue functions turn them into the dicts, lists,
// ints, None and CPU tensors of the models file and back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/models/marrowick.h"
#include "velkor/utils/errors.h"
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

// Conversions to the models file's plain values (dicts keyed by strings, the
// class-id maps keyed by ints, lists, ints, None, CPU tensors) and back. The
// readers accept what the writers produce and what the file reader returns;
// a missing key is a KeyError, a value of the wrong kind a TypeError, both
// naming the key.
inline c10::IValue forest_record_to_ivalue(const ForestRecord& record);
inline ForestRecord forest_record_from_ivalue(const c10::IValue& value);
inline c10::IValue node_result_to_ivalue(const NodeResult& result);
inline NodeResult node_result_from_ivalue(const c10::IValue& value);
inline c10::IValue trained_models_to_ivalue(const TrainedModels& models);
inline TrainedModels trained_models_from_ivalue(const c10::IValue& value);

// ---------------------------------------------------------------------------
// Record readers and writers shared by the conversions.

namespace record_detail {

inline c10::impl::GenericDict as_dict(const c10::IValue& value, const std::string& what) {
  if (!value.isGenericDict()) {
    throw TypeError(what + " must be a dict, got " + value.tagKind());
  }
  return value.toGenericDict();
}

inline c10::IValue field(const c10::impl::GenericDict& dict, const std::string& key,
                         const std::string& what) {
  auto it = dict.find(c10::IValue(key));
  if (it == dict.end()) {
    throw KeyError(what + " has no key '" + key + "'");
  }
  return it->value();
}

inline int64_t int_field(const c10::impl::GenericDict& dict, const std::string& key,
                         const std::string& what) {
  const c10::IValue value = field(dict, key, what);
  if (!value.isInt()) {
    throw TypeError(what + " '" + key + "' must be an int, got " + value.tagKind());
  }
  return value.toInt();
}

// The network sizes, written and read in their stored key order (the first
// missing or mistyped key is the one reported).
inline void insert_network_sizes(c10::impl::GenericDict& dict, const MarrowickOptions& network) {
  dict.insert("num_classes", network.num_classes());
  dict.insert("num_bands", network.num_bands());
  dict.insert("num_filters", network.num_filters());
  dict.insert("num_blocks", network.num_blocks());
  dict.insert("base_filters", network.base_filters());
}

inline MarrowickOptions network_sizes(const c10::impl::GenericDict& dict, const std::string& what) {
  const int64_t num_classes = int_field(dict, "num_classes", what);
  const int64_t num_bands = int_field(dict, "num_bands", what);
  MarrowickOptions network(num_bands, num_classes);
  network.num_filters(int_field(dict, "num_filters", what));
  network.num_blocks(int_field(dict, "num_blocks", what));
  network.base_filters(int_field(dict, "base_filters", what));
  return network;
}

inline ClassIdMap class_id_map_from_ivalue(const c10::IValue& value, const std::string& what) {
  ClassIdMap map;
  for (const auto& entry : as_dict(value, what)) {
    if (!entry.key().isInt() || !entry.value().isInt()) {
      throw TypeError(what + " must map ints to ints");
    }
    map[entry.key().toInt()] = entry.value().toInt();
  }
  return map;
}

inline c10::IValue class_id_map_to_ivalue(const ClassIdMap& map) {
  c10::impl::GenericDict dict = new_int_keyed_record();
  for (const auto& [key, value] : map) dict.insert(key, value);
  return dict;
}

inline std::vector<int64_t> int_list_from_ivalue(const c10::IValue& value, const std::string& what) {
  if (!value.isList()) {
    throw TypeError(what + " must be a list, got " + value.tagKind());
  }
  std::vector<int64_t> out;
  for (const c10::IValue& item : value.toListRef()) {
    if (!item.isInt()) throw TypeError(what + " must hold ints");
    out.push_back(item.toInt());
  }
  return out;
}

}  // namespace record_detail

// ---------------------------------------------------------------------------
// Conversions.

inline c10::IValue forest_record_to_ivalue(const ForestRecord& record) {
  using namespace record_detail;
  c10::impl::GenericDict dict = new_record();
  dict.insert("state_dict", state_dict_to_ivalue(record.state_dict));
  dict.insert("global_to_local", class_id_map_to_ivalue(record.global_to_local));
  dict.insert("local_to_global", class_id_map_to_ivalue(record.local_to_global));
  insert_network_sizes(dict, record.network);
  return dict;
}

inline ForestRecord forest_record_from_ivalue(const c10::IValue& value) {
  using namespace record_detail;
  const std::string what = "forest record";
  const c10::impl::GenericDict dict = as_dict(value, what);
  ForestRecord record;
  record.state_dict = state_dict_from_ivalue(field(dict, "state_dict", what), what + " 'state_dict'");
  record.global_to_local =
      class_id_map_from_ivalue(field(dict, "global_to_local", what), what + " 'global_to_local'");
  record.local_to_global =
      class_id_map_from_ivalue(field(dict, "local_to_global", what), what + " 'local_to_global'");
  record.network = network_sizes(dict, what);
  return record;
}

inline c10::IValue node_result_to_ivalue(const NodeResult& result) {
  using namespace record_detail;
  c10::impl::GenericList forests = new_record_list();
  for (const ForestRecord& forest : result.forests) forests.push_back(forest_record_to_ivalue(forest));
  c10::impl::GenericList classes = new_record_list();
  for (int64_t c : result.node_classes) classes.push_back(c);

  c10::impl::GenericDict dict = new_record();
  dict.insert("forests", forests);
  dict.insert("router_state",
              result.router_state ? state_dict_to_ivalue(*result.router_state) : c10::IValue());
  dict.insert("node_classes", classes);
  insert_network_sizes(dict, result.network);
  dict.insert("d_model", result.d_model);
  return dict;
}

inline NodeResult node_result_from_ivalue(const c10::IValue& value) {
  using namespace record_detail;
  const std::string what = "node result";
  const c10::impl::GenericDict dict = as_dict(value, what);
  NodeResult result;
  const c10::IValue forests = field(dict, "forests", what);
  if (!forests.isList()) {
    throw TypeError(what + " 'forests' must be a list, got " + forests.tagKind());
  }
  for (const c10::IValue& forest : forests.toListRef()) {
    result.forests.push_back(forest_record_from_ivalue(forest));
  }
  const c10::IValue router = field(dict, "router_state", what);
  if (!router.isNone()) {
    result.router_state = state_dict_from_ivalue(router, what + " 'router_state'");
  }
  result.node_classes = int_list_from_ivalue(field(dict, "node_classes", what), what + " 'node_classes'");
  result.network = network_sizes(dict, what);
  result.d_model = int_field(dict, "d_model", what);
  return result;
}

inline c10::IValue trained_models_to_ivalue(const TrainedModels& models) {
  c10::impl::GenericDict dict = new_record();
  for (const auto& item : models) dict.insert(item.key(), node_result_to_ivalue(item.value()));
  return dict;
}

inline TrainedModels trained_models_from_ivalue(const c10::IValue& value) {
  TrainedModels models;
  for (const auto& entry : record_detail::as_dict(value, "trained-models record")) {
    if (!entry.key().isString()) {
      throw TypeError("trained-models record must be keyed by node id strings");
    }
    models.insert(entry.key().toStringRef(), node_result_from_ivalue(entry.value()));
  }
  return models;
}

}  // namespace velkor
