// Cascade inference and VUZE scoring on tiny hand-made trained-models records:
// small networks over 16x16 scenes, with final layers forced where a test
// needs known probabilities.

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"
#include "velkor/vuze/quorvel.h"

using namespace velkor;
using velkor::testing::tree_node;

namespace {

constexpr int64_t kBands = 3;
constexpr int64_t kSize = 16;  // the network's smallest height and width
constexpr int64_t kDModel = 4;
const torch::Device kCpu(torch::kCPU);

const float kLow = static_cast<float>(1e-06);
const float kHigh = static_cast<float>(0.999999);

torch::Tensor scene(int64_t batch = 1, uint64_t seed = 7) {
  torch::manual_seed(seed);
  return torch::randn({batch, kBands, kSize, kSize});
}

// A forest record over the local ids of `local_to_global`. With `bias` given
// the final layer's weights are zero and its bias is `bias`, so every pixel
// gets the logits `bias`; otherwise the weights are the seed's random ones.
ForestRecord make_forest(const ClassIdMap& local_to_global, uint64_t seed,
                         const std::vector<float>& bias = {}) {
  const auto outputs = static_cast<int64_t>(local_to_global.size()) + 1;
  ForestRecord record;
  record.network = MarrowickOptions(kBands, outputs).num_filters(1).num_blocks(1).base_filters(4);
  torch::manual_seed(seed);
  record.state_dict = cpu_copy(*Marrowick(record.network));
  if (!bias.empty()) {
    record.state_dict["decoder.final.weight"].zero_();
    record.state_dict["decoder.final.bias"].copy_(torch::tensor(bias));
  }
  record.local_to_global = local_to_global;
  for (const auto& [local, global] : local_to_global) record.global_to_local[global] = local;
  return record;
}

// A routing head whose output is sigmoid(bias) at every pixel.
StateDict forced_router(float bias) {
  torch::manual_seed(3);
  Quorvel head(kDModel);
  StateDict state = cpu_copy(*head);
  state["head.2.weight"].zero_();
  state["head.2.bias"].fill_(bias);
  return state;
}

NodeResult make_node(std::vector<ForestRecord> forests, std::optional<StateDict> router = {}) {
  NodeResult node;
  node.forests = std::move(forests);
  node.router_state = std::move(router);
  node.d_model = kDModel;
  return node;
}

// An encoder stand-in that counts its passes and returns fixed fingerprints.
EncoderHandle counting_encoder(std::shared_ptr<int> calls) {
  return {nullptr, [calls](const torch::Tensor& x) {
            ++*calls;
            torch::manual_seed(11);
            return torch::randn({x.size(0), kDModel, x.size(2), x.size(3)});
          }};
}

// The forest's softmax by a second route: the network rebuilt from its record.
torch::Tensor reference_softmax(const ForestRecord& record, const torch::Tensor& data) {
  Marrowick net(record.network);
  load_state_dict(*net, record.state_dict);
  net->eval();
  torch::NoGradGuard no_grad;
  return torch::softmax(net->forward(data), 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Node class probabilities

TEST(AmbrelNodeProbs, SingleForestReindexedToGlobalChannels) {
  const int64_t G = 6;
  const ForestRecord forest = make_forest({{1, 2}, {2, 4}}, 1);
  for (int64_t batch : {1, 2}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const torch::Tensor data = scene(batch);
    const torch::Tensor probs = get_global_soft_probs(make_node({forest}), data, kCpu, G);
    ASSERT_EQ(probs.sizes(), (std::vector<int64_t>{batch, G, kSize, kSize}));
    EXPECT_EQ(probs.dtype(), torch::kFloat32);

    const torch::Tensor expected = reference_softmax(forest, data);
    EXPECT_TRUE(torch::allclose(probs.select(1, 2), expected.select(1, 1), 1e-5, 1e-6));
    EXPECT_TRUE(torch::allclose(probs.select(1, 4), expected.select(1, 2), 1e-5, 1e-6));
    for (int64_t outside : {0, 1, 3, 5}) {
      EXPECT_TRUE(torch::equal(probs.select(1, outside), torch::zeros({batch, kSize, kSize})))
          << "channel " << outside;
    }
    // The background probability is dropped, not renormalised away.
    EXPECT_TRUE(torch::allclose(probs.sum(1), 1.0 - expected.select(1, 0), 1e-5, 1e-5));
  }
}

TEST(AmbrelNodeProbs, MeanOverForestsAndForeignIdsDropped) {
  // Two constant forests: logits (0, ln 3, 0) and (0, 0, ln 3) at every pixel.
  const float ln3 = std::log(3.0f);
  const ClassIdMap ids = {{1, 1}, {2, 7}};  // global 7 is beyond G = 4
  const NodeResult node =
      make_node({make_forest(ids, 1, {0.0f, ln3, 0.0f}), make_forest(ids, 2, {0.0f, 0.0f, ln3})});
  const torch::Tensor probs = get_global_soft_probs(node, scene(), kCpu, 4);
  ASSERT_EQ(probs.sizes(), (std::vector<int64_t>{1, 4, kSize, kSize}));
  // Local 1: (3/5 + 1/5) / 2.
  EXPECT_TRUE(torch::allclose(probs.select(1, 1), torch::full({1, kSize, kSize}, 0.4f), 0.0, 1e-6));
  EXPECT_EQ(probs.select(1, 0).abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(probs.narrow(1, 2, 2).abs().sum().item<float>(), 0.0f);
}

TEST(AmbrelNodeProbs, RefusesBadInput) {
  const ForestRecord good = make_forest({{1, 1}, {2, 2}}, 1);
  EXPECT_THROW(get_global_soft_probs(make_node({}), scene(), kCpu, 3), ValueError);
  EXPECT_THROW(get_global_soft_probs(make_node({good}), scene()[0], kCpu, 3), ValueError);

  ForestRecord wrong_bands = good;
  wrong_bands.network.num_bands(kBands + 1);
  ForestRecord bad_local = good;
  bad_local.local_to_global = {{1, 1}, {3, 2}};  // only locals 1..2 exist
  ForestRecord negative_global = good;
  negative_global.local_to_global = {{1, -1}, {2, 2}};
  ForestRecord second_differs = good;
  second_differs.network.num_classes(4);
  ForestRecord wrong_weights = good;
  wrong_weights.state_dict["decoder.final.bias"] = torch::zeros({5});
  const std::vector<std::pair<std::string, NodeResult>> cases = {
      {"bands", make_node({wrong_bands})},
      {"local id", make_node({bad_local})},
      {"negative global id", make_node({negative_global})},
      {"outputs differ", make_node({good, second_differs})},
      {"weights", make_node({good, wrong_weights})},
  };
  for (const auto& [name, node] : cases) {
    EXPECT_THROW(get_global_soft_probs(node, scene(), kCpu, 3), ValueError) << name;
  }
}

TEST(AmbrelForestRouting, SumsLeftClassesWithinLimits) {
  // One pixel per case; channels 0..3 of the node map.
  struct Case {
    std::string name;
    std::vector<float> probs;
    std::vector<int64_t> left;
    float expected;
  };
  const std::vector<Case> cases = {
      {"sum", {0.0f, 0.25f, 0.25f, 0.5f}, {1, 2}, 0.5f},
      {"order free", {0.0f, 0.25f, 0.25f, 0.5f}, {3, 1}, 0.75f},
      {"no left class", {0.0f, 0.25f, 0.25f, 0.5f}, {}, kLow},
      {"ids beyond the channels", {0.0f, 0.25f, 0.25f, 0.5f}, {4, 9}, kLow},
      {"zero mass", {0.0f, 0.0f, 0.5f, 0.5f}, {1}, kLow},
      {"full mass", {0.0f, 0.5f, 0.5f, 0.0f}, {1, 2}, kHigh},
      {"just above the upper limit", {0.0f, 0.9999995f, 0.0f, 0.0f}, {1}, kHigh},
  };
  for (const Case& c : cases) {
    const torch::Tensor node_probs = torch::tensor(c.probs).reshape({1, 4, 1, 1});
    const torch::Tensor p = forest_routing_prob(node_probs, c.left, 4);
    ASSERT_EQ(p.sizes(), (std::vector<int64_t>{1, 1, 1, 1})) << c.name;
    EXPECT_EQ(p.item<float>(), c.expected) << c.name;
  }
  EXPECT_LT(kHigh, 1.0f);
  EXPECT_THROW(forest_routing_prob(torch::zeros({4, 2, 2}), {1}, 4), ValueError);
}

// ---------------------------------------------------------------------------
// Cascade inference

namespace {

// Root {1, 2} split into the untrained single-class leaves {1} and {2}; the
// root's forest puts 0.2 on the background, 0.3 on class 1 and 0.5 on class 2.
struct SplitFixture {
  std::shared_ptr<TreeNode> tree = tree_node({1, 2}, tree_node({1}), tree_node({2}));
  ForestRecord forest =
      make_forest({{1, 1}, {2, 2}}, 1, {std::log(0.2f), std::log(0.3f), std::log(0.5f)});
  torch::Tensor data = scene();
  torch::Tensor fingerprints = torch::randn({1, kDModel, kSize, kSize});

  TrainedModels models(std::optional<StateDict> router) const {
    TrainedModels m;
    m.insert("root", make_node({forest}, std::move(router)));
    return m;
  }
  torch::Tensor forest_p_left() const {
    return forest_routing_prob(get_global_soft_probs(make_node({forest}), data, kCpu, 3), {1}, 3);
  }
  torch::Tensor descend(const TrainedModels& m, const std::string& routing) const {
    return cascade_soft_inference(*tree, m, data, {}, kCpu, 3, "root", std::nullopt, fingerprints,
                                  routing);
  }
};

}  // namespace

TEST(AmbrelCascade, RoutingModesSplitThePathWeight) {
  const SplitFixture f;
  const torch::Tensor forest_value = f.forest_p_left();
  const torch::Tensor ones = torch::ones({1, 1, kSize, kSize});
  // Head bias 0 gives exactly 0.5, +-200 exactly 1 and 0.
  struct Case {
    std::string routing;
    float head_bias;
    torch::Tensor expected;
  };
  const std::vector<Case> cases = {
      {"forest", 200.0f, forest_value},
      {"soft", 0.0f, ones * 0.5f},
      {"soft", 200.0f, ones},
      {"soft", -200.0f, torch::zeros_like(ones)},
      {"hybrid", 0.0f, forest_value},
      {"hybrid", 200.0f, ones * kHigh},
      {"hybrid", -200.0f, ones * kLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routing + " with head bias " + std::to_string(c.head_bias));
    const torch::Tensor result = f.descend(f.models(forced_router(c.head_bias)), c.routing);
    ASSERT_EQ(result.sizes(), (std::vector<int64_t>{1, 3, kSize, kSize}));
    const torch::Tensor p_left = result.narrow(1, 1, 1);
    EXPECT_TRUE(torch::equal(p_left, c.expected));
    EXPECT_TRUE(torch::equal(result.narrow(1, 2, 1), 1.0 - c.expected));
    EXPECT_EQ(result.select(1, 0).abs().sum().item<float>(), 0.0f);
  }
  // The forest value itself: 0.3 within its limits.
  EXPECT_TRUE(torch::allclose(forest_value, ones * 0.3f, 0.0, 1e-6));
}

TEST(AmbrelCascade, NodeWithoutHeadIsRoutedByItsForests) {
  const SplitFixture f;
  const torch::Tensor by_forest = f.descend(f.models(std::nullopt), "forest");
  for (const std::string routing : {"soft", "hybrid"}) {
    EXPECT_TRUE(torch::equal(f.descend(f.models(std::nullopt), routing), by_forest)) << routing;
  }
  EXPECT_TRUE(torch::equal(by_forest.narrow(1, 1, 1), f.forest_p_left()));
}

TEST(AmbrelCascade, PathWeightsConservedThroughTheTree) {
  // root {1,2,3} -> {1} | {2,3} -> {2} | {3}; every leaf untrained, so all the
  // weight that enters the root reaches a class channel.
  const auto tree = tree_node({1, 2, 3}, tree_node({1}), tree_node({2, 3}, tree_node({2}), tree_node({3})));
  TrainedModels models;
  models.insert("root", make_node({make_forest({{1, 1}, {2, 2}, {3, 3}}, 1)}, forced_router(0.7f)));
  models.insert("root_R", make_node({make_forest({{1, 2}, {2, 3}}, 2)}, forced_router(-0.4f)));
  const torch::Tensor data = scene();
  const torch::Tensor fingerprints = torch::randn({1, kDModel, kSize, kSize});
  const torch::Tensor weight = torch::rand({1, 1, kSize, kSize}) + 0.1;

  for (const std::string routing : {"forest", "soft", "hybrid"}) {
    SCOPED_TRACE(routing);
    const torch::Tensor result = cascade_soft_inference(*tree, models, data, {}, kCpu, 5, "root",
                                                        weight, fingerprints, routing);
    EXPECT_TRUE(torch::allclose(result.sum(1, true), weight, 1e-5, 1e-6));
    EXPECT_EQ(result.select(1, 0).abs().sum().item<float>(), 0.0f);
    EXPECT_EQ(result.select(1, 4).abs().sum().item<float>(), 0.0f);
    EXPECT_GT(result.select(1, 3).min().item<float>(), 0.0f);
  }
}

// A descent may start at any node: that node's id, path weight and
// fingerprints serve it all the way down, and a weight or fingerprints that
// do not fit the scene are refused.
TEST(AmbrelCascade, DescentFromAnInnerNode) {
  const auto subtree = tree_node({2, 3}, tree_node({2}), tree_node({3}));
  TrainedModels models;
  models.insert("root_R", make_node({make_forest({{1, 2}, {2, 3}}, 2)}, forced_router(200.0f)));
  const torch::Tensor data = scene();
  const torch::Tensor fingerprints = torch::randn({1, kDModel, kSize, kSize});
  const torch::Tensor weight = torch::rand({1, 1, kSize, kSize}) + 0.1;
  auto calls = std::make_shared<int>(0);
  const EncoderHandle encoder = counting_encoder(calls);
  auto descend = [&](const std::string& node_id, const torch::Tensor& w, const torch::Tensor& fp) {
    return cascade_soft_inference(*subtree, models, data, encoder, kCpu, 4, node_id, w, fp, "soft");
  };

  // The head outputs exactly 1: the whole weight goes to class 2.
  const torch::Tensor result = descend("root_R", weight, fingerprints);
  EXPECT_TRUE(torch::equal(result.narrow(1, 2, 1), weight));
  EXPECT_EQ(result.narrow(1, 3, 1).abs().sum().item<float>(), 0.0f);
  EXPECT_EQ(*calls, 0);  // the given fingerprints are used, never the encoder
  // Under an id without an entry the node is untrained and of two classes.
  EXPECT_EQ(descend("root", weight, fingerprints).abs().sum().item<float>(), 0.0f);

  struct Case {
    std::string name;
    torch::Tensor weight, fingerprints;
  };
  const std::vector<Case> cases = {
      {"weight of two channels", torch::ones({1, 2, kSize, kSize}), fingerprints},
      {"weight of another width", torch::ones({1, 1, kSize, 8}), fingerprints},
      {"fingerprints of another height", weight, torch::randn({1, kDModel, 8, kSize})},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(descend("root_R", c.weight, c.fingerprints), ValueError) << c.name;
  }
}

TEST(AmbrelCascade, UntrainedRootAndTrainedLeafRoot) {
  const torch::Tensor data = scene()[0];
  struct Case {
    std::string name;
    std::vector<int64_t> classes;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"one class", {3}, 3},
      {"several classes", {1, 2}, 0},
      {"class beyond G", {5}, 0},
      {"no class", {}, 0},
  };
  for (const Case& c : cases) {
    const torch::Tensor map =
        run_inference(*tree_node(c.classes), TrainedModels{}, data, {}, kCpu, 4, "forest");
    ASSERT_EQ(map.sizes(), (std::vector<int64_t>{kSize, kSize})) << c.name;
    EXPECT_EQ(map.dtype(), torch::kLong);
    EXPECT_TRUE(torch::equal(map, torch::full({kSize, kSize}, c.expected, torch::kLong))) << c.name;
  }

  // A trained leaf root never looks at the routing mode. Its forest ties
  // classes 2 and 4 (logits 0, 1, 1) at every pixel: the lower id wins.
  TrainedModels models;
  models.insert("root", make_node({make_forest({{1, 2}, {2, 4}}, 1, {0.0f, 1.0f, 1.0f})}));
  const torch::Tensor map = run_inference(*tree_node({2, 4}), models, data, {}, kCpu, 5, "anything");
  EXPECT_TRUE(torch::equal(map, torch::full({kSize, kSize}, 2, torch::kLong)));
}

TEST(AmbrelCascade, UnknownModeAndGradModeRestored) {
  const SplitFixture f;
  const TrainedModels models = f.models(forced_router(0.0f));
  for (bool grad_enabled : {true, false}) {
    torch::AutoGradMode mode(grad_enabled);
    try {
      run_inference(*f.tree, models, f.data, {}, kCpu, 3, "fancy");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown routing mode: 'fancy'. Use 'hybrid', 'forest', or 'soft'.");
    }
    EXPECT_EQ(torch::GradMode::is_enabled(), grad_enabled);
  }
  // The node without a head is checked the same way.
  EXPECT_THROW(f.descend(f.models(std::nullopt), "Forest"), ValueError);
}

// A record the cascade cannot run is refused with the id of the node that
// holds it: the descent may reach it deep in the tree.
TEST(AmbrelCascade, RefusalsNameTheNode) {
  // root {1, 2, 3} -> {1} | {2, 3} -> {2} | {3}, both inner nodes trained.
  const ForestRecord root_forest = make_forest({{1, 1}, {2, 2}, {3, 3}}, 1);
  const ForestRecord right_forest = make_forest({{1, 2}, {2, 3}}, 2);
  struct Case {
    std::string name;
    std::vector<int64_t> right_left_classes;  // classes of root_R_L
    std::function<void(TrainedModels&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no forests", {2}, [](TrainedModels& m) { m["root_R"].forests.clear(); },
       "node 'root_R': node result has no forests"},
      {"negative class id", {-5}, [](TrainedModels&) {}, "node 'root_R': class id -5 is negative"},
      {"another band count", {2}, [](TrainedModels& m) { m["root_R"].forests[0].network.num_bands(kBands + 1); },
       "node 'root_R': forest 0: num_bands is 4 but the scene has 3 bands"},
      {"weights of another network",
       {2},
       [](TrainedModels& m) { m["root_R"].forests[0].state_dict["decoder.final.bias"] = torch::zeros({5}); },
       "node 'root_R': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree =
        tree_node({1, 2, 3}, tree_node({1}), tree_node({2, 3}, tree_node(c.right_left_classes), tree_node({3})));
    TrainedModels models;
    models.insert("root", make_node({root_forest}));
    models.insert("root_R", make_node({right_forest}));
    c.change(models);
    try {
      run_inference(*tree, models, scene(), {}, kCpu, 4, "forest");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(AmbrelCascade, SceneWithOrWithoutBatchAxisGivesOneMap) {
  const auto tree = tree_node({1, 2, 3}, tree_node({1}), tree_node({2, 3}));
  TrainedModels models;
  models.insert("root", make_node({make_forest({{1, 1}, {2, 2}, {3, 3}}, 1)}, forced_router(0.3f)));
  models.insert("root_R", make_node({make_forest({{1, 2}, {2, 3}}, 2)}));
  const torch::Tensor data = scene();
  auto calls = std::make_shared<int>(0);
  const EncoderHandle encoder = counting_encoder(calls);

  const torch::Tensor batched = run_inference(*tree, models, data, encoder, kCpu, 4, "hybrid");
  const torch::Tensor single = run_inference(*tree, models, data[0], encoder, kCpu, 4, "hybrid");
  EXPECT_TRUE(torch::equal(batched, single));
  EXPECT_EQ(*calls, 2);  // once per descent, however many heads

  EXPECT_THROW(run_inference(*tree, models, scene(2), encoder, kCpu, 4, "forest"), ValueError);
  EXPECT_THROW(run_inference(*tree, models, data[0][0], encoder, kCpu, 4, "forest"), ValueError);
  // Routing by a head needs an encoder or fingerprints; "forest" needs neither.
  EXPECT_THROW(run_inference(*tree, models, data, {}, kCpu, 4, "soft"), ValueError);
  EXPECT_NO_THROW(run_inference(*tree, models, data, {}, kCpu, 4, "forest"));
}

TEST(AmbrelCascade, CacheGivesTheSameMaps) {
  const auto tree = tree_node({1, 2, 3, 4}, tree_node({1, 2}), tree_node({3, 4}));
  TrainedModels models;
  models.insert("root", make_node({make_forest({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 1),
                                   make_forest({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 2)}));
  models.insert("root_L", make_node({make_forest({{1, 1}, {2, 2}}, 3)}));
  models.insert("root_R", make_node({make_forest({{1, 3}, {2, 4}}, 4)}));
  torch::manual_seed(5);
  FerrowinEncoder ferrowin(kDModel, 2);
  const EncoderHandle encoder = make_encoder_handle(ferrowin);
  {
    torch::manual_seed(6);
    Quorvel head(kDModel);
    models["root"].router_state = cpu_copy(*head);
  }
  const torch::Tensor data = scene()[0];

  InferenceCache cache;
  for (const std::string routing : {"forest", "hybrid", "soft"}) {
    SCOPED_TRACE(routing);
    const torch::Tensor plain = run_inference(*tree, models, data, encoder, kCpu, 5, routing);
    const torch::Tensor cached = run_inference(*tree, models, data, encoder, kCpu, 5, routing, &cache);
    EXPECT_TRUE(torch::equal(plain, cached));
  }
  EXPECT_EQ(cache.node_probs.size(), 3u);
  EXPECT_TRUE(cache.fingerprints.defined());
  EXPECT_FALSE(ferrowin->is_training());
}

// The class maps a descent holds at once, counted without running it; the
// maps it leaves in a cache are those the real descent leaves there.
TEST(AmbrelCascade, ClassMapsHeldAtOnce) {
  const auto tree = tree_node({1, 2, 3, 4}, tree_node({1, 2}), tree_node({3, 4}));
  TrainedModels models;
  models.insert("root", make_node({make_forest({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 1)}, forced_router(0.0f)));
  models.insert("root_L", make_node({make_forest({{1, 1}, {2, 2}}, 3)}));
  models.insert("root_R", make_node({make_forest({{1, 3}, {2, 4}}, 4)}));
  TrainedModels leaf_root;
  leaf_root.insert("root", make_node({make_forest({{1, 1}, {2, 2}}, 3)}));

  // Without a cache a node map goes after use: the root's result, then a
  // leaf's map and its product with the path weight.
  EXPECT_EQ(descent_class_maps(*tree, models, "forest"), 3);
  EXPECT_EQ(descent_class_maps(*tree, models, "soft"), 3);
  EXPECT_EQ(descent_class_maps(*tree_node({1, 2}), leaf_root, "forest"), 2);
  EXPECT_EQ(descent_class_maps(*tree_node({1}), TrainedModels(), "hybrid"), 2);  // zeros, then the product

  // With a cache every node map stays: 3 kept + the root's result + a product.
  std::set<std::string> cached_ids;
  InferenceCache cache;
  const torch::Tensor data = scene()[0];
  const EncoderHandle encoder = counting_encoder(std::make_shared<int>(0));
  const std::vector<std::pair<std::string, int64_t>> passes = {{"soft", 4}, {"forest", 5}, {"hybrid", 5}};
  for (const auto& [routing, maps] : passes) {
    SCOPED_TRACE(routing);
    EXPECT_EQ(descent_class_maps(*tree, models, routing, &cached_ids), maps);
    run_inference(*tree, models, data, encoder, kCpu, 5, routing, &cache);
    std::set<std::string> real_ids;
    for (const auto& entry : cache.node_probs) real_ids.insert(entry.first);
    EXPECT_EQ(cached_ids, real_ids);
  }
}

// Before anything is built: a record's sizes must make as many values as its
// stored weights, and a routing head's width as many as its weights.
TEST(AmbrelNodeProbs, StoredSizesMustDescribeTheWeights) {
  const ForestRecord good = make_forest({{1, 1}, {2, 2}}, 1);
  auto with = [&](const std::function<void(NodeResult&)>& change) {
    NodeResult node = make_node({good, good}, forced_router(0.0f));
    change(node);
    return node;
  };
  struct Case {
    std::string name;
    NodeResult node;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as built", with([](NodeResult&) {}), ""},
      {"no routing head", with([](NodeResult& n) { n.router_state.reset(); }), ""},
      {"wider second forest", with([](NodeResult& n) { n.forests[1].network.base_filters(600); }),
       "node 'n' forest 1: its sizes (num_classes 3, num_bands 3, num_filters 1, num_blocks 1, base_filters 600) "
       "make a network of "},
      {"more blocks", with([](NodeResult& n) { n.forests[0].network.num_blocks(100000000); }), "forest 0: "},
      {"no bands", with([](NodeResult& n) { n.forests[0].network.num_bands(0); }), "must be positive"},
      {"head wider", with([](NodeResult& n) { n.d_model = 4096; }),
       "node 'n': a routing head of d_model 4096 has 131137 values, but its router_state holds 193"},
      {"head of no width", with([](NodeResult& n) { n.d_model = 0; }), "d_model 0 must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_stored_sizes(c.node, "n"));
      continue;
    }
    try {
      check_stored_sizes(c.node, "n");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// Scoring

namespace {

torch::Tensor ids(const std::vector<int64_t>& values) {
  return torch::tensor(values, torch::kLong).reshape({2, -1});
}

}  // namespace

TEST(AmbrelScoring, HandWorkedCases) {
  struct Case {
    std::string name;
    std::vector<int64_t> labels, pred;
    int64_t num_classes;
    double oa, miou, aa;
    double pe;  // the kappa chance term
    std::map<int64_t, double> ious;
  };
  const std::vector<Case> cases = {
      // 1: tp 1, fn 1; 2: tp 2, fp 1. Unlabelled pixels (0, -1) never count.
      {"mixed", {1, 1, 2, 2, 0, -1}, {1, 2, 2, 2, 3, 1}, 4, 0.75, (0.5 + 2.0 / 3.0) / 2, 0.75, 0.5,
       {{1, 0.5}, {2, 2.0 / 3.0}}},
      // Class 3 is absent from the labels but predicted once: a 0 in mIoU.
      {"absent class predicted", {1, 1, 2, 2}, {1, 3, 2, 2}, 4, 0.75, 0.5, 0.75, 0.125 + 0.25,
       {{1, 0.5}, {2, 1.0}}},
      // The same pixel predicted as 0, or beyond the classes: a miss only.
      {"predicted background", {1, 1, 2, 2}, {1, 0, 2, 2}, 4, 0.75, 0.75, 0.75, 0.125 + 0.25,
       {{1, 0.5}, {2, 1.0}}},
      {"predicted beyond the classes", {1, 1, 2, 2}, {1, 9, 2, 2}, 4, 0.75, 0.75, 0.75, 0.125 + 0.25,
       {{1, 0.5}, {2, 1.0}}},
      // Present and never predicted: IoU 0.
      {"never predicted", {1, 1, 2, 2}, {1, 1, 1, 1}, 3, 0.5, 0.25, 0.5, 0.5, {{1, 0.5}, {2, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VuzeMetrics m = compute_vuze_metrics(ids(c.pred), ids(c.labels), c.num_classes);
    EXPECT_DOUBLE_EQ(m.oa, c.oa);
    EXPECT_DOUBLE_EQ(m.miou, c.miou);
    EXPECT_DOUBLE_EQ(m.aa, c.aa);
    EXPECT_DOUBLE_EQ(m.kappa, (c.oa - c.pe) / ((1.0 - c.pe) + 1e-10));
    EXPECT_EQ(m.per_class_ious, c.ious);
    EXPECT_EQ(per_class_iou(ids(c.pred), ids(c.labels), c.num_classes), m.per_class_ious);
  }

  // Dice, precision and recall of "mixed", epsilons included.
  const VuzeMetrics m = compute_vuze_metrics(ids({1, 2, 2, 2, 3, 1}), ids({1, 1, 2, 2, 0, -1}), 4);
  EXPECT_DOUBLE_EQ(m.dice, (2.0 / (3.0 + 1e-8) + 4.0 / (5.0 + 1e-8)) / 2);
  EXPECT_DOUBLE_EQ(m.precision, (1.0 / (1.0 + 1e-8) + 2.0 / (3.0 + 1e-8)) / 2);
  EXPECT_DOUBLE_EQ(m.recall, (1.0 / (2.0 + 1e-8) + 2.0 / (2.0 + 1e-8)) / 2);
}

TEST(AmbrelScoring, EpsilonsAndGuards) {
  // Perfect prediction over three classes: exact OA, mIoU, AA; the others
  // fall short of 1 by their epsilons only.
  const torch::Tensor labels = ids({1, 2, 3, 0, 2, 3});
  const torch::Tensor pred = ids({1, 2, 3, 1, 2, 3});
  const VuzeMetrics perfect = compute_vuze_metrics(pred, labels, 4);
  EXPECT_EQ(perfect.oa, 1.0);
  EXPECT_EQ(perfect.miou, 1.0);
  EXPECT_EQ(perfect.aa, 1.0);
  for (double v : {perfect.dice, perfect.precision, perfect.recall}) {
    EXPECT_LT(v, 1.0);
    EXPECT_GT(v, 1.0 - 1e-8);
  }
  EXPECT_LT(perfect.kappa, 1.0);
  EXPECT_GT(perfect.kappa, 1.0 - 1e-9);
  const std::map<int64_t, double> all_one = {{1, 1.0}, {2, 1.0}, {3, 1.0}};
  EXPECT_EQ(perfect.per_class_ious, all_one);

  // One labelled class: kappa is exactly 0, right or wrong.
  for (const auto& p : {ids({2, 2, 2, 0, 0, 0}), ids({2, 1, 3, 0, 0, 0})}) {
    EXPECT_EQ(compute_vuze_metrics(p, ids({2, 2, 2, 0, 0, 0}), 4).kappa, 0.0);
  }

  // num_classes 1: nothing scored, kappa = OA / (1 + 1e-10).
  const VuzeMetrics none_scored = compute_vuze_metrics(ids({1, 0}), ids({1, 1}), 1);
  EXPECT_EQ(none_scored.oa, 0.5);
  EXPECT_EQ(none_scored.kappa, 0.5 / (1.0 + 1e-10));
  for (double v : {none_scored.miou, none_scored.dice, none_scored.precision, none_scored.recall,
                   none_scored.aa}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_TRUE(none_scored.per_class_ious.empty());

  // No labelled pixel: every figure 0, OA included, and an empty map.
  const VuzeMetrics empty = compute_vuze_metrics(ids({1, 2}), ids({0, -3}), 4);
  for (double v : {empty.oa, empty.miou, empty.dice, empty.precision, empty.recall, empty.aa,
                   empty.kappa}) {
    EXPECT_EQ(v, 0.0);
  }
  EXPECT_TRUE(empty.per_class_ious.empty());
  EXPECT_TRUE(per_class_iou(ids({1, 2}), ids({0, -3}), 4).empty());
}

TEST(AmbrelScoring, RefusesMismatchedOrFractionalInput) {
  EXPECT_THROW(compute_vuze_metrics(ids({1, 2}), ids({1, 2, 1, 2}), 3), ValueError);
  EXPECT_THROW(per_class_iou(ids({1, 2}).to(torch::kFloat), ids({1, 2}), 3), ValueError);
}
