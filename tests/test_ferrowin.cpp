// The spectral encoder: stored layout, shapes and per-pixel independence.
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/models/ferrowin.h"
#include "velkor/preprocessing/ostravel.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

using torch::indexing::Slice;

// Checks a per-pixel spectral encoder and the core network it holds as ssm, which turns rows of
// band values into fixed-length fingerprints. The first tests pin what is stored: key names and
// order, tensor shapes, and element counts computed without building a module. The later ones run
// the network, comparing the core with a slower equivalent formula and the encoder with
// single-pixel and strip-wise passes. Where pixels must not influence each other the modules are
// put in eval mode, because batch statistics would mix them. Random weights and inputs are seeded
// where a test compares close numerical results.
TEST(FerrowinEncoder, StoredLayout) {
  FerrowinEncoder encoder;
  const StateDict state = state_dict(*encoder);
  EXPECT_EQ(state.size(), 50u);
  EXPECT_EQ(testing::parameter_count(*encoder), 20344);

  // Three branches with two convolutions (2 entries each) and two batch norms (5 each) give 42
  // keys; the 8 gate and projection keys bring the total to 50. The comparison below is between
  // vectors, so the order of registration counts as well as the names.
  std::vector<std::string> expected;
  for (const std::string branch : {"narrow_branch", "mid_branch", "wide_branch"}) {
    for (const std::string conv : {".0", ".3"}) {
      const std::string bn = conv == ".0" ? ".1" : ".4";
      for (const std::string leaf : {".weight", ".bias"}) expected.push_back("ssm." + branch + conv + leaf);
      for (const std::string leaf : {".weight", ".bias", ".running_mean", ".running_var", ".num_batches_tracked"}) {
        expected.push_back("ssm." + branch + bn + leaf);
      }
    }
  }
  for (const std::string key : {"ssm.se_gate.2.weight", "ssm.se_gate.2.bias", "ssm.se_gate.4.weight",
                                "ssm.se_gate.4.bias", "ssm.out_proj.0.weight", "ssm.out_proj.0.bias",
                                "ssm.out_proj.1.weight", "ssm.out_proj.1.bias"}) {
    expected.push_back(key);
  }
  EXPECT_EQ(state.keys(), expected);
  EXPECT_EQ(state["ssm.wide_branch.3.weight"].sizes(), (std::vector<int64_t>{16, 16, 31}));
  EXPECT_EQ(state["ssm.se_gate.2.weight"].sizes(), (std::vector<int64_t>{24, 48}));
  EXPECT_EQ(state["ssm.out_proj.0.weight"].sizes(), (std::vector<int64_t>{64, 48}));
}

// The state dict's size without building the encoder, against built ones:
// the default, gate widths that round down, a single filter and feature.
TEST(FerrowinEncoder, StateCountWithoutBuildingMatchesBuiltEncoders) {
  for (const auto& [d_model, d_state] : std::vector<std::pair<int64_t, int64_t>>{{64, 16}, {8, 15}, {1, 1}, {33, 4}}) {
    SCOPED_TRACE(::testing::Message() << "d_model " << d_model << ", d_state " << d_state);
    FerrowinEncoder encoder(d_model, d_state);
    // Sums over the whole state dict, so batch-norm running statistics and the one-element batch
    // counters are included, unlike in a count of trainable parameters.
    int64_t values = 0;
    for (const auto& item : state_dict(*encoder)) values += item.value().numel();
    EXPECT_EQ(ferrowin_encoder_state_element_count(d_model, d_state), values);
  }
  // Widths whose products pass int64 give the largest count and bytes.
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  // The gate matrices grow with the square of d_state, so 2^40 already needs about 2^80 elements
  // and the count must saturate instead of wrapping.
  EXPECT_EQ(ferrowin_encoder_state_element_count(64, int64_t{1} << 40), MAX);
  EXPECT_EQ(ferrowin_encoder_pass_bytes_lower_bound(MAX, 16, 7138, 204), MAX);
  EXPECT_EQ(ferrowin_encoder_pass_bytes_lower_bound(64, 16, int64_t{1} << 60, 204), MAX);
  // An ordinary size must stay below the cap, which shows that the bound is not simply saturated
  // for every input.
  EXPECT_LT(ferrowin_encoder_pass_bytes_lower_bound(64, 16, 7138, 204), MAX);
}

TEST(Ferrowin, GateWidth) {
  // The hidden width is half of 3 * d_state, rounded down: 48 / 2 = 24, 45 / 2 = 22 and 3 / 2 = 1.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{16, 24}, {15, 22}, {1, 1}};
  for (const auto& [d_state, hidden] : cases) {
    Ferrowin core(8, d_state);
    const StateDict state = state_dict(*core);
    EXPECT_EQ(state.size(), 50u);
    EXPECT_EQ(state["se_gate.2.weight"].sizes(), (std::vector<int64_t>{hidden, 3 * d_state}));
    EXPECT_EQ(state["se_gate.4.weight"].sizes(), (std::vector<int64_t>{3 * d_state, hidden}));
  }
}

// The core gates the band means of its features rather than the features
// themselves; that must equal gating every band and then averaging, in value
// and in every parameter's gradient.
TEST(Ferrowin, GatingTheMeanEqualsAveragingTheGatedFeatures) {
  torch::manual_seed(0);
  Ferrowin core(8, 4);
  core->to(torch::kDouble);  // train mode: batch statistics, as in pre-training
  const torch::Tensor x = torch::rand({6, 30}, torch::kDouble);
  auto gate_every_band = [&] {
    const torch::Tensor x_1d = x.unsqueeze(1);
    const torch::Tensor features = torch::cat(
        {core->narrow_branch->forward(x_1d), core->mid_branch->forward(x_1d), core->wide_branch->forward(x_1d)}, 1);
    // The gate has one value per row and channel; the added last axis broadcasts it over the
    // bands. Being constant along them, it can be factored out of the mean, which is why the two
    // formulas agree.
    const torch::Tensor gate = core->se_gate->forward(features).unsqueeze(-1);
    return core->out_proj->forward((features * gate).mean(2));
  };
  auto output_and_grads = [&](const torch::Tensor& out) {
    // Gradients accumulate across backward calls, so they are cleared before each one, and cloned
    // afterwards so that the second run cannot alter the first result. The uneven weights from -1
    // to 1 matter: the layer norm fixes each row's plain sum, which would leave the layers before
    // it with almost no gradient to compare.
    core->zero_grad();
    (out * torch::linspace(-1, 1, out.numel(), torch::kDouble).view(out.sizes())).sum().backward();
    std::vector<torch::Tensor> values{out.detach()};
    for (const auto& parameter : core->parameters()) values.push_back(parameter.grad().clone());
    return values;
  };
  const auto expected = output_and_grads(gate_every_band());
  const auto actual = output_and_grads(core(x));
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(torch::allclose(actual[i], expected[i], 1e-9, 1e-12)) << (i == 0 ? "output" : "gradient ") << i;
  }
}

TEST(Ferrowin, AnyBandCount) {
  torch::manual_seed(0);
  Ferrowin core;
  core->eval();
  torch::NoGradGuard no_grad;
  // A single band is far shorter than the widest kernel of 31, yet must still give 64 features.
  for (int64_t bands : {1, 103, 200, 224}) {
    torch::Tensor out = core(torch::rand({5, bands}));
    EXPECT_EQ(out.sizes(), (std::vector<int64_t>{5, 64})) << bands;
    // A fresh LayerNorm (scale 1, shift 0): every fingerprint has mean 0.
    EXPECT_LT(out.mean(1).abs().max().item<float>(), 1e-5) << bands;
  }
}

TEST(FerrowinEncoder, PixelFingerprintsAreIndependent) {
  torch::manual_seed(0);
  FerrowinEncoder encoder;
  encoder->eval();
  torch::NoGradGuard no_grad;
  torch::Tensor x = torch::rand({2, 200, 5, 7}) + 0.1;
  torch::Tensor out = encoder(x);
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{2, 64, 5, 7}));
  Ostravel continuum;
  // One-element slices keep all four dimensions, as the continuum step gets a 1 x 200 x 1 x 1 cube
  // before the view flattens it to one spectrum. Feeding that to ssm directly must reproduce the
  // encoder's output at image 1, row 3, column 6.
  torch::Tensor pixel = continuum(x.index({Slice(1, 2), Slice(), Slice(3, 4), Slice(6, 7)})).view({1, 200});
  EXPECT_TRUE(torch::allclose(out.index({1, Slice(), 3, 6}), encoder->ssm(pixel).flatten(), 1e-4, 1e-5));

  // Strips of 32 rows give the fingerprints of one pass over the whole scene.
  torch::Tensor scene = torch::rand({1, 20, 145, 3});
  torch::Tensor whole = encoder(scene);
  for (int64_t row = 0; row < 145; row += 32) {
    // 145 is not a multiple of 32, so the strip starting at row 128 has only 17 rows.
    const int64_t rows = std::min<int64_t>(32, 145 - row);
    torch::Tensor strip = encoder(scene.narrow(2, row, rows));
    EXPECT_TRUE(torch::allclose(strip, whole.narrow(2, row, rows), 1e-4, 1e-5)) << "strip at " << row;
  }
}

TEST(FerrowinEncoder, InputChecksAndPrecision) {
  FerrowinEncoder encoder(8, 2);
  encoder->eval();
  torch::NoGradGuard no_grad;
  EXPECT_THROW(encoder(torch::rand({10, 4, 4})), ValueError);
  torch::Tensor x = torch::rand({1, 10, 2, 3}) + 0.1;
  torch::Tensor reference = encoder(x);
  EXPECT_EQ(encoder(x.to(torch::kFloat64)).scalar_type(), torch::kFloat32);
  // The tolerance is wide because the input itself is rounded to half precision before the encoder
  // sees it.
  EXPECT_TRUE(torch::allclose(encoder(x.to(torch::kFloat16)), reference, 1e-2, 1e-2));
  // The autocast switch outlives the call, so the encoder must leave it as the caller set it, both
  // on a normal return and when the shape check throws. It is turned off at the end so that later
  // tests on this thread start without it.
  at::autocast::set_enabled(true);
  encoder(x);
  EXPECT_TRUE(at::autocast::is_enabled());
  EXPECT_THROW(encoder(torch::rand({10, 4, 4})), ValueError);
  EXPECT_TRUE(at::autocast::is_enabled());
  at::autocast::set_enabled(false);
}

TEST(FerrowinEncoder, WeightsTiedToSizesNotToFp16) {
  FerrowinEncoder saved(64, 16, true);
  FerrowinEncoder plain(64, 16, false);
  EXPECT_NO_THROW(load_state_dict(*plain, state_dict(*saved)));
  // The keys are the same for both sizes, so only shapes can reveal the mismatch: with d_state 8
  // the first gate weight is 12 x 24, against 24 x 48 in the saved state.
  FerrowinEncoder smaller(64, 8);
  EXPECT_THROW(load_state_dict(*smaller, state_dict(*saved)), ValueError);
}

}  // namespace
}  // namespace velkor
