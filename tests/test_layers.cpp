// Layers of the segmentation network: continuum removal, the 3-D spectral
// stack (and its depth-slab convolution), squeeze-and-excitation, the 2-D
// encoder and decoder.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/models/brisane.h"
#include "velkor/models/cobrevin.h"
#include "velkor/models/haldune.h"
#include "velkor/models/palvane.h"
#include "velkor/preprocessing/ostravel.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

// A (1, C, 1, 1) batch holding one spectrum.
torch::Tensor spectrum(std::vector<float> values) {
  const int64_t c = static_cast<int64_t>(values.size());
  return torch::tensor(values).view({1, c, 1, 1});
}

// ---------------------------------------------------------------- Ostravel

struct ContinuumCase {
  const char* name;
  std::vector<float> input;
  bool use_fp16;
  std::vector<float> expected;
};

TEST(Ostravel, WorkedSpectra) {
  const float flat = 0.5f / (0.5f + 1e-8f);
  const float zero_fp16 = 1e-6f / (1e-6f + 1e-8f);  // ~0.990099
  const std::vector<ContinuumCase> cases = {
      {"single band", {0.7f}, false, {0.7f / (0.7f + 1e-8f)}},
      {"flat", {0.5f, 0.5f, 0.5f, 0.5f}, false, {flat, flat, flat, flat}},
      {"its own continuum", {1.f, 2.f, 3.f, 4.f, 5.f}, false, {1.f, 1.f, 1.f, 1.f, 1.f}},
      // The line still runs from the minimum at band 0 to the maximum at the end.
      {"falling", {4.f, 3.f, 2.f, 1.f}, false, {4.f / 1.f, 3.f / 2.f, 2.f / 3.f, 1.f / 4.f}},
      {"zeros, fp16 clamp", {0.f, 0.f, 0.f}, true, {zero_fp16, zero_fp16, zero_fp16}},
      {"zeros, no clamp", {0.f, 0.f, 0.f}, false, {0.f, 0.f, 0.f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ostravel layer(c.use_fp16);
    torch::Tensor out = layer(spectrum(c.input)).flatten();
    ASSERT_EQ(out.numel(), static_cast<int64_t>(c.expected.size()));
    EXPECT_TRUE(torch::allclose(out, torch::tensor(c.expected), 1e-5, 1e-6)) << out;
  }
}

TEST(Ostravel, KeepsShapeLeavesInputAndHasNoState) {
  torch::manual_seed(0);
  for (bool use_fp16 : {false, true}) {
    Ostravel layer(use_fp16);
    torch::Tensor x = torch::rand({2, 6, 3, 5}) - 0.2;  // some values below the clamp
    torch::Tensor before = x.clone();
    torch::Tensor out = layer(x);
    EXPECT_EQ(out.sizes(), x.sizes());
    EXPECT_TRUE(torch::equal(x, before));
    // Pixel (b, h, w) is computed from its own spectrum only.
    torch::Tensor single = layer(x.index({1, torch::indexing::Slice(), 2, 4}).view({1, 6, 1, 1}));
    EXPECT_TRUE(torch::allclose(out.index({1, torch::indexing::Slice(), 2, 4}), single.flatten()));
    EXPECT_EQ(state_dict(*layer).size(), 0u);
  }
}

TEST(Ostravel, RejectsInputThatIsNot4D) {
  Ostravel layer;
  EXPECT_THROW(layer(torch::rand({6, 3, 5})), ValueError);
  EXPECT_THROW(layer(torch::rand({1, 1, 6, 3, 5})), ValueError);
}

// ------------------------------------------------------ depth_chunked_conv3d

struct SlabCase {
  int64_t batch, in_channels, depth, height, width;
  Kernel3d kernel;
  int64_t chunks;
};

// Output and all three gradients of both rewritten forms must match LibTorch's own conv3d.
TEST(DepthChunkedConv3d, MatchesConv3dForwardAndBackward) {
  const std::vector<SlabCase> cases = {
      {1, 1, 20, 6, 7, {7, 3, 3}, 4},   // first block of the stack
      {1, 8, 20, 5, 6, {7, 3, 3}, 4},   // later blocks
      {2, 3, 17, 4, 5, {7, 3, 3}, 5},   // slabs do not divide the depth
      {1, 2, 3, 4, 4, {7, 3, 3}, 8},    // more slabs than output slices
      {1, 1, 1, 3, 3, {7, 3, 3}, 2},    // a single band
      {1, 2, 9, 4, 4, {6, 2, 3}, 3},    // even extents: the output grows
      {1, 2, 9, 4, 4, {5, 3, 3}, 1},    // one slab
      {2, 2, 20, 4, 4, {7, 3, 3}, 10},  // slabs convolved over several passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B=" << c.batch << " C=" << c.in_channels << " D=" << c.depth
                                      << " kd=" << c.kernel[0] << " chunks=" << c.chunks);
    torch::manual_seed(1);
    const Kernel3d pad = {c.kernel[0] / 2, c.kernel[1] / 2, c.kernel[2] / 2};
    torch::Tensor x = torch::randn({c.batch, c.in_channels, c.depth, c.height, c.width}, torch::kDouble);
    torch::Tensor w = torch::randn({4, c.in_channels, c.kernel[0], c.kernel[1], c.kernel[2]}, torch::kDouble);
    torch::Tensor b = torch::randn({4}, torch::kDouble);

    enum Form { kConv3d, kSlabs, kUnfolded };
    auto run = [&](Form form) {
      torch::Tensor xi = x.clone().requires_grad_(true);
      torch::Tensor wi = w.clone().requires_grad_(true);
      torch::Tensor bi = b.clone().requires_grad_(true);
      torch::Tensor out = form == kSlabs      ? depth_chunked_conv3d(xi, wi, bi, pad, c.chunks)
                          : form == kUnfolded ? depth_unfolded_conv3d(xi, wi, bi, pad)
                                              : torch::conv3d(xi, wi, bi, 1, {pad[0], pad[1], pad[2]});
      // A non-uniform upstream gradient, so every output position counts differently.
      torch::Tensor upstream = torch::linspace(-1, 1, out.numel(), torch::kDouble).view(out.sizes());
      (out * upstream).sum().backward();
      return std::vector<torch::Tensor>{out, xi.grad(), wi.grad(), bi.grad()};
    };
    const auto expected = run(kConv3d);
    for (Form form : {kSlabs, kUnfolded}) {
      const auto actual = run(form);
      const char* what[] = {"output", "input grad", "weight grad", "bias grad"};
      for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(actual[i].sizes(), expected[i].sizes()) << what[i] << " form " << form;
        EXPECT_TRUE(torch::allclose(actual[i], expected[i], 1e-9, 1e-9)) << what[i] << " form " << form;
      }
    }
  }
}

// ---------------------------------------------------------- Spectral3DStack

TEST(Spectral3DStack, ShapesAndOutChannels) {
  torch::manual_seed(0);
  Spectral3DStack stack(10);
  EXPECT_EQ(stack->out_channels, 80);
  EXPECT_EQ(stack(torch::rand({2, 10, 5, 7})).sizes(), (std::vector<int64_t>{2, 80, 5, 7}));

  Spectral3DStack one_band(1);  // depth padding 3 lets the 7-deep kernel run over one band
  EXPECT_EQ(one_band(torch::rand({2, 1, 4, 4})).sizes(), (std::vector<int64_t>{2, 8, 4, 4}));

  // An even depth extent grows the depth at every block; the output follows it.
  Spectral3DStack even(4, 2, 2, Kernel3d{6, 3, 3});
  EXPECT_EQ(even->out_channels, 8);
  EXPECT_EQ(even(torch::rand({2, 4, 3, 3})).sizes(), (std::vector<int64_t>{2, 12, 3, 3}));
  Spectral3DStack even_width(4, 2, 1, Kernel3d{7, 3, 4});
  EXPECT_EQ(even_width(torch::rand({2, 4, 3, 3})).sizes(), (std::vector<int64_t>{2, 8, 3, 4}));
}

// The stack's defined behaviour without blocks: it passes its input through,
// while out_channels keeps reporting num_filters * num_bands (as with an even
// depth kernel above, out_channels is the size of the regular case). A network
// built on such a stack cannot run, which is why the commands refuse
// --num_blocks below 1 before building one.
TEST(Spectral3DStack, NoBlocksPassesInputThrough) {
  for (int64_t blocks : {0, -2}) {
    Spectral3DStack stack(5, 8, blocks);
    EXPECT_EQ(stack->out_channels, 40);
    EXPECT_EQ(state_dict(*stack).size(), 0u);
    torch::Tensor x = torch::rand({2, 5, 3, 4});
    EXPECT_TRUE(torch::equal(stack(x), x));
  }
}

// Channel f * C + d of the output is filter f at band d, and the network's
// blocks compute what their plain Sequential (Conv3d, BN, ReLU) computes.
TEST(Spectral3DStack, FilterMajorChannelsAndPlainBlockEquivalence) {
  torch::manual_seed(3);
  Spectral3DStack stack(3, 2, 2);
  stack->train();
  torch::Tensor x = torch::randn({2, 3, 6, 5});

  torch::Tensor out = stack(x);
  torch::Tensor upstream = torch::randn(out.sizes());
  (out * upstream).sum().backward();
  std::vector<torch::Tensor> grads;
  for (const auto& p : stack->parameters()) grads.push_back(p.grad().clone());

  // Same computation through the registered Sequentials, without the slab path.
  stack->zero_grad();
  torch::Tensor volume = x.unsqueeze(1);
  for (size_t i = 0; i < stack->stack->size(); ++i) {
    volume = stack->stack->ptr<Single3DBlockImpl>(i)->block->forward(volume);
  }
  ASSERT_EQ(volume.sizes(), (std::vector<int64_t>{2, 2, 3, 6, 5}));
  for (int64_t f = 0; f < 2; ++f) {
    for (int64_t d = 0; d < 3; ++d) {
      EXPECT_TRUE(torch::allclose(out.select(1, f * 3 + d), volume.select(1, f).select(1, d), 1e-5, 1e-6))
          << "filter " << f << " band " << d;
    }
  }
  (volume.reshape(out.sizes()) * upstream).sum().backward();
  // Each block holds, in order: conv weight, conv bias, norm weight, norm bias.
  // The conv bias feeds a batch norm in training mode, so its gradient is zero
  // in exact arithmetic and both paths give only rounding noise of a sum over
  // all outputs, whose size follows the block's other gradients, not zero.
  // Hence every gradient is compared with an absolute tolerance scaled to the
  // largest gradient of its block (float32 eps is about 1.2e-7).
  const auto params = stack->parameters();
  ASSERT_EQ(params.size(), 4 * stack->stack->size());
  for (size_t i = 0; i < params.size(); ++i) {
    const size_t first = i / 4 * 4;
    double block_scale = 0.0;
    for (size_t j = first; j < first + 4; ++j) {
      block_scale = std::max(block_scale, grads[j].abs().max().item<double>());
    }
    const double difference = (params[i].grad() - grads[i]).abs().max().item<double>();
    EXPECT_TRUE(torch::allclose(params[i].grad(), grads[i], 1e-4, 1e-5 * block_scale))
        << "parameter " << i << ": largest difference " << difference << ", block scale " << block_scale;
    if (i % 4 == 1) {
      EXPECT_LT(grads[i].abs().max().item<double>(), 1e-5 * block_scale) << "conv bias " << i << " not ~0";
    }
  }
}

TEST(Spectral3DStack, KeysAndRejectedInputs) {
  Spectral3DStack stack(4, 8, 2);
  const auto keys = state_dict(*stack).keys();
  const std::vector<std::string> expected = {
      "stack.0.block.0.weight",       "stack.0.block.0.bias",         "stack.0.block.1.weight",
      "stack.0.block.1.bias",         "stack.0.block.1.running_mean", "stack.0.block.1.running_var",
      "stack.0.block.1.num_batches_tracked", "stack.1.block.0.weight", "stack.1.block.0.bias",
      "stack.1.block.1.weight",       "stack.1.block.1.bias",         "stack.1.block.1.running_mean",
      "stack.1.block.1.running_var",  "stack.1.block.1.num_batches_tracked"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(state_dict(*stack)["stack.0.block.0.weight"].sizes(), (std::vector<int64_t>{8, 1, 7, 3, 3}));
  EXPECT_EQ(state_dict(*stack)["stack.1.block.0.weight"].sizes(), (std::vector<int64_t>{8, 8, 7, 3, 3}));
  EXPECT_THROW(stack(torch::rand({4, 3, 3})), ValueError);
  EXPECT_THROW(stack(torch::rand({1, 1, 4, 3, 3})), ValueError);
}

// ------------------------------------------------------------------ Palvane

TEST(Palvane, HiddenWidth) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {{1600, 100}, {20, 1}, {15, 0}};
  for (const auto& [channels, hidden] : cases) {
    Palvane block(channels);
    const auto state = state_dict(*block);
    EXPECT_EQ(state.keys(), (std::vector<std::string>{"fc.0.weight", "fc.0.bias", "fc.2.weight", "fc.2.bias"}));
    EXPECT_EQ(state["fc.0.weight"].sizes(), (std::vector<int64_t>{hidden, channels}));
    EXPECT_EQ(state["fc.2.weight"].sizes(), (std::vector<int64_t>{channels, hidden}));
  }
}

TEST(Palvane, GatesOfHalf) {
  torch::manual_seed(0);
  torch::Tensor x = torch::randn({3, 15, 4, 5});
  // No hidden features: the second bias starts at zero, so every gate is 0.5.
  Palvane empty(15);
  EXPECT_TRUE(torch::allclose(empty(x), x * 0.5));

  Palvane zeroed(20);
  {
    torch::NoGradGuard no_grad;
    for (auto& p : zeroed->parameters()) p.zero_();
  }
  torch::Tensor y = torch::randn({1, 20, 1, 1});  // B = 1, H = W = 1
  EXPECT_TRUE(torch::allclose(zeroed(y), y * 0.5));
}

TEST(Palvane, GateFromChannelMeans) {
  torch::manual_seed(0);
  Palvane block(32, 4);
  torch::Tensor x = torch::randn({2, 32, 3, 3});
  torch::Tensor gates = block->fc->forward(x.mean({2, 3}));
  EXPECT_TRUE(torch::allclose(block(x), x * gates.view({2, 32, 1, 1})));
  EXPECT_THROW(block(torch::randn({32, 3, 3})), ValueError);
  EXPECT_THROW(block(torch::randn({2, 31, 3, 3})), c10::Error);
}

// --------------------------------------------------------- Brisane, Haldune

TEST(ConvBlock, KeysAndSize) {
  ConvBlock block(3, 5);
  EXPECT_EQ(state_dict(*block).keys(),
            (std::vector<std::string>{"block.0.weight", "block.0.bias", "block.1.weight", "block.1.bias",
                                      "block.1.running_mean", "block.1.running_var",
                                      "block.1.num_batches_tracked", "block.4.weight", "block.4.bias",
                                      "block.5.weight", "block.5.bias", "block.5.running_mean",
                                      "block.5.running_var", "block.5.num_batches_tracked"}));
  EXPECT_EQ(testing::parameter_count(*block), 9 * 3 * 5 + 9 * 5 * 5 + 6 * 5);
  EXPECT_EQ(block(torch::rand({2, 3, 7, 9})).sizes(), (std::vector<int64_t>{2, 5, 7, 9}));
}

TEST(ConvBlock, DropoutOnlyInTraining) {
  torch::manual_seed(0);
  ConvBlock block(2, 16);
  torch::Tensor x = torch::rand({2, 2, 8, 8});
  block->eval();
  EXPECT_TRUE(torch::equal(block(x), block(x)));
  block->train();
  EXPECT_FALSE(torch::equal(block(x), block(x)));
}

struct SizeCase {
  int64_t height, width;
};

TEST(Brisane, SkipAndBottleneckSizes) {
  torch::manual_seed(0);
  Brisane encoder(3, 2);
  EXPECT_EQ(state_dict(*encoder).size(), 70u);
  EXPECT_EQ(state_dict(*encoder).keys().front(), "enc1.block.0.weight");
  EXPECT_EQ(state_dict(*encoder).keys().back(), "bottleneck.block.5.num_batches_tracked");
  encoder->eval();
  torch::NoGradGuard no_grad;
  for (const auto& c : std::vector<SizeCase>{{145, 145}, {610, 340}, {16, 16}}) {
    SCOPED_TRACE(::testing::Message() << c.height << "x" << c.width);
    auto [b, skips] = encoder(torch::rand({1, 3, c.height, c.width}));
    ASSERT_EQ(skips.size(), 4u);
    for (int level = 0; level < 4; ++level) {
      EXPECT_EQ(skips[level].sizes(),
                (std::vector<int64_t>{1, 2 << level, c.height >> level, c.width >> level}));
    }
    EXPECT_EQ(b.sizes(), (std::vector<int64_t>{1, 32, c.height >> 4, c.width >> 4}));
  }
}

TEST(Brisane, TooSmallOrSingleSampleBottleneck) {
  Brisane encoder(3, 2);
  encoder->eval();
  EXPECT_THROW(encoder(torch::rand({1, 3, 15, 20})), c10::Error);
  EXPECT_THROW(encoder(torch::rand({1, 3, 20, 1})), c10::Error);
  // A 1x1 bottleneck of one sample cannot be batch-normalised in training.
  encoder->train();
  EXPECT_THROW(encoder(torch::rand({1, 3, 20, 31})), c10::Error);
  encoder->eval();
  EXPECT_NO_THROW(encoder(torch::rand({1, 3, 20, 31})));
}

TEST(Haldune, MatchSize) {
  torch::Tensor x = torch::arange(12, torch::kFloat).view({1, 1, 3, 4});
  // Equal sizes: the very same tensor.
  torch::Tensor same = HalduneImpl::_match_size(x, torch::zeros({2, 5, 3, 4}));
  EXPECT_TRUE(same.is_same(x));
  // Width 4 -> 5 only: rows keep their values; bilinear with half-pixel centres.
  torch::Tensor wider = HalduneImpl::_match_size(x, torch::zeros({1, 1, 3, 5}));
  ASSERT_EQ(wider.sizes(), (std::vector<int64_t>{1, 1, 3, 5}));
  // Output column j samples (j + 0.5) * 4/5 - 0.5, clamped at 0.
  const std::vector<float> row0 = {0.f, 0.7f, 1.5f, 2.3f, 3.f};
  EXPECT_TRUE(torch::allclose(wider[0][0][0], torch::tensor(row0), 1e-5, 1e-6)) << wider;
  EXPECT_TRUE(torch::allclose(wider[0][0][2], torch::tensor(row0) + 8, 1e-5, 1e-6));
  // Both axes.
  EXPECT_EQ(HalduneImpl::_match_size(x, torch::zeros({1, 1, 5, 7})).sizes(),
            (std::vector<int64_t>{1, 1, 5, 7}));
}

TEST(Haldune, RestoresInputSize) {
  torch::manual_seed(0);
  Brisane encoder(3, 2);
  Haldune decoder(4, 2);
  EXPECT_EQ(state_dict(*decoder).size(), 66u);
  EXPECT_EQ(state_dict(*decoder)["up4.weight"].sizes(), (std::vector<int64_t>{32, 16, 2, 2}));
  encoder->eval();
  decoder->eval();
  torch::NoGradGuard no_grad;
  for (const auto& c : std::vector<SizeCase>{{145, 145}, {610, 340}, {512, 217}, {31, 31}, {64, 48}}) {
    SCOPED_TRACE(::testing::Message() << c.height << "x" << c.width);
    auto [b, skips] = encoder(torch::rand({2, 3, c.height, c.width}));
    EXPECT_EQ(decoder(b, skips).sizes(), (std::vector<int64_t>{2, 4, c.height, c.width}));
  }
}

TEST(Haldune, RejectsWrongSkipsAndWidths) {
  Brisane encoder(3, 2);
  Haldune decoder(4, 2);
  encoder->eval();
  decoder->eval();
  auto [b, skips] = encoder(torch::rand({1, 3, 32, 32}));
  std::vector<torch::Tensor> three(skips.begin(), skips.begin() + 3);
  EXPECT_THROW(decoder(b, three), ValueError);
  std::vector<torch::Tensor> five = skips;
  five.push_back(skips[0]);
  EXPECT_THROW(decoder(b, five), ValueError);
  // Default widths of the two halves (64 and 32) do not fit together.
  Brisane wide_encoder(3);
  Haldune narrow_decoder(4);
  wide_encoder->eval();
  auto [wb, wskips] = wide_encoder(torch::rand({1, 3, 16, 16}));
  EXPECT_THROW(narrow_decoder(wb, wskips), c10::Error);
}

}  // namespace
}  // namespace velkor
