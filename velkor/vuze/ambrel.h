#pragma once

// VUZE cascade inference and scoring: the node probability maps of a trained
// node's forests in global class channels, the left-routing probability of a
// node in the "forest", "soft" and "hybrid" modes, the soft descent of the
// class tree into one class map, and the scores of a class map.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/utils/metrics.h"
#include "velkor/vuze/orthane.h"          // TreeNode (header-only part)
#include "velkor/vuze/trained_models.h"   // NodeResult, TrainedModels

namespace velkor {

// The spectral encoder as the cascade sees it, so that this library need not
// link the encoder's: the module (switched to evaluation mode before its
// pass) and its forward, (B, C, H, W) on the device -> (B, d_model, H, W).
// An empty handle stands for "no encoder".
struct EncoderHandle {
  std::shared_ptr<torch::nn::Module> module;
  std::function<torch::Tensor(const torch::Tensor&)> forward;

  explicit operator bool() const { return static_cast<bool>(forward); }
};

// Wraps a module holder (e.g. FerrowinEncoder) into a handle.
template <typename ModuleHolder>
EncoderHandle make_encoder_handle(ModuleHolder encoder) {
  return {encoder.ptr(), [encoder](const torch::Tensor& x) mutable { return encoder->forward(x); }};
}

// Work that several descents over the same scene can share: each trained
// node's probability map (by node id) and the encoder's fingerprints. A
// descent with a cache gives exactly the result it gives without one. Only
// valid for one scene, one device and one trained-models record.
struct InferenceCache {
  std::map<std::string, torch::Tensor> node_probs;
  torch::Tensor fingerprints;  // undefined until first computed
};

// ---------------------------------------------------------------------------
// Node class probabilities.

// Refuses, before anything is built, a node result whose recorded sizes do
// not describe its stored weights: each forest's five sizes must be at least
// 1 and make a network of as many values as its state_dict holds, and a
// routing head's d_model must be at least 1 and make a head of as many values
// as its router_state holds (the strict load then checks key by key). Stored
// tensors are bounded by their file, so the networks built from a checked
// record are too. Throws ValueError naming the node, the forest and the sizes.
void check_stored_sizes(const NodeResult& node_info, const std::string& node_id);

// Mean softmax of the node's forests, each local channel l copied to the
// channel of its global id g (g < num_global_classes; others dropped).
// data: (B, C, H, W). Returns float32 (B, G, H, W) on the CPU. One forest
// network exists at a time. Throws ValueError for an empty forest list
// (before any tensor is made), data that is not 4-D, or a forest record that
// does not fit the scene (its band count, its outputs, its weights).
torch::Tensor get_global_soft_probs(const NodeResult& node_info, const torch::Tensor& data,
                                    const torch::Device& device, int64_t num_global_classes);

// Sum of the channels of `left_classes` (ids at or above the channel count
// skipped), clamped to [1e-06, 0.999999]. node_probs: (B, G, H, W).
// Returns float32 (B, 1, H, W).
torch::Tensor forest_routing_prob(const torch::Tensor& node_probs,
                                  const std::vector<int64_t>& left_classes,
                                  int64_t num_global_classes);

// ---------------------------------------------------------------------------
// Cascade inference.

// Subtree probability map (B, G, H, W), float32 on the CPU, of the node
// `tree` with id `node_id`, reached with `path_weight` (B, 1, H, W; none: all
// ones). The encoder runs at most once, here, unless `fingerprints`
// (B, d_model, H, W) are given; the descent below hands them on. Throws
// ValueError "Unknown routing mode: '...'. Use 'hybrid', 'forest', or
// 'soft'." at the first trained node with children when `routing` is none of
// the three. A trained node with children but no routing head is routed by
// its forests in every mode. "soft" and "hybrid" need the encoder or
// `fingerprints` (ValueError otherwise). A ValueError about a node's record
// (its forests, routing head or class ids) starts "node '<id>': ".
torch::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models,
                                     const torch::Tensor& data, const EncoderHandle& ssm_encoder,
                                     const torch::Device& device, int64_t num_global_classes,
                                     const std::string& node_id = "root",
                                     const std::optional<torch::Tensor>& path_weight = std::nullopt,
                                     const std::optional<torch::Tensor>& fingerprints = std::nullopt,
                                     const std::string& routing = "hybrid");

// One descent over one scene, (C, H, W) or (1, C, H, W), in no-gradient mode;
// returns the class map, int64 (H, W) on the CPU (ties go to the lower id).
// With a cache, the node maps and fingerprints it holds are reused and the
// ones computed are added to it.
torch::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models,
                            const torch::Tensor& data, const EncoderHandle& ssm_encoder,
                            const torch::Device& device, int64_t num_global_classes,
                            const std::string& routing = "hybrid", InferenceCache* cache = nullptr);

// The most class maps, (B, G, H, W) float32 each, that one descent under
// `routing` holds at once: the node maps it makes (kept by a cache, or
// dropped after use without one), the result map of each node on the path
// from the root and the product at its end. With a cache, `cached_ids` holds
// the ids of the maps already in it (they count as held) and receives those
// the descent adds. For memory checks before a run: nothing is computed.
int64_t descent_class_maps(const TreeNode& tree, const TrainedModels& trained_models, const std::string& routing,
                           std::set<std::string>* cached_ids = nullptr);

// ---------------------------------------------------------------------------
// Scoring.

// The seven metrics and the per-class IoU of every class present among the
// labelled pixels (ascending class id). OA is 0.0 when no pixel is labelled.
struct VuzeMetrics : SegmentationMetrics {
  std::map<int64_t, double> per_class_ious;
};

// pred, labels_np: integer (H, W) tensors on the CPU; labels <= 0 are unlabelled.
VuzeMetrics compute_vuze_metrics(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                 int64_t num_classes);
std::map<int64_t, double> per_class_iou(const torch::Tensor& pred, const torch::Tensor& labels_np,
                                        int64_t num_classes);

}  // namespace velkor
