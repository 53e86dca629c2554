#include "velkor/models_file.h"

#include <cmath>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/file_text.h"
#include "velkor/utils/pickle_io.h"

namespace velkor {

namespace {

std::optional<c10::IValue> lookup(const c10::impl::GenericDict& dict, const std::string& key) {
  const auto it = dict.find(c10::IValue(key));
  if (it == dict.end()) return std::nullopt;
  return it->value();
}

c10::impl::GenericDict as_dict(const c10::IValue& value, const std::string& what) {
  if (!value.isGenericDict()) throw TypeError(what + " must be a dict, got " + value_kind(value));
  return value.toGenericDict();
}

c10::IValue field(const c10::impl::GenericDict& dict, const std::string& key, const std::string& what) {
  std::optional<c10::IValue> value = lookup(dict, key);
  if (!value) throw KeyError(what + " has no key '" + key + "'");
  return *value;
}

int64_t as_int(const c10::IValue& value, const std::string& key, const std::string& what) {
  if (!value.isInt()) throw TypeError(what + " '" + key + "' must be an integer, got " + value_kind(value));
  return value.toInt();
}

int64_t int_field(const c10::impl::GenericDict& dict, const std::string& key, const std::string& what) {
  return as_int(field(dict, key, what), key, what);
}

std::vector<int64_t> int_list_from_ivalue(const c10::IValue& value, const std::string& what) {
  // A reader may hand back a typed int list.
  if (value.isIntList()) return value.toIntVector();
  if (!value.isList()) throw TypeError(what + " must be a list, got " + value_kind(value));
  std::vector<int64_t> out;
  for (const c10::IValue& item : value.toListRef()) {
    if (!item.isInt()) throw TypeError(what + " must hold integers, not " + value_kind(item));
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
    if (!entry.key().isInt() || !entry.value().isInt()) {
      throw TypeError(what + " must map integers to integers, not " + value_kind(entry.key()) + " to " +
                      value_kind(entry.value()));
    }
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

// `id` is the node's id in the cascade ("root", "root_L", ...), for messages.
TreeNode tree_node_from_ivalue(const c10::IValue& value, const std::string& id,
                               std::unordered_set<const void*>& seen) {
  if (!value.isGenericDict()) throw TypeError("class-tree node must be a dict, got " + value_kind(value));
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
  for (int64_t c : node.classes) {
    if (c < 0) {
      throw ValueError("class-tree node '" + id + "' holds class id " + std::to_string(c) + ", which is negative");
    }
  }
  node.depth = as_int(dict.at("depth"), "depth", "class-tree node");
  const c10::IValue left = dict.at("left");
  const c10::IValue right = dict.at("right");
  if (left.isNone() != right.isNone()) throw ValueError("class-tree node must have both children or neither");
  if (!left.isNone()) {
    node.left = std::make_shared<TreeNode>(tree_node_from_ivalue(left, id + "_L", seen));
    node.right = std::make_shared<TreeNode>(tree_node_from_ivalue(right, id + "_R", seen));
  }
  return node;
}

// The children of a node split its classes between them: each of its
// classes lies in exactly one child, and a child holds no other. A node holds
// each class once. Checked once the whole tree is read, so that a node
// reached twice is named as such.
void check_tree_partition(const TreeNode& node, const std::string& id) {
  std::set<int64_t> classes;
  for (int64_t c : node.classes) {
    if (!classes.insert(c).second) {
      throw ValueError("class-tree node '" + id + "' holds class " + std::to_string(c) + " twice");
    }
  }
  if (node.is_leaf()) return;
  check_tree_partition(*node.left, id + "_L");
  check_tree_partition(*node.right, id + "_R");
  std::set<int64_t> in_children;
  for (const auto& [child, child_id] : {std::make_pair(node.left.get(), id + "_L"),
                                        std::make_pair(node.right.get(), id + "_R")}) {
    for (int64_t c : child->classes) {
      if (classes.count(c) == 0) {
        throw ValueError("class-tree node '" + child_id + "' holds class " + std::to_string(c) +
                         ", which its parent '" + id + "' does not hold");
      }
      if (!in_children.insert(c).second) {
        throw ValueError("class-tree nodes '" + id + "_L' and '" + id + "_R' both hold class " + std::to_string(c));
      }
    }
  }
  for (int64_t c : node.classes) {
    if (in_children.count(c) == 0) {
      throw ValueError("class-tree node '" + id + "' holds class " + std::to_string(c) +
                       ", which neither of its children holds");
    }
  }
}

// Node id -> node, for every node of the tree.
void collect_nodes(const TreeNode& node, const std::string& id,
                   std::unordered_map<std::string, const TreeNode*>& nodes) {
  nodes.emplace(id, &node);
  if (node.left) collect_nodes(*node.left, id + "_L", nodes);
  if (node.right) collect_nodes(*node.right, id + "_R", nodes);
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
  std::unordered_map<std::string, const TreeNode*> nodes;
  collect_nodes(tree, "root", nodes);
  TrainedModels models;
  for (const auto& entry : as_dict(value, "trained-models record")) {
    if (!entry.key().isString()) continue;  // no node has such an id
    const std::string& id = entry.key().toStringRef();
    const auto node = nodes.find(id);
    if (node == nodes.end()) continue;
    try {
      models.insert(id, node_result_from_ivalue(entry.value()));
    } catch (const KeyError& error) {
      throw KeyError("node '" + id + "': " + error.what());
    } catch (const std::logic_error& error) {
      throw ValueError("node '" + id + "': " + error.what());
    }
    const bool has_children = !node->second->is_leaf();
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

// The cascade gives a node without an entry all of its path weight as its
// one class: a node of several classes without one would score nothing, and
// a record without any trained node scores nothing it learnt.
void check_trained_nodes(const TreeNode& node, const std::string& id, const TrainedModels& models) {
  if (!models.contains(id)) {
    if (node.classes.size() > 1) {
      throw ValueError("class-tree node '" + id + "' holds " + std::to_string(node.classes.size()) +
                       " classes but 'trained_models' has no entry for it");
    }
    return;  // the descent ends here
  }
  if (node.left) check_trained_nodes(*node.left, id + "_L", models);
  if (node.right) check_trained_nodes(*node.right, id + "_R", models);
}

// A trained node's forests are networks of the node's classes: one output
// per class and one for the background (output 0), outputs 1..K paired with
// exactly the node's K classes, the same pairing in every forest (their
// outputs are averaged output by output), global_to_local its inverse. A map
// that is absent (a forest after the first without local_to_global) stands
// for the first forest's; node_classes, when stored, are the node's classes.
void check_node_networks(const TreeNode& node, const std::string& id, const NodeResult& result) {
  const std::set<int64_t> classes(node.classes.begin(), node.classes.end());  // each once (the tree's check)
  const auto k = static_cast<int64_t>(classes.size());
  const auto classes_text = [](const std::set<int64_t>& ids) {
    if (ids.empty()) return std::string("no class");
    return (ids.size() == 1 ? "class " : "classes ") + class_ids_text(ids);
  };
  const std::string tree_node = "class-tree node '" + id + "' holds " + classes_text(classes);
  const ClassIdMap& first_map = result.forests.front().local_to_global;
  for (size_t i = 0; i < result.forests.size(); ++i) {
    const ForestRecord& forest = result.forests[i];
    const std::string what = "node '" + id + "' forest " + std::to_string(i);
    const int64_t outputs = forest.network.num_classes();
    if (outputs != k + 1) {
      throw ValueError(what + " has " + std::to_string(outputs) + " outputs but " + tree_node +
                       ": a forest has one output per class of its node and one for the background");
    }
    const ClassIdMap& local_to_global = i > 0 && forest.local_to_global.empty() ? first_map : forest.local_to_global;
    // Its local ids lie in 1..K (forest_record_from_ivalue): K entries
    // onto the K classes pair them one to one.
    std::set<int64_t> mapped;
    for (const auto& entry : local_to_global) mapped.insert(entry.second);
    if (static_cast<int64_t>(local_to_global.size()) != k || mapped != classes) {
      throw ValueError(what + " 'local_to_global' maps its outputs to " + classes_text(mapped) + " but " + tree_node);
    }
    if (local_to_global != first_map) {
      throw ValueError(what + " 'local_to_global' pairs outputs and classes otherwise than forest 0's; the "
                       "forests' outputs are averaged output by output");
    }
    if (!forest.global_to_local.empty()) {
      bool inverse = forest.global_to_local.size() == local_to_global.size();
      for (const auto& [local, global] : local_to_global) {
        const auto back = forest.global_to_local.find(global);
        inverse = inverse && back != forest.global_to_local.end() && back->second == local;
      }
      if (!inverse) throw ValueError(what + " 'global_to_local' is not the inverse of its 'local_to_global'");
    }
  }
  if (!result.node_classes.empty()) {
    const std::set<int64_t> stored(result.node_classes.begin(), result.node_classes.end());
    if (stored != classes || static_cast<int64_t>(result.node_classes.size()) != k) {
      throw ValueError("node '" + id + "' 'node_classes' are not the classes of its tree node: " + tree_node);
    }
  }
}

// The trained nodes the cascade reaches agree with the class tree.
void check_networks_agree(const TreeNode& node, const std::string& id, const TrainedModels& models) {
  if (!models.contains(id)) return;  // the descent ends here
  check_node_networks(node, id, models[id]);
  if (node.left) check_networks_agree(*node.left, id + "_L", models);
  if (node.right) check_networks_agree(*node.right, id + "_R", models);
}

// The band count every forest network of the record takes (all agree, see
// node_result_from_ivalue); the record holds at least one forest.
int64_t trained_band_count(const TrainedModels& models) {
  const std::string first_id = models.begin()->key();
  const int64_t bands = models.begin()->value().forests.front().network.num_bands();
  for (const auto& item : models) {
    const int64_t node_bands = item.value().forests.front().network.num_bands();
    if (node_bands != bands) {
      throw ValueError("the forests of node '" + item.key() + "' take " + std::to_string(node_bands) +
                       " bands but those of node '" + first_id + "' take " + std::to_string(bands) +
                       "; every network of a models file takes the scene's band count");
    }
  }
  return bands;
}

// Every stored weight the passes may load, refused when one is not finite.
void check_stored_weights_finite(const ModelsFile& models) {
  for (const auto& item : models.trained_models) {
    const NodeResult& node = item.value();
    for (size_t i = 0; i < node.forests.size(); ++i) {
      check_finite_weights(node.forests[i].state_dict,
                           "node '" + item.key() + "' forest " + std::to_string(i) + " 'state_dict'");
    }
    if (node.router_state) check_finite_weights(*node.router_state, "node '" + item.key() + "' 'router_state'");
  }
  if (!models.ssm_state) return;
  StateDict encoder;
  try {
    encoder = state_dict_from_ivalue(*models.ssm_state);
  } catch (const std::invalid_argument&) {
    return;  // not a state dict: a pass that would use it refuses it
  }
  check_finite_weights(encoder, "'ssm_state'");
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
  PickleReadReport read_report;
  const c10::IValue checkpoint = read_pickle_file(path, c10::nullopt, &read_report);
  const std::string where = "models file " + path;
  if (!checkpoint.isGenericDict()) throw ValueError(where + " must hold a dict, got " + value_kind(checkpoint));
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
    check_trained_nodes(models.tree, "root", models.trained_models);
    if (models.trained_models.is_empty()) throw ValueError("'trained_models' holds no trained node of the tree");
    check_networks_agree(models.tree, "root", models.trained_models);
    models.num_bands = trained_band_count(models.trained_models);
    models.d_model = encoder_width(record, "d_model", models.d_model);
    models.d_state = encoder_width(record, "d_state", models.d_state);
    models.ssm_state = lookup(record, "ssm_state");
    // The reader saw every stored number: only a file holding a NaN, an
    // infinity or a float64 that may not fit a 32-bit float somewhere needs
    // the walk that names the weight.
    if (!read_report.all_fit_float32) check_stored_weights_finite(models);
  } catch (const KeyError& error) {
    throw KeyError(where + ": " + error.what());
  } catch (const std::logic_error& error) {  // TypeError, ValueError
    throw ValueError(where + ": " + error.what());
  }
  return models;
}

void check_finite_weights(const StateDict& state, const std::string& what) {
  for (const auto& item : state) {
    const torch::Tensor& weights = item.value();
    if (!weights.is_floating_point() && !weights.is_complex()) continue;  // integers are finite
    if (weights.numel() == 0) continue;
    // The networks hold 32-bit floats, where a float64 beyond the largest of
    // them becomes an infinity.
    if (const std::optional<double> value = first_value_beyond(weights, torch::kFloat)) {
      throw ValueError(what + ": weight " + quoted_name(item.key()) + " holds " + fmt::format("{}", *value) +
                       ", beyond the largest 32-bit float (the networks' weights are 32-bit floats)");
    }
    // A sum carries any NaN or infinity, in one pass and without a copy of
    // the tensor; only a sum that is not finite (also one that overflows)
    // needs the exact test below.
    if (weights.is_floating_point() && std::isfinite(weights.sum().item<double>())) continue;
    const torch::Tensor finite = torch::isfinite(weights);
    if (finite.all().item<bool>()) continue;
    const torch::Tensor first = weights.masked_select(finite.logical_not()).flatten()[0];
    const double value = first.is_complex() ? std::abs(first.item<c10::complex<double>>()) : first.item<double>();
    const std::string text = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    throw ValueError(what + ": weight " + quoted_name(item.key()) + " holds a non-finite value (" + text + ")");
  }
}

std::string class_ids_text(const std::set<int64_t>& ids) {
  constexpr int kMostRuns = 8;  // a list from a file may be long
  std::string text;
  int runs = 0;
  for (auto it = ids.begin(); it != ids.end();) {
    if (runs == kMostRuns) {
      text += ", ... (" + std::to_string(ids.size()) + " in all)";
      break;
    }
    const int64_t first = *it;
    int64_t last = first;
    for (++it; it != ids.end() && *it == last + 1; ++it) last = *it;
    text += (runs++ > 0 ? ", " : "") + std::to_string(first);
    if (last == first + 1) text += ", " + std::to_string(last);
    if (last > first + 1) text += ".." + std::to_string(last);
  }
  return text;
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
  TreeNode root = tree_node_from_ivalue(value, "root", seen);
  check_tree_partition(root, "root");
  return root;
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
  // Local ids name the network's outputs 1 .. num_classes - 1 (0 is the
  // node's background); global ids are the scene's classes.
  for (const auto& [local, global] : record.local_to_global) {
    if (local < 1 || local >= num_classes || global < 0) {
      throw ValueError(what + " 'local_to_global' entry " + std::to_string(local) + ": " + std::to_string(global) +
                       " does not fit a network of " + std::to_string(num_classes) + " outputs");
    }
  }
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
  if (!forests.isList()) throw TypeError(what + " 'forests' must be a list, got " + value_kind(forests));
  for (const c10::IValue& forest : forests.toListRef()) {
    result.forests.push_back(forest_record_from_ivalue(forest));
  }
  if (result.forests.empty()) throw ValueError(what + " has no forests");
  // The first forest's class map and output count stand for all of them, and
  // every forest reads the same scene.
  field(forests.toListRef()[0].toGenericDict(), "local_to_global", "forest record");
  const MarrowickOptions& first = result.forests.front().network;
  for (size_t i = 1; i < result.forests.size(); ++i) {
    const MarrowickOptions& network = result.forests[i].network;
    if (network.num_bands() != first.num_bands() || network.num_classes() != first.num_classes()) {
      throw ValueError("forest " + std::to_string(i) + " takes " + std::to_string(network.num_bands()) +
                       " bands to " + std::to_string(network.num_classes()) + " outputs but forest 0 takes " +
                       std::to_string(first.num_bands()) + " to " + std::to_string(first.num_classes()));
    }
  }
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
  if (lookup(dict, "num_bands") && size("num_bands", 0) != first.num_bands()) {
    throw ValueError(what + " 'num_bands' is " + std::to_string(size("num_bands", 0)) + " but its forests take " +
                     std::to_string(first.num_bands()) + " bands");
  }
  if (lookup(dict, "num_classes") && size("num_classes", 0) != first.num_classes()) {
    throw ValueError(what + " 'num_classes' is " + std::to_string(size("num_classes", 0)) +
                     " but its forests have " + std::to_string(first.num_classes()) + " outputs");
  }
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
