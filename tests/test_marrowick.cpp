// The full segmentation network: stored layout, sizes and precision handling.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

using testing::parameter_count;

// Saved weights are matched by key and shape, so a change that breaks these numbers also breaks
// loading weights stored earlier.
TEST(Marrowick, StoredLayoutAndParameterCounts) {
  Marrowick net(MarrowickOptions(200, 17));
  const StateDict state = state_dict(*net);
  EXPECT_EQ(state.size(), 161u);
  EXPECT_EQ(parameter_count(*net), 8556789);
  const std::vector<std::string> first = {
      "spectral_3d.stack.0.block.0.weight",      "spectral_3d.stack.0.block.0.bias",
      "spectral_3d.stack.0.block.1.weight",      "spectral_3d.stack.0.block.1.bias",
      "spectral_3d.stack.0.block.1.running_mean", "spectral_3d.stack.0.block.1.running_var",
      "spectral_3d.stack.0.block.1.num_batches_tracked", "spectral_3d.stack.1.block.0.weight"};
  const auto keys = state.keys();
  // Compared as a sequence, so a change in registration order fails even when the same keys exist.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + first.size()), first);
  // The later sections follow in construction order.
  auto position = [&](const std::string& key) {
    // A missing key gives the size of the list, 161, which matches none of the positions below.
    return std::find(keys.begin(), keys.end(), key) - keys.begin();
  };
  // Three spectral blocks of 7 entries fill positions 0 to 20. Four palvane entries follow, then
  // 70 of the encoder, and the decoder takes the last 66.
  EXPECT_EQ(position("palvane.fc.0.weight"), 21);
  EXPECT_EQ(position("encoder.enc1.block.0.weight"), 25);
  EXPECT_EQ(position("decoder.up4.weight"), 95);
  EXPECT_EQ(keys.back(), "decoder.final.bias");
  // 200 bands x 8 filters give 1600 channels after the spectral stack, and the gate narrows them
  // by 16 to 100.
  EXPECT_EQ(state["palvane.fc.0.weight"].sizes(), (std::vector<int64_t>{100, 1600}));
  EXPECT_EQ(state["encoder.enc1.block.0.weight"].sizes(), (std::vector<int64_t>{32, 1600, 3, 3}));
  EXPECT_EQ(state["encoder.bottleneck.block.4.weight"].sizes(), (std::vector<int64_t>{512, 512, 3, 3}));
  EXPECT_EQ(state["decoder.final.weight"].sizes(), (std::vector<int64_t>{17, 32, 1, 1}));

  // Bands and classes both move the count. Against the first network, the encoder's first
  // convolution gains 32 x 32 x 9 = 9,216, palvane gains 12,962 and the final layer loses 10 x 33
  // = 330: 21,848 more in all.
  Marrowick salinas(MarrowickOptions(204, 7));
  EXPECT_EQ(parameter_count(*salinas), 8578637);
}

// The count without building the network, against networks built with each
// size in turn at an edge: squeeze-and-excitation widths that round down (to 0
// below 16 channels), one or many blocks, a single filter.
TEST(Marrowick, ParameterCountWithoutBuildingMatchesBuiltNetworks) {
  struct Case {
    int64_t bands, classes, filters, blocks, base_filters;
  };
  // The gate width is bands x filters / 16, rounded down: 5 x 2 = 10 and 15 x 1 = 15 give 0, 31
  // gives 1, 17 x 3 = 51 gives 3.
  const std::vector<Case> cases = {{200, 17, 8, 3, 32}, {204, 7, 8, 3, 32}, {5, 4, 2, 2, 2},  {15, 3, 1, 1, 3},
                                   {31, 2, 1, 1, 1},    {17, 5, 3, 4, 5},   {100, 9, 16, 2, 8}, {8, 30, 5, 1, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bands << " bands, " << c.classes << " classes, " << c.filters
                                      << " filters, " << c.blocks << " blocks, " << c.base_filters << " base");
    const MarrowickOptions options =
        MarrowickOptions(c.bands, c.classes).num_filters(c.filters).num_blocks(c.blocks).base_filters(c.base_filters);
    const Marrowick net(options);
    EXPECT_EQ(marrowick_parameter_count(options), parameter_count(*net));
    // The state also holds the batch normalisation statistics and their batch counters, so it has
    // more values than there are parameters.
    int64_t state_values = 0;
    for (const auto& item : state_dict(*net)) state_values += item.value().numel();
    EXPECT_EQ(marrowick_state_element_count(options), state_values);
  }
  // The full sizes again as fixed numbers, so the formula and the network cannot drift together
  // unnoticed.
  EXPECT_EQ(marrowick_parameter_count(MarrowickOptions(200, 17)), 8556789);
  EXPECT_EQ(marrowick_parameter_count(MarrowickOptions(204, 7)), 8578637);
}

// Sizes whose products pass int64 give the largest count, never a wrapped,
// small one that a memory check would let through.
TEST(Marrowick, TrainingBytesSaturateInsteadOfWrapping) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  const int64_t huge = int64_t{1} << 40;
  // Each changed size below starts from a fresh copy of these options, so the huge values do not
  // add up from line to line.
  const MarrowickOptions salinas(204, 7);
  // Convolution weights grow with the square of the base width, and (2^40)^2 = 2^80 is far beyond
  // 2^63 - 1.
  EXPECT_EQ(marrowick_parameter_count(MarrowickOptions(salinas).base_filters(huge)), MAX);
  EXPECT_EQ(marrowick_parameter_count(MarrowickOptions(salinas).num_filters(huge)), MAX);
  EXPECT_EQ(marrowick_training_bytes_lower_bound(MarrowickOptions(salinas).num_blocks(huge), 83, 86), MAX);
  EXPECT_EQ(marrowick_training_bytes_lower_bound(salinas, huge, huge), MAX);
  // An ordinary scene must stay below the maximum, or a function that saturated every time would
  // pass.
  EXPECT_LT(marrowick_training_bytes_lower_bound(salinas, 83, 86), MAX);
  EXPECT_EQ(marrowick_state_element_count(MarrowickOptions(salinas).base_filters(int64_t{1} << 61)), MAX);
  // The 8 convolution biases of a block are enough here: 8 x 2^60 = 2^63, one more than int64
  // holds.
  EXPECT_EQ(marrowick_state_element_count(MarrowickOptions(salinas).num_blocks(int64_t{1} << 60)), MAX);
  EXPECT_EQ(marrowick_inference_bytes_lower_bound(MarrowickOptions(salinas).num_classes(int64_t{1} << 60), 83, 86), MAX);
  EXPECT_EQ(marrowick_inference_bytes_lower_bound(salinas, huge, huge), MAX);
  EXPECT_LT(marrowick_inference_bytes_lower_bound(salinas, 83, 86), MAX);
}

// In evaluation mode batch normalisation uses its running statistics, so the
// four poolings are the only limit: 16 pixels each way. The check's rule is
// the network's own, found by running it.
TEST(Marrowick, InferenceSizeRuleIsWhatTheNetworkRunsOn) {
  torch::manual_seed(0);
  Marrowick net(MarrowickOptions(3, 2).num_filters(1).num_blocks(1).base_filters(2));
  // In training mode libtorch's batch normalisation refuses a single value per channel, which is
  // what one 16 x 16 image leaves after four halvings.
  net->eval();
  torch::NoGradGuard no_grad;
  // 16 halves to 8, 4, 2, 1, while 15 goes to 7, 3, 1 and then 0, which pooling rejects. The mixed
  // sizes put each side below the limit on its own.
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{16, 16}, {16, 17}, {17, 16}, {15, 16},
                                                          {16, 15}, {15, 64}, {64, 15}, {8, 8}};
  for (const auto& [height, width] : sizes) {
    SCOPED_TRACE(::testing::Message() << height << "x" << width);
    const bool fits = height >= 16 && width >= 16;
    bool runs = true;
    try {
      // The network itself decides whether the size runs, so the check is compared with real
      // behaviour and not with a second copy of the rule.
      net(torch::rand({1, 3, height, width}));
    } catch (const c10::Error&) {
      runs = false;
    }
    EXPECT_EQ(runs, fits);
    if (fits) {
      EXPECT_NO_THROW(check_marrowick_inference_size(height, width));
    } else {
      EXPECT_THROW(check_marrowick_inference_size(height, width), ValueError);
    }
  }
}

TEST(Marrowick, KeysDependOnBlocksOnlyAndLoadAcrossFp16) {
  Marrowick one_block(MarrowickOptions(6, 3).num_filters(4).num_blocks(1).base_filters(4));
  int stack_keys = 0;
  for (const auto& key : state_dict(*one_block).keys()) {
    // rfind with start 0 can match only at the beginning, which makes it a prefix test.
    if (key.rfind("spectral_3d.", 0) == 0) {
      ++stack_keys;
      EXPECT_EQ(key.rfind("spectral_3d.stack.0.", 0), 0u) << key;
    }
  }
  // One block stores 7 entries: weight and bias of the convolution, then weight, bias, two running
  // statistics and a batch counter of the normalisation.
  EXPECT_EQ(stack_keys, 7);

  torch::manual_seed(0);
  const MarrowickOptions options = MarrowickOptions(6, 3).num_filters(4).num_blocks(2).base_filters(4);
  Marrowick plain(options);
  Marrowick fp16(MarrowickOptions(options).use_fp16(true));
  EXPECT_EQ(state_dict(*plain).keys(), state_dict(*fp16).keys());
  // The two networks were initialised with different random numbers; only after this load can
  // their outputs be compared.
  load_state_dict(*fp16, state_dict(*plain));
  plain->eval();
  fp16->eval();
  torch::Tensor x = torch::rand({1, 6, 16, 16}) + 0.5;  // above the fp16 clamp
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::allclose(plain(x), fp16(x)));
}

TEST(Marrowick, OutputSizeFollowsInput) {
  torch::manual_seed(0);
  Marrowick net(MarrowickOptions(5, 4).num_filters(2).num_blocks(2).base_filters(2));
  net->eval();
  torch::NoGradGuard no_grad;
  // Odd sizes lose a pixel in pooling: 145 shrinks to 72, 36, 18, 9, and doubling 9 four times
  // gives 144, so the decoder has to make up the missing one.
  for (const auto& size : std::vector<std::pair<int64_t, int64_t>>{{145, 145}, {16, 40}, {31, 17}}) {
    torch::Tensor out = net(torch::rand({1, 5, size.first, size.second}));
    EXPECT_EQ(out.sizes(), (std::vector<int64_t>{1, 4, size.first, size.second}));
  }
  EXPECT_THROW(net(torch::rand({1, 5, 15, 32})), c10::Error);
}

// A training step through the whole network updates every parameter: nothing
// in the wiring (the depth-slab convolution included) cuts the gradient.
TEST(Marrowick, EveryParameterGetsAGradient) {
  torch::manual_seed(0);
  // 32 channels after the stack (a gate width of 2); 8 encoder channels, so
  // that dropout cannot silence a whole stage.
  Marrowick net(MarrowickOptions(8, 3).num_filters(4).num_blocks(2).base_filters(8));
  net->train();
  // 20 x 18 shrinks to 1 x 1 at the bottleneck, so the batch of 2 is what gives batch
  // normalisation two values per channel in training mode.
  torch::Tensor x = torch::rand({2, 8, 20, 18});
  torch::Tensor target = torch::randint(0, 3, {2, 20, 18}, torch::kLong);
  torch::nn::functional::cross_entropy(
      net(x), target, torch::nn::functional::CrossEntropyFuncOptions().ignore_index(0))
      .backward();
  for (const auto& item : net->named_parameters()) {
    // An undefined gradient means backward never reached the parameter; a zero sum means it was
    // reached but nothing flowed through.
    ASSERT_TRUE(item.value().grad().defined()) << item.key();
    EXPECT_GT(item.value().grad().abs().sum().item<double>(), 0.0) << item.key();
  }
}

TEST(Marrowick, ContinuumRemovalInFloat32AndCallerPrecisionKept) {
  torch::manual_seed(0);
  Marrowick net(MarrowickOptions(4, 3).num_filters(2).num_blocks(1).base_filters(2));
  net->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor x = torch::rand({1, 4, 16, 16}) + 0.1;
  torch::Tensor reference = net(x);
  // Inputs of other precisions must still give float32 output.
  for (auto dtype : {torch::kFloat64, torch::kFloat16}) {
    torch::Tensor out = net(x.to(dtype));
    EXPECT_EQ(out.scalar_type(), torch::kFloat32);
    // Half precision rounds the input by up to about 0.05 percent, hence tolerances wider than the
    // defaults.
    EXPECT_TRUE(torch::allclose(out, reference, 1e-2, 1e-3));
  }
  // The caller's autocast setting must survive a normal return and an exception, whichever way it
  // was set before.
  for (bool enabled : {false, true}) {
    at::autocast::set_enabled(enabled);
    net(x);
    EXPECT_EQ(at::autocast::is_enabled(), enabled);
    EXPECT_THROW(net(torch::rand({4, 16, 16})), std::exception);  // fails inside the region
    EXPECT_EQ(at::autocast::is_enabled(), enabled);
  }
  // The loop leaves autocast on, and the setting belongs to the thread, so later tests would
  // inherit it.
  at::autocast::set_enabled(false);
}

}  // namespace
}  // namespace velkor
