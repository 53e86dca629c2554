/*
 * Gives each pixel a class id by walking a tree of trained nodes and summing weighted class maps.
 * At a trained inner node a left probability, taken from the forests, a routing head or both,
 * splits the incoming path weight between the two children; a leaf multiplies its class map by the
 * weight that reached it. Nodes are known by path ids, "root" extended with "_L" or "_R", which
 * key both the trained models and the optional cache. Stored sizes are compared with stored
 * weights before a network is built from them. A parallel walk predicts peak memory in class maps,
 * and the last functions score predictions against labels.
 */
#include "velkor/vuze/ambrel.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "velkor/models/marrowick.h"
#include "velkor/utils/device.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/shape_text.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/quorvel.h"

namespace velkor {

namespace {

// Bounds of a left-routing probability; the upper one is the double 0.999999
// as the float32 map holds it.
constexpr double kMinRoutingProb = 1e-06;
// With both bounds, neither child of a split gets a share of exactly zero: at this one the right
// side still receives about 1e-06.
constexpr double kMaxRoutingProb = 0.999999;

// Callers read sizes 0 to 3 by position, so the rank is settled before they do; `what` is the
// argument's name in the message.
void check_batch(const torch::Tensor& data, const char* what) {
  if (data.dim() != 4) {
    throw ValueError(std::string(what) + " must be (B, C, H, W), got shape " + shape_text(data.sizes()));
  }
}

// Why the record's sizes cannot rebuild the network its weights come from,
// or "" when they can.
std::string forest_sizes_problem(const ForestRecord& record) {
  const MarrowickOptions& n = record.network;
  const std::string sizes = "num_classes " + std::to_string(n.num_classes()) + ", num_bands " +
                            std::to_string(n.num_bands()) + ", num_filters " + std::to_string(n.num_filters()) +
                            ", num_blocks " + std::to_string(n.num_blocks()) + ", base_filters " +
                            std::to_string(n.base_filters());
  // The sizes are checked for sign first, so that the element count below is computed from
  // positive values only.
  if (n.num_classes() < 1 || n.num_bands() < 1 || n.num_filters() < 1 || n.num_blocks() < 1 ||
      n.base_filters() < 1) {
    return "its sizes (" + sizes + ") must be positive";
  }
  // Equal totals are necessary but not sufficient: load_state_dict still compares keys and shapes
  // later. This test comes first so that sizes the stored weights do not bear out are refused
  // before a network is built from them. stored_weight_count may throw a ValueError itself, so a
  // problem can also leave this function as an exception.
  const int64_t expected = marrowick_state_element_count(n);
  const int64_t stored = stored_weight_count(record.state_dict, "its state_dict");
  if (expected == stored) return "";
  return "its sizes (" + sizes + ") make a network of " + std::to_string(expected) +
         " values, but its state_dict holds " + std::to_string(stored);
}

// The same test for the routing head, whose size follows from d_model alone. A node without
// router_state has nothing to check and gives "".
std::string router_sizes_problem(const NodeResult& node_info) {
  if (!node_info.router_state) return "";
  const std::string width = "d_model " + std::to_string(node_info.d_model);
  if (node_info.d_model < 1) return "its routing head's " + width + " must be positive";
  const int64_t expected = quorvel_state_element_count(node_info.d_model);
  const int64_t stored = stored_weight_count(*node_info.router_state, "its router_state");
  if (expected == stored) return "";
  return "a routing head of " + width + " has " + std::to_string(expected) + " values, but its router_state holds " +
         std::to_string(stored);
}

// The record values that size a forest network, refused when they cannot
// describe one for this scene (they come from a file).
void check_forest_record(const ForestRecord& record, int64_t num_bands, int64_t num_outputs,
                         size_t index) {
  const std::string where = "forest " + std::to_string(index) + ": ";
  const MarrowickOptions& network = record.network;
  if (network.num_bands() != num_bands) {
    throw ValueError(where + "num_bands is " + std::to_string(network.num_bands()) +
                     " but the scene has " + std::to_string(num_bands) + " bands");
  }
  // The forests' softmax maps are added into one tensor and averaged, so each forest must have as
  // many outputs as the first.
  if (network.num_classes() != num_outputs) {
    throw ValueError(where + "num_classes is " + std::to_string(network.num_classes()) +
                     " but the node's first forest has " + std::to_string(num_outputs));
  }
  const std::string problem = forest_sizes_problem(record);
  if (!problem.empty()) throw ValueError(where + problem);
}

// The routing head's left probability (B, 1, H, W), unclamped.
torch::Tensor router_prob(const NodeResult& node_info, const torch::Tensor& fingerprints,
                          const std::string& node_id) {
  // Both refusals come before the head is built: first a d_model that its own weights contradict,
  // then fingerprints whose channel count differs from it. The fingerprints must be defined here;
  // start_descent sees to that for the "soft" and "hybrid" modes.
  const std::string problem = router_sizes_problem(node_info);
  if (!problem.empty()) throw ValueError("node '" + node_id + "': " + problem);
  if (fingerprints.size(1) != node_info.d_model) {
    throw ValueError("node '" + node_id + "': routing head of width " +
                     std::to_string(node_info.d_model) + " cannot read fingerprints of shape " +
                     shape_text(fingerprints.sizes()));
  }
  // The head is built anew on each call and is not moved to the descent's device, which is why
  // start_descent brings the encoder's output to the CPU.
  Quorvel head(node_info.d_model);
  load_state_dict(*head, *node_info.router_state);
  head->eval();
  torch::NoGradGuard no_grad;
  // The added channel dimension lets the result multiply a (B, 1, H, W) path weight and broadcast
  // over the class maps.
  return head->forward(fingerprints).unsqueeze(1);
}

// Index of the largest channel per pixel of probs (G, H, W); the lowest id
// wins a tie whatever the reduction order.
torch::Tensor argmax_lowest_id(const torch::Tensor& probs) {
  // Channel 0 is the starting winner, so there must be at least one channel; run_inference refuses
  // num_global_classes below 1 for this reason.
  torch::Tensor best_value = probs[0].clone();
  torch::Tensor best_id = torch::zeros(best_value.sizes(), torch::kLong);
  for (int64_t g = 1; g < probs.size(0); ++g) {
    const torch::Tensor channel = probs[g];
    // The strict comparison keeps the earlier channel on a tie: values 0.4, 0.4, 0.2 give id 0. A
    // pixel whose channels are all zero also gets id 0.
    const torch::Tensor higher = channel > best_value;
    best_id.masked_fill_(higher, g);
    best_value = torch::where(higher, channel, best_value);
  }
  return best_id;
}

}  // namespace

// ---------------------------------------------------------------------------
// Node class probabilities.

void check_stored_sizes(const NodeResult& node_info, const std::string& node_id) {
  // Checks a node's records against their own weights without needing a scene. The band count and
  // the agreement between forests are left to check_forest_record, which runs at inference.
  for (size_t i = 0; i < node_info.forests.size(); ++i) {
    const std::string problem = forest_sizes_problem(node_info.forests[i]);
    if (!problem.empty()) throw ValueError("node '" + node_id + "' forest " + std::to_string(i) + ": " + problem);
  }
  const std::string problem = router_sizes_problem(node_info);
  if (!problem.empty()) throw ValueError("node '" + node_id + "': " + problem);
}

// Averages the forests' softmax outputs and moves each mapped channel to its global class, on the
// CPU. Output 0 has no global id, so a pixel's channels may sum to less than 1: averages 0.1, 0.6,
// 0.3 with the map {1: 3, 2: 5} give channel 3 the value 0.6 and channel 5 the value 0.3, in all
// 0.9.
torch::Tensor get_global_soft_probs(const NodeResult& node_info, const torch::Tensor& data,
                                    const torch::Device& device, int64_t num_global_classes) {
  const std::vector<ForestRecord>& forests = node_info.forests;
  if (forests.empty()) throw ValueError("node result has no forests");
  check_batch(data, "data");
  if (num_global_classes < 0) {
    throw ValueError("num_global_classes must not be negative, got " +
                     std::to_string(num_global_classes));
  }
  const ClassIdMap& local_to_global = forests.front().local_to_global;
  const int64_t num_outputs = forests.front().network.num_classes();
  if (num_outputs < 1) throw ValueError("forest 0: num_classes must be positive");
  // Each local id must index an output other than 0: with 3 outputs, 1 and 2 are accepted. A
  // negative global id is refused because select() would count it from the last channel.
  for (const auto& [local, global] : local_to_global) {
    if (local < 1 || local >= num_outputs || global < 0) {
      throw ValueError("forest 0: local_to_global entry " + std::to_string(local) + ": " +
                       std::to_string(global) + " does not fit a network of " +
                       std::to_string(num_outputs) + " outputs");
    }
  }
  const int64_t batch = data.size(0), bands = data.size(1);
  const int64_t height = data.size(2), width = data.size(3);

  torch::Tensor prob_sum = torch::zeros({batch, num_outputs, height, width}, torch::kFloat32);
  for (size_t i = 0; i < forests.size(); ++i) {
    const ForestRecord& record = forests[i];
    // Must precede the construction below, which allocates according to the record's sizes.
    check_forest_record(record, bands, num_outputs, i);
    {
      Marrowick net(record.network);
      net->to(device);
      StateDict on_device;
      for (const auto& item : record.state_dict) on_device.insert(item.key(), item.value().to(device));
      load_state_dict(*net, on_device);
      net->eval();
      torch::Tensor logits;
      {
        torch::NoGradGuard no_grad;
        // The logits come back to the CPU before the softmax, so the running sum needs no device
        // memory and one network at a time occupies the device.
        logits = net->forward(data.to(device)).to(torch::kCPU);
        prob_sum.add_(torch::softmax(logits, 1));
      }
    }  // the network is released here, before the cache goes back
    if (!device.is_cpu()) release_cuda_cache();
  }
  // The divisor is at least 1, since an empty forest list was refused at the start.
  const torch::Tensor prob_avg = prob_sum / static_cast<double>(forests.size());

  torch::Tensor global_probs =
      torch::zeros({batch, num_global_classes, height, width}, torch::kFloat32);
  for (const auto& [local, global] : local_to_global) {
    // A global id past the requested count is dropped without an error; its probability is then
    // missing from the pixel's sum.
    if (global >= num_global_classes) continue;
    global_probs.select(1, global).copy_(prob_avg.select(1, local));
  }
  return global_probs;
}

// Adds up the channels of the left child's classes: with left classes 1 and 2 at 0.2 and 0.3, the
// left probability is 0.5. An empty list, or one whose ids all lie past the map's channels, sums
// to 0 and is raised to the lower bound.
torch::Tensor forest_routing_prob(const torch::Tensor& node_probs,
                                  const std::vector<int64_t>& left_classes,
                                  int64_t /*num_global_classes*/) {
  check_batch(node_probs, "node_probs");
  const int64_t channels = node_probs.size(1);
  torch::Tensor p_left =
      torch::zeros({node_probs.size(0), 1, node_probs.size(2), node_probs.size(3)}, torch::kFloat32);
  for (int64_t c : left_classes) {
    if (c < 0) throw ValueError("class id " + std::to_string(c) + " is negative");
    if (c >= channels) continue;
    // narrow() keeps the channel dimension, so the slice has the same (B, 1, H, W) shape as the
    // sum.
    p_left.add_(node_probs.narrow(1, c, 1));
  }
  return p_left.clamp(kMinRoutingProb, kMaxRoutingProb);
}

// ---------------------------------------------------------------------------
// Cascade inference.

namespace {

// What stays the same over one descent of the tree.
struct Descent {
  // The reference members borrow the caller's arguments, so a Descent must not outlive the call
  // that made it.
  const TrainedModels& trained_models;
  const torch::Tensor& data;  // (B, C, H, W)
  const EncoderHandle& ssm_encoder;
  const torch::Device& device;
  int64_t num_classes;  // G
  const std::string& routing;
  InferenceCache* cache;  // none: nothing is shared between descents
  // Last and with a default, so the callers can leave it out of their initializer lists;
  // start_descent fills it in on its own copy.
  torch::Tensor fingerprints = {};  // (B, d_model, H, W) on the CPU; undefined when not needed
};

// `work` at node `node_id`, whose refusals name the node.
torch::Tensor at_node(const std::string& node_id, const std::function<torch::Tensor()>& work) {
  // Only ValueError is rewritten with the node's name; other exceptions, such as a failed
  // allocation, pass through unchanged.
  try {
    return work();
  } catch (const ValueError& error) {
    throw ValueError("node '" + node_id + "': " + error.what());
  }
}

// The node's probability map, from the cache when it holds one.
torch::Tensor node_probs(const Descent& d, const NodeResult& node_info, const std::string& node_id) {
  const auto compute = [&] {
    return at_node(node_id, [&] { return get_global_soft_probs(node_info, d.data, d.device, d.num_classes); });
  };
  if (d.cache == nullptr) return compute();
  // The key is the node id alone, so one cache may serve only descents over the same models, data
  // and class count. The map is computed before it is stored, so a refusal leaves no entry behind.
  // The returned tensor shares its memory with the cached one and must not be changed in place.
  auto it = d.cache->node_probs.find(node_id);
  if (it == d.cache->node_probs.end()) it = d.cache->node_probs.emplace(node_id, compute()).first;
  return it->second;
}

// The forest value of the node's left probability.
torch::Tensor forest_p_left(const Descent& d, const NodeResult& node_info, const std::string& node_id,
                            const std::vector<int64_t>& left_classes) {
  // Called outside at_node because node_probs already puts the node's name in its errors; wrapping
  // it again would name the node twice.
  const torch::Tensor probs = node_probs(d, node_info, node_id);
  return at_node(node_id, [&] { return forest_routing_prob(probs, left_classes, d.num_classes); });
}

// The subtree probability map of `node`, reached with `path_weight`.
torch::Tensor descend(const Descent& d, const TreeNode& node, const std::string& node_id,
                      const torch::Tensor& path_weight) {
  const int64_t batch = d.data.size(0), height = d.data.size(2), width = d.data.size(3);

  // A node without an entry is a leaf of its one class.
  if (!d.trained_models.contains(node_id)) {
    torch::Tensor result = torch::zeros({batch, d.num_classes, height, width}, torch::kFloat32);
    // One class gives a map of ones in that class's channel. With any other number of classes the
    // map stays zero, and so does a class id at or past num_classes.
    if (node.classes.size() == 1) {
      const int64_t c = node.classes.front();
      if (c < 0) throw ValueError("node '" + node_id + "' holds a negative class id");
      if (c < d.num_classes) result.select(1, c).fill_(1.0);
    }
    return result * path_weight;
  }

  const NodeResult& node_info = d.trained_models[node_id];
  if (node.is_leaf()) return node_probs(d, node_info, node_id) * path_weight;
  // The path weight is divided between two subtrees, so a node that routes needs both.
  if (!node.left || !node.right) {
    throw ValueError("node '" + node_id + "' has only one child");
  }

  const std::string& routing = d.routing;
  const std::vector<int64_t>& left_classes = node.left->classes;
  torch::Tensor p_left;
  if (routing != "forest" && routing != "soft" && routing != "hybrid") {
    throw ValueError("Unknown routing mode: '" + routing + "'. Use 'hybrid', 'forest', or 'soft'.");
  }
  if (routing == "forest" || !node_info.router_state) {
    // A node without a trained head is routed by its forests in every mode.
    p_left = forest_p_left(d, node_info, node_id, left_classes);
  } else if (routing == "soft") {
    p_left = router_prob(node_info, d.fingerprints, node_id);
  } else {
    const torch::Tensor f_p_left = forest_p_left(d, node_info, node_id, left_classes);
    const torch::Tensor ssm_p_left = router_prob(node_info, d.fingerprints, node_id);
    // Confidence is the head's distance from 0.5, scaled to 0..1, and moves the result from the
    // forest value toward the head's. With forest 0.4 and head 0.9, confidence is 0.8 and the
    // result 0.4 + 0.8 * 0.5 = 0.8. A head at 0.5 leaves the forest value as it is.
    const torch::Tensor confidence = (2.0 * (ssm_p_left - 0.5).abs()).clamp(0.0, 1.0);
    p_left = (f_p_left + confidence * (ssm_p_left - f_p_left)).clamp(kMinRoutingProb, kMaxRoutingProb);
  }
  // The two shares add up to 1, so the children together receive the weight that came in. A weight
  // of 1 split at 0.8 passes 0.8 left and 0.2 right; a split at 0.25 below the right child then
  // passes on 0.05 and 0.15.
  const torch::Tensor p_right = 1.0 - p_left;

  torch::Tensor result = torch::zeros({batch, d.num_classes, height, width}, torch::kFloat32);
  // The suffixes must match the ids under which the trained models are stored; a child whose id is
  // not found is treated as an untrained leaf.
  result += descend(d, *node.left, node_id + "_L", path_weight * p_left);
  result += descend(d, *node.right, node_id + "_R", path_weight * p_right);
  return result;
}

// Checks the inputs, finds the fingerprints (given, cached, or one encoder
// pass) and the path weight, then descends from `tree`.
torch::Tensor start_descent(Descent d, const TreeNode& tree, const std::string& node_id,
                            const std::optional<torch::Tensor>& path_weight,
                            const std::optional<torch::Tensor>& fingerprints) {
  check_batch(d.data, "data");
  if (d.num_classes < 0) {
    throw ValueError("num_global_classes must not be negative, got " + std::to_string(d.num_classes));
  }
  const int64_t batch = d.data.size(0), height = d.data.size(2), width = d.data.size(3);
  const bool uses_router = d.routing == "hybrid" || d.routing == "soft";

  // Fingerprints passed in take precedence over cached ones and are not written to the cache.
  if (fingerprints) {
    d.fingerprints = *fingerprints;
  } else if (uses_router) {
    if (d.cache != nullptr && d.cache->fingerprints.defined()) {
      d.fingerprints = d.cache->fingerprints;
    } else {
      if (!d.ssm_encoder) {
        throw ValueError("routing '" + d.routing + "' needs the spectral encoder or fingerprints");
      }
      // The handle is tested apart from its module, so one without a module can still run forward.
      if (d.ssm_encoder.module) d.ssm_encoder.module->eval();
      torch::NoGradGuard no_grad;
      d.fingerprints = d.ssm_encoder.forward(d.data.to(d.device)).to(torch::kCPU);
      if (d.cache != nullptr) d.cache->fingerprints = d.fingerprints;
    }
  }
  // Undefined fingerprints are let through, since forest routing does not read them. The channel
  // count is not tested here but in router_prob, against each head's d_model.
  const torch::Tensor& fp = d.fingerprints;
  if (fp.defined() && (fp.dim() != 4 || fp.size(0) != batch || fp.size(2) != height ||
                       fp.size(3) != width)) {
    throw ValueError("fingerprints of shape " + shape_text(fp.sizes()) + " do not fit data of shape " +
                     shape_text(d.data.sizes()));
  }

  // Without a given weight, each pixel enters the starting node with weight 1.
  const torch::Tensor weight = path_weight ? *path_weight
                                           : torch::ones({batch, 1, height, width}, torch::kFloat32);
  // The exact shape is required because a merely broadcastable one, such as a single row, would
  // multiply without an error.
  if (weight.dim() != 4 || weight.size(0) != batch || weight.size(1) != 1 ||
      weight.size(2) != height || weight.size(3) != width) {
    throw ValueError("path_weight of shape " + shape_text(weight.sizes()) + " does not fit data of shape " +
                     shape_text(d.data.sizes()));
  }
  return descend(d, tree, node_id, weight);
}

}  // namespace

torch::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models,
                                     const torch::Tensor& data, const EncoderHandle& ssm_encoder,
                                     const torch::Device& device, int64_t num_global_classes,
                                     const std::string& node_id,
                                     const std::optional<torch::Tensor>& path_weight,
                                     const std::optional<torch::Tensor>& fingerprints,
                                     const std::string& routing) {
  // The null cache means that each call computes its node maps afresh; the walk may start at any
  // node, given its id and the weight that reaches it.
  const Descent descent{trained_models, data, ssm_encoder, device, num_global_classes, routing, nullptr};
  return start_descent(descent, tree, node_id, path_weight, fingerprints);
}

torch::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models,
                            const torch::Tensor& data, const EncoderHandle& ssm_encoder,
                            const torch::Device& device, int64_t num_global_classes,
                            const std::string& routing, InferenceCache* cache) {
  if (!(data.dim() == 3 || (data.dim() == 4 && data.size(0) == 1))) {
    throw ValueError("data must be one scene, (C, H, W) or (1, C, H, W), got shape " +
                     shape_text(data.sizes()));
  }
  if (num_global_classes < 1) {
    throw ValueError("num_global_classes must be positive, got " +
                     std::to_string(num_global_classes));
  }
  torch::Tensor weighted_probs;
  {
    torch::NoGradGuard no_grad;
    const torch::Tensor batch = data.dim() == 3 ? data.unsqueeze(0) : data;
    // Descent keeps a reference to the scene, so the batched tensor needs a named variable that
    // lives until start_descent returns.
    const Descent descent{trained_models, batch, ssm_encoder, device, num_global_classes, routing, cache};
    weighted_probs = start_descent(descent, tree, "root", std::nullopt, std::nullopt);
  }
  // Dropping the batch dimension leaves (G, H, W); the result is an (H, W) map of 64-bit class
  // ids.
  return argmax_lowest_id(weighted_probs.squeeze(0));
}

namespace {

// Class maps alive during a counted descent, and the most at any moment.
struct MapTally {
  int64_t live = 0;
  int64_t peak = 0;
  // The count is raised before it is compared, so the peak includes the new map.
  void add() { peak = std::max(peak, ++live); }
  void drop() { --live; }
};

// Counts as `descend` allocates: on return the node's result map is live.
void tally_descent(const TreeNode& node, const std::string& node_id, const TrainedModels& trained_models,
                   const std::string& routing, std::set<std::string>* cached_ids, MapTally& tally) {
  // The node's map: kept when a cache takes it, else dropped after use.
  const auto use_node_map = [&](const std::function<void()>& use) {
    // With a cache, a map counts only the first time its id is inserted and then stays live; an id
    // already in the set adds nothing.
    const bool kept = cached_ids != nullptr;
    if (!kept || cached_ids->insert(node_id).second) tally.add();
    use();
    if (!kept) tally.drop();
  };
  if (!trained_models.contains(node_id)) {  // zeros, then times the path weight
    // Both the zeros and the product exist for a moment, then the zeros go: from 3 live maps the
    // peak reaches 5 and 4 remain.
    tally.add();
    tally.add();
    tally.drop();
    return;
  }
  if (node.is_leaf()) {
    use_node_map([&] { tally.add(); });  // the map times the path weight
    return;
  }
  // Soft routing with a trained head never asks for the forest map. Otherwise the map serves only
  // to compute the left probability, so without a cache it is gone before the children are
  // visited.
  if (routing != "soft" || !trained_models[node_id].router_state) use_node_map([] {});
  tally.add();  // the node's result; each child's map is added into it and dropped
  if (node.left) {
    tally_descent(*node.left, node_id + "_L", trained_models, routing, cached_ids, tally);
    tally.drop();
  }
  if (node.right) {
    tally_descent(*node.right, node_id + "_R", trained_models, routing, cached_ids, tally);
    tally.drop();
  }
}

}  // namespace

// Walks the tree as descend does, without running a network, and returns the most class maps held
// at once; one-channel weights are not counted. For a trained root with two untrained leaves under
// forest routing the peak is 3 without a cache: the root's result plus a leaf's zeros and product.
// With an empty cache set it is 4, as the root's map stays. New ids are added to cached_ids, so a
// further call with the same set counts as a later descent sharing that cache.
int64_t descent_class_maps(const TreeNode& tree, const TrainedModels& trained_models, const std::string& routing,
                           std::set<std::string>* cached_ids) {
  MapTally tally;
  // Maps cached by earlier descents occupy memory from the start.
  tally.live = cached_ids != nullptr ? static_cast<int64_t>(cached_ids->size()) : 0;
  tally.peak = tally.live;
  tally_descent(tree, "root", trained_models, routing, cached_ids, tally);
  return tally.peak;
}

// ---------------------------------------------------------------------------
// Scoring.

namespace {

ClassPixelCounts count_labelled(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                int64_t num_classes) {
  if (pred.sizes() != labels_np.sizes()) {
    throw ValueError("prediction of shape " + shape_text(pred.sizes()) + " and labels of shape " +
                     shape_text(labels_np.sizes()) + " differ");
  }
  if (pred.is_floating_point() || pred.is_complex() || labels_np.is_floating_point() ||
      labels_np.is_complex()) {
    throw ValueError("prediction and labels must hold integer class ids");
  }
  // Pixels with label 0 or below are left out altogether, whatever was predicted there. A
  // prediction of 0 on a labelled pixel stays in the count.
  const torch::Tensor mask = labels_np > 0;
  // Indexing both tensors with the same mask flattens them in the same order, so each prediction
  // stays paired with its label.
  return count_class_pixels(pred.index({mask}), labels_np.index({mask}), num_classes);
}

// Each IoU is tp / (tp + fp + fn): 6 hits, 2 false positives and 4 misses give 6 / 12 = 0.5. Class
// 0 is skipped because it marks unlabelled pixels.
std::map<int64_t, double> ious_of_present(const ClassPixelCounts& counts) {
  std::map<int64_t, double> ious;
  for (int64_t c = 1; c < counts.num_classes; ++c) {
    // A class that is not present gets no entry, which tells it apart from a present class with an
    // IoU of 0.
    if (counts.present[c] == 0) continue;
    ious[c] = static_cast<double>(counts.tp[c]) /
              static_cast<double>(counts.tp[c] + counts.fp[c] + counts.fn[c]);
  }
  return ious;
}

}  // namespace

VuzeMetrics compute_vuze_metrics(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                 int64_t num_classes) {
  // One count feeds both the overall figures and the per-class map, so they rest on the same
  // pixels.
  const ClassPixelCounts counts = count_labelled(pred, labels_np, num_classes);
  VuzeMetrics metrics;
  // With no labelled pixel every figure, OA included, is 0.
  static_cast<SegmentationMetrics&>(metrics) = metrics_from_counts(counts);
  metrics.per_class_ious = ious_of_present(counts);
  return metrics;
}

// Uses the same counting and formula as compute_vuze_metrics, so it gives the same values as
// per_class_ious there.
std::map<int64_t, double> per_class_iou(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                        int64_t num_classes) {
  return ious_of_present(count_labelled(pred, labels_np, num_classes));
}

}  // namespace velkor
