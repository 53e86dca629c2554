/*
 * Trains a spectral encoder by classifying single labelled pixels through a temporary linear head,
 * then keeps only the encoder. Coordinates pick spectra and labels out of the scene, each spectrum
 * passes through the encoder as a one-pixel image, and the head's cross-entropy loss updates both
 * modules. Every tenth epoch a validation pass feeds its accuracy to the learning-rate scheduler
 * and decides whether the encoder's weights are copied aside. The copy is loaded back and written
 * to disk after the last epoch. A separate estimate works out the least memory such a run needs,
 * without building anything.
 */
#include "velkor/vuze/tamsor.h"

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "velkor/utils/errors.h"
#include "velkor/utils/lr_scheduler.h"
#include "velkor/utils/saturating.h"
#include "velkor/utils/weights_io.h"

namespace velkor {

namespace {

// The saturating arithmetic every count here uses, by short names.
int64_t sum(std::initializer_list<int64_t> terms) { return saturating_sum(terms); }
int64_t product(std::initializer_list<int64_t> factors) { return saturating_product(factors); }

// Spectra (n, C) float32 and labels (n) int64 of the pixels at `coords`, in
// coordinate order, gathered in one indexing call each.
std::pair<torch::Tensor, torch::Tensor> extract(const torch::Tensor& data, const torch::Tensor& labels,
                                                const torch::Tensor& coords) {
  using torch::indexing::Slice;
  // The reshape gives an empty coordinate tensor two columns as well, so the selects below work
  // and yield zero pixels.
  const torch::Tensor cpu_coords = coords.to(torch::kCPU, torch::kLong).reshape({-1, 2});
  const torch::Tensor rows = cpu_coords.select(1, 0);
  const torch::Tensor cols = cpu_coords.select(1, 1);
  // Paired row and column indices give (C, n), one column per pixel. The transpose puts pixels
  // first, so batches can be cut along axis 0.
  torch::Tensor spectra = data.index({Slice(), rows, cols}).t().to(torch::kFloat).contiguous();
  torch::Tensor targets = labels.to(torch::kCPU).index({rows, cols}).to(torch::kLong);
  return {spectra, targets};
}

// Each spectrum shown to the encoder as a 1 x 1 image: (n, C) -> (n, d_model).
torch::Tensor encode_batch(FerrowinEncoder& encoder, const torch::Tensor& spectra,
                           const torch::Device& device) {
  // Only the two trailing unit axes are squeezed; a bare squeeze() would also drop the batch axis
  // when a batch holds one spectrum.
  return encoder->forward(spectra.unsqueeze(-1).unsqueeze(-1).to(device)).squeeze(-1).squeeze(-1);
}

}  // namespace

int64_t ssm_pretraining_bytes_lower_bound(const SsmPretrainingOptions& options, int64_t train_pixels,
                                          int64_t bands) {
  // An unset class count is taken as 1, the smallest head possible, so the result stays a lower
  // bound.
  const int64_t classes = options.num_classes().value_or(1);
  // Weight matrix plus bias: d_model 64 with 9 classes gives 64 x 9 + 9 = 585 values.
  const int64_t head = sum({product({options.d_model(), classes}), classes});
  const int64_t weights = sum({ferrowin_encoder_state_element_count(options.d_model(), options.d_state()), head});
  const int64_t batch = std::min(options.batch_size(), train_pixels);
  // Three branches, four kept maps each.
  const int64_t kept = product({12, batch, options.d_state(), bands});
  // The factor 4 covers each weight, its gradient and two optimizer moments. For the kept maps, a
  // batch of 512 with d_state 16 and 200 bands gives 12 x 512 x 16 x 200 = 19,660,800 floats, or
  // 78,643,200 bytes.
  return product({static_cast<int64_t>(sizeof(float)), sum({product({4, weights}), kept})});
}

FerrowinEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                             const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                             const SsmPretrainingOptions& options) {
  const int64_t d_model = options.d_model();
  const int64_t d_state = options.d_state();
  const int64_t epochs = options.epochs();
  const int64_t batch_size = options.batch_size();
  const torch::Device device = options.device();
  const std::string& save_path = options.save_path();
  // The batch loops advance by batch_size, so zero would never end them.
  if (batch_size < 1) throw ValueError("batch_size must be at least 1, got " + std::to_string(batch_size));
  // Labels index the head's outputs directly, with id 0 taking an output too: a highest label of 9
  // gives 10 outputs.
  const int64_t classes =
      options.num_classes() ? *options.num_classes() : labels.max().item<int64_t>() + 1;

  FerrowinEncoder encoder(d_model, d_state);
  encoder->to(device);
  torch::nn::Linear head(d_model, classes);
  head->to(device);

  // One optimizer holds both parameter sets, so the encoder learns from the head's loss.
  std::vector<torch::Tensor> parameters = encoder->parameters();
  for (const torch::Tensor& p : head->parameters()) parameters.push_back(p);
  torch::optim::AdamW optimizer(parameters, torch::optim::AdamWOptions(options.lr()).weight_decay(1e-4));
  // The scheduler steps once per validation, not per epoch, so a patience of 20 spans 200 epochs.
  ReduceLROnPlateau scheduler(
      optimizer, ReduceLROnPlateauOptions().mode("max").patience(20).factor(0.5).min_lr(1e-5));

  auto [train_spectra, train_y] = extract(data, labels, train_coords);
  auto [val_spectra, val_y] = extract(data, labels, val_coords);
  // Validation labels move to the device once, while spectra stay on the CPU and move batch by
  // batch.
  val_y = val_y.to(device);
  const int64_t n_train = train_spectra.size(0);
  const int64_t n_val = val_spectra.size(0);

  std::cout << "\n=== Pre-training SSM Encoder ===\n"
            << fmt::format("    d_model={}  d_state={}  epochs={}  batch_size={}\n", d_model, d_state,
                           epochs, batch_size)
            << fmt::format("    Train pixels: {}  |  Val pixels: {}\n", train_coords.size(0),
                           val_coords.size(0))
            << std::flush;

  // Fail before any work when a split the run will need is empty.
  if (n_train == 0 && epochs >= 1) {
    throw ValueError("Cannot pre-train the SSM encoder: the training split has no pixels");
  }
  // Runs shorter than 10 epochs never validate and may have an empty split; in longer ones the
  // accuracy would divide zero by zero.
  if (n_val == 0 && epochs >= 10) {
    throw ValueError("Cannot validate the SSM encoder: the validation split has no pixels");
  }

  double best_val_acc = 0.0;
  std::optional<StateDict> best_state;
  for (int64_t epoch = 1; epoch <= epochs; ++epoch) {
    // Set again every epoch, because a validation leaves both modules in evaluation mode.
    encoder->train();
    head->train();
    const torch::Tensor perm = torch::randperm(n_train);
    double epoch_loss = 0.0;
    int64_t n_batches = 0;
    for (int64_t start = 0; start < n_train; start += batch_size) {
      // slice clamps its end, so 1100 pixels in batches of 512 give 512, 512 and 76.
      const torch::Tensor idx = perm.slice(0, start, start + batch_size);
      const torch::Tensor batch = train_spectra.index_select(0, idx);
      const torch::Tensor targets = train_y.index_select(0, idx).to(device);
      const torch::Tensor logits = head->forward(encode_batch(encoder, batch, device));
      const torch::Tensor loss = torch::nn::functional::cross_entropy(logits, targets);
      // Gradients accumulate across backward calls, so the previous batch's must be cleared first.
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      epoch_loss += loss.item<double>();
      ++n_batches;
    }
    // Plain mean of the batch losses: a short last batch weighs as a full one.
    const double avg_loss = epoch_loss / static_cast<double>(n_batches);
    if (epoch % 10 != 0) continue;

    // In evaluation mode batch normalisation uses its running statistics and leaves them
    // unchanged, so validation does not alter the encoder.
    encoder->eval();
    head->eval();
    double val_acc = 0.0;
    {
      torch::NoGradGuard no_grad;
      int64_t val_correct = 0, val_total = 0;
      for (int64_t v = 0; v < n_val; v += batch_size) {
        const torch::Tensor slice = val_spectra.slice(0, v, v + batch_size);
        const torch::Tensor v_logits = head->forward(encode_batch(encoder, slice, device));
        val_correct += (v_logits.argmax(1) == val_y.slice(0, v, v + batch_size)).sum().item<int64_t>();
        val_total += slice.size(0);
      }
      // Dividing total hits by total pixels weighs every pixel equally, even those in a short last
      // batch.
      val_acc = static_cast<double>(val_correct) / static_cast<double>(val_total);
      // Stepping before the rate is read below means the printed LR is the one the next epoch
      // uses.
      scheduler.step(val_acc);
    }
    const double current_lr = optimizer.param_groups()[0].options().get_lr();
    std::cout << fmt::format("  Epoch {:4d} | Loss: {:.4f} | Val Acc: {:.4f} | LR: {:.1e}\n", epoch,
                             avg_loss, val_acc, current_lr)
              << std::flush;
    if (val_acc > best_val_acc) {
      best_val_acc = val_acc;
      // Later optimizer steps change the live weights in place, so the best ones need their own
      // copy.
      best_state = cpu_copy(*encoder);
    }
  }

  // Reached without a copy when no validation ran or every accuracy was 0.
  if (!best_state) best_state = cpu_copy(*encoder);
  // After this the returned encoder and the file hold the same weights, even if later epochs
  // scored worse.
  load_state_dict(*encoder, *best_state);
  write_state_dict(*best_state, save_path);
  std::cout << fmt::format("\nSSM pre-trained | Best Val Acc: {:.4f} | Saved → {}\n", best_val_acc,
                           save_path)
            << std::flush;
  // With 300 epochs the encoder comes back in evaluation mode; with 305 the last epoch leaves it
  // in training mode.
  return encoder;
}

}  // namespace velkor
