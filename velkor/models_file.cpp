#include "velkor/models_file.h"

#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velkor/utils/errors.h"
#include "velkor/utils/pickle_io.h"

namespace velkor {

namespace {

std::optional<c10::IValue> lookup(const c10::impl::GenericDict& dict, const std::string& key) {
  const auto it = dict.find(c10::IValue(key));
  if (it == dict.end()) return std::nullopt;
  return it->value();
}

c10::impl::GenericDict as_dict(const c10::IValue& value, const std::string& what) {
  if (!value.isGenericDict()) throw TypeError(what + " must be a dict, got " + value.tagKind());
  return value.toGenericDict();
}

c10::IValue field(const c10::impl::GenericDict& dict, const std::string& key, const std::string& what) {
  std::optional<c10::IValue> value = lookup(dict, key);
  if (!value) throw KeyError(what + " has no key '" + key + "'");
  return *value;
}

int64_t as_int(const c10::IValue& value, const std::string& key, const std::string& what) {
  if (!value.isInt()) throw TypeError(what + " '" + key + "' must be an int, got " + value.tagKind());
  return value.toInt();
}

int64_t int_field(const c10::impl::GenericDict& dict, const std::string& key, const std::string& what) {
  return as_int(field(dict, key, what), key, what);
}

std::vector<int64_t> int_list_from_ivalue(const c10::IValue& value, const std::string& what) {
  // A reader may hand back a typed int list.
  if (value.isIntList()) return value.toIntVector();
  if (!value.isList()) throw TypeError(what + " must be a list, got " + value.tagKind());
  std::vector<int64_t> out;
  for (const c10::IValue& item : value.toListRef()) {
    if (!item.isInt()) throw TypeError(what + " must hold ints");
    out.push_back(item.toInt());
  }
  return out;
}

c10::IValue int_list_to_ivalue(const std::vector<int64_t>& values) {
  c10::impl::GenericList list = new_record_list();
  for (int64_t v : values) list.push_back(v);
  return list;
}

ClassIdMap class_id_map_from_ivalue(const c10::IValue& value, const std::string& what) {
  ClassIdMap map;
  for (const auto& entry : as_dict(value, what)) {
    if (!entry.key().isInt() || !entry.value().isInt()) throw TypeError(what + " must map ints to ints");
    map[entry.key().toInt()] = entry.value().toInt();
  }
  return map;
}

c10::IValue class_id_map_to_ivalue(const ClassIdMap& map) {
  c10::impl::GenericDict dict = new_int_keyed_record();
  for (const auto& [key, value] : map) dict.insert(key, value);
  return dict;
}

StateDict stored_state_dict(const c10::IValue& value, const std::string& what) {
  StateDict state = state_dict_from_ivalue(value, what);
  stored_weight_count(state, what);
  return state;
}

// `width` when it lies within the encoder widths' bounds; else a ValueError naming `key`.
int64_t checked_encoder_width(int64_t width, const std::string& key) {
  if (width < kMinEncoderWidth || width > kMaxEncoderWidth) {
    throw ValueError("'" + key + "' must be between " + std::to_string(kMinEncoderWidth) + " and " +
                     std::to_string(kMaxEncoderWidth) + ", got " + std::to_string(width));
  }
  return width;
}

// The network sizes in their stored key order.
void insert_network_sizes(c10::impl::GenericDict& dict, const MarrowickOptions& network) {
  dict.insert("num_classes", network.num_classes());
  dict.insert("num_bands", network.num_bands());
  dict.insert("num_filters", network.num_filters());
  dict.insert("num_blocks", network.num_blocks());
  dict.insert("base_filters", network.base_filters());
}

TreeNode tree_node_from_ivalue(const c10::IValue& value, std::unordered_set<const void*>& seen) {
  if (!value.isGenericDict()) throw TypeError("class-tree node must be a dict, got " + value.tagKind());
  // The reader keeps shared objects shared: a subtree stored once and linked
  // from many places would be walked (and built) once per path, which grows
  // exponentially with the depth.
  if (!seen.insert(value.internalToPointer()).second) {
    throw ValueError("class tree is not a tree: a node is reached twice (a shared subtree or a loop)");
  }
  const c10::impl::GenericDict dict = value.toGenericDict();
  for (const char* key : {"classes", "depth", "left", "right"}) {
    if (dict.find(key) == dict.end()) throw KeyError(std::string("class-tree node has no key '") + key + "'");
  }
  if (dict.size() != 4) throw KeyError("class-tree node must have exactly the keys classes, depth, left, right");

  TreeNode node;
  node.classes = int_list_from_ivalue(dict.at("classes"), "class-tree node 'classes'");
  node.depth = as_int(dict.at("depth"), "depth", "class-tree node");
  const c10::IValue left = dict.at("left");
  const c10::IValue right = dict.at("right");
  if (left.isNone() != right.isNone()) throw ValueError("class-tree node must have both children or neither");
  if (!left.isNone()) {
    node.left = std::make_shared<TreeNode>(tree_node_from_ivalue(left, seen));
    node.right = std::make_shared<TreeNode>(tree_node_from_ivalue(right, seen));
  }
  return node;
}

// Node id -> whether the node has children, for every node of the tree.
void collect_node_ids(const TreeNode& node, const std::string& id, std::unordered_map<std::string, bool>& ids) {
  ids.emplace(id, !node.is_leaf());
  if (node.left) collect_node_ids(*node.left, id + "_L", ids);
  if (node.right) collect_node_ids(*node.right, id + "_R", ids);
}

int64_t encoder_width(const c10::impl::GenericDict& record, const std::string& key, int64_t fallback) {
  const std::optional<c10::IValue> value = lookup(record, key);
  if (!value) return fallback;
  return checked_encoder_width(as_int(*value, key, "models file"), key);
}

// The entries of the trained-models record that the cascade can reach, in
// their stored order; notes the first node with children that lacks a key
// of its routing head.
TrainedModels reachable_trained_models(const c10::IValue& value, const TreeNode& tree,
                                       std::optional<std::string>& missing_routing_key) {
  std::unordered_map<std::string, bool> node_ids;
  collect_node_ids(tree, "root", node_ids);
  TrainedModels models;
  for (const auto& entry : as_dict(value, "trained-models record")) {
    if (!entry.key().isString()) continue;  // no node has such an id
    const std::string& id = entry.key().toStringRef();
    const auto node = node_ids.find(id);
    if (node == node_ids.end()) continue;
    try {
      models.insert(id, node_result_from_ivalue(entry.value()));
    } catch (const KeyError& error) {
      throw KeyError("node '" + id + "': " + error.what());
    } catch (const std::logic_error& error) {
      throw ValueError("node '" + id + "': " + error.what());
    }
    const bool has_children = node->second;
    if (!has_children || missing_routing_key) continue;
    const c10::impl::GenericDict dict = entry.value().toGenericDict();
    const std::optional<c10::IValue> router = lookup(dict, "router_state");
    if (!router) {
      missing_routing_key = "node '" + id + "' has no key 'router_state'";
    } else if (!router->isNone() && !lookup(dict, "d_model")) {
      missing_routing_key = "node '" + id + "' has no key 'd_model'";
    }
  }
  return models;
}

}  // namespace

// ---------------------------------------------------------------------------
// The file.

c10::IValue models_file_record(const ModelsFile& models) {
  c10::impl::GenericDict record = new_record();
  record.insert("trained_models", trained_models_to_ivalue(models.trained_models));
  record.insert("tree", tree_to_ivalue(models.tree));
  if (models.ssm_state) record.insert("ssm_state", *models.ssm_state);
  record.insert("d_model", models.d_model);
  record.insert("d_state", models.d_state);
  return record;
}

void write_models_file(const ModelsFile& models, const std::string& path) {
  write_pickle_file(models_file_record(models), path);
}

ModelsFile read_models_file(const std::string& path) {
  const c10::IValue checkpoint = read_pickle_file(path);
  const std::string where = "models file " + path;
  if (!checkpoint.isGenericDict()) throw ValueError(where + " must hold a dict, got " + checkpoint.tagKind());
  const c10::impl::GenericDict record = checkpoint.toGenericDict();

  const std::optional<c10::IValue> trained_models = lookup(record, "trained_models");
  if (!trained_models) throw KeyError(where + " has no key 'trained_models'");
  const std::optional<c10::IValue> tree = lookup(record, "tree");
  if (!tree) throw KeyError(where + " has no key 'tree'");

  // Convert now, so that a record of the wrong shape fails here, naming what
  // is wrong, rather than somewhere inside a pass.
  ModelsFile models;
  try {
    models.tree = tree_from_ivalue(*tree);
    models.trained_models = reachable_trained_models(*trained_models, models.tree, models.missing_routing_key);
    models.d_model = encoder_width(record, "d_model", models.d_model);
    models.d_state = encoder_width(record, "d_state", models.d_state);
  } catch (const KeyError& error) {
    throw KeyError(where + ": " + error.what());
  } catch (const std::logic_error& error) {  // TypeError, ValueError
    throw ValueError(where + ": " + error.what());
  }
  models.ssm_state = lookup(record, "ssm_state");
  return models;
}

// ---------------------------------------------------------------------------
// Records.

c10::IValue tree_to_ivalue(const TreeNode& tree) {
  c10::impl::GenericDict dict = new_record();
  dict.insert("classes", int_list_to_ivalue(tree.classes));
  dict.insert("depth", tree.depth);
  dict.insert("left", tree.left ? tree_to_ivalue(*tree.left) : c10::IValue());
  dict.insert("right", tree.right ? tree_to_ivalue(*tree.right) : c10::IValue());
  return dict;
}

TreeNode tree_from_ivalue(const c10::IValue& value) {
  std::unordered_set<const void*> seen;
  return tree_node_from_ivalue(value, seen);
}

c10::IValue forest_record_to_ivalue(const ForestRecord& record) {
  c10::impl::GenericDict dict = new_record();
  dict.insert("state_dict", state_dict_to_ivalue(record.state_dict));
  dict.insert("global_to_local", class_id_map_to_ivalue(record.global_to_local));
  dict.insert("local_to_global", class_id_map_to_ivalue(record.local_to_global));
  insert_network_sizes(dict, record.network);
  return dict;
}

ForestRecord forest_record_from_ivalue(const c10::IValue& value) {
  const std::string what = "forest record";
  const c10::impl::GenericDict dict = as_dict(value, what);
  ForestRecord record;
  record.state_dict = stored_state_dict(field(dict, "state_dict", what), what + " 'state_dict'");
  if (const std::optional<c10::IValue> map = lookup(dict, "global_to_local")) {
    record.global_to_local = class_id_map_from_ivalue(*map, what + " 'global_to_local'");
  }
  if (const std::optional<c10::IValue> map = lookup(dict, "local_to_global")) {
    record.local_to_global = class_id_map_from_ivalue(*map, what + " 'local_to_global'");
  }
  // In their stored order, so the first missing or mistyped one is reported.
  const int64_t num_classes = int_field(dict, "num_classes", what);
  const int64_t num_bands = int_field(dict, "num_bands", what);
  record.network = MarrowickOptions(num_bands, num_classes)
                       .num_filters(int_field(dict, "num_filters", what))
                       .num_blocks(int_field(dict, "num_blocks", what))
                       .base_filters(int_field(dict, "base_filters", what));
  return record;
}

c10::IValue node_result_to_ivalue(const NodeResult& result) {
  c10::impl::GenericList forests = new_record_list();
  for (const ForestRecord& forest : result.forests) forests.push_back(forest_record_to_ivalue(forest));
  c10::impl::GenericDict dict = new_record();
  dict.insert("forests", forests);
  dict.insert("router_state", result.router_state ? state_dict_to_ivalue(*result.router_state) : c10::IValue());
  dict.insert("node_classes", int_list_to_ivalue(result.node_classes));
  insert_network_sizes(dict, result.network);
  dict.insert("d_model", result.d_model);
  return dict;
}

NodeResult node_result_from_ivalue(const c10::IValue& value) {
  const std::string what = "node result";
  const c10::impl::GenericDict dict = as_dict(value, what);
  NodeResult result;
  const c10::IValue forests = field(dict, "forests", what);
  if (!forests.isList()) throw TypeError(what + " 'forests' must be a list, got " + forests.tagKind());
  for (const c10::IValue& forest : forests.toListRef()) {
    result.forests.push_back(forest_record_from_ivalue(forest));
  }
  // The first forest's class map stands for all of them.
  if (!result.forests.empty()) field(forests.toListRef()[0].toGenericDict(), "local_to_global", "forest record");
  // A routing head is usable only with its width: without "d_model" the node
  // has none (a pass that would read one refuses the file, see
  // ModelsFile::missing_routing_key).
  const std::optional<c10::IValue> router = lookup(dict, "router_state");
  const std::optional<c10::IValue> d_model = lookup(dict, "d_model");
  if (router && !router->isNone() && d_model) {
    result.router_state = stored_state_dict(*router, what + " 'router_state'");
  }

  // Not read by inference; taken when present.
  if (const std::optional<c10::IValue> classes = lookup(dict, "node_classes")) {
    result.node_classes = int_list_from_ivalue(*classes, what + " 'node_classes'");
  }
  const auto size = [&](const char* key, int64_t fallback) {
    const std::optional<c10::IValue> v = lookup(dict, key);
    return v ? as_int(*v, key, what) : fallback;
  };
  result.network = MarrowickOptions(size("num_bands", 0), size("num_classes", 0))
                       .num_filters(size("num_filters", 0))
                       .num_blocks(size("num_blocks", 0))
                       .base_filters(size("base_filters", 0));
  result.d_model = d_model ? as_int(*d_model, "d_model", what) : 0;
  // The head reads the encoder's fingerprints: its width has their bounds.
  if (result.router_state) checked_encoder_width(result.d_model, "d_model");
  return result;
}

c10::IValue trained_models_to_ivalue(const TrainedModels& models) {
  c10::impl::GenericDict dict = new_record();
  for (const auto& item : models) dict.insert(item.key(), node_result_to_ivalue(item.value()));
  return dict;
}

TrainedModels trained_models_from_ivalue(const c10::IValue& value) {
  TrainedModels models;
  for (const auto& entry : as_dict(value, "trained-models record")) {
    if (!entry.key().isString()) throw TypeError("trained-models record must be keyed by node id strings");
    models.insert(entry.key().toStringRef(), node_result_from_ivalue(entry.value()));
  }
  return models;
}

}  // namespace velkor
