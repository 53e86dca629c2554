#pragma once

// Pre-training of the spectral encoder on single labelled pixel spectra, and
// the encoder weights file it writes.

#include <cstdint>
#include <optional>
#include <string>

#include <torch/arg.h>
#include <torch/torch.h>

#include "velkor/models/ferrowin.h"

namespace velkor {

// The settings of pretrain_ssm (defaults as the dovrik command's).
struct SsmPretrainingOptions {
  // The encoder's sizes: FerrowinEncoder(d_model, d_state).
  TORCH_ARG(int64_t, d_model) = 64;
  TORCH_ARG(int64_t, d_state) = 16;
  // Outputs of the throw-away head; none: the highest label + 1.
  TORCH_ARG(std::optional<int64_t>, num_classes) = std::nullopt;
  TORCH_ARG(int64_t, epochs) = 300;
  TORCH_ARG(double, lr) = 1e-3;
  TORCH_ARG(int64_t, batch_size) = 512;
  TORCH_ARG(torch::Device, device) = torch::kCUDA;
  // The encoder weights file written at the end.
  TORCH_ARG(std::string, save_path) = "tamsored.pt";
};

// Trains a fresh FerrowinEncoder(d_model, d_state) with a throw-away linear
// head of num_classes outputs on the spectra at `train_coords`, mini-batches
// of `batch_size` in a new torch::randperm order every epoch (AdamW, weight
// decay 1e-4; plateau scheduler in mode max on the validation accuracy).
// Every 10th epoch it validates on `val_coords` and keeps a CPU copy of the
// encoder's weights when the accuracy is strictly better than the best so far
// (starting at 0). At the end the kept weights, or the final ones when none
// was kept, are loaded into the encoder and saved as a state dictionary to
// `save_path` (replaced atomically). Returns the encoder on `device`, in the
// mode the last epoch left it in.
//   data: float32 (C, H, W) on the CPU; labels: int64 (H, W);
//   train_coords, val_coords: int64 (n, 2) of (row, column).
// An empty training split (with epochs >= 1), or an empty validation split
// when a validation is due (epochs >= 10), throws ValueError naming the split
// before any training; nothing is written then. A batch_size below 1 throws
// ValueError.
// A lower bound on the bytes pretrain_ssm takes with these options on
// `train_pixels` training spectra of `bands` bands: encoder and head with
// their gradients and AdamW's two moments, plus what one batch (at most
// batch_size spectra) keeps for the backward pass, at least the inputs of each
// branch's two batch normalisations and two GELUs (batch x d_state x bands
// each). The head has num_classes outputs (1 when unset). Saturates at
// INT64_MAX.
int64_t ssm_pretraining_bytes_lower_bound(const SsmPretrainingOptions& options, int64_t train_pixels,
                                          int64_t bands);

FerrowinEncoder pretrain_ssm(const torch::Tensor& data, const torch::Tensor& labels,
                             const torch::Tensor& train_coords, const torch::Tensor& val_coords,
                             const SsmPretrainingOptions& options = {});

}  // namespace velkor
