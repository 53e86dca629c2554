// Two helpers for the predict benchmarks, built on the library `predict` uses.
//
//   predict_maps maps DATA.mat GT.mat MODELS.pkl OUT_DIR
//     Runs the cascade once per routing mode (forest, hybrid, soft), nothing
//     shared between the modes, and writes each class map as raw int64 values
//     in row-major (H, W) order to OUT_DIR/classmap_<mode>.bin, with the shape
//     in OUT_DIR/classmap_shape.txt, for bench/predict_reference.py to compare.
//
//   predict_maps encoder DATA.mat GT.mat MODELS.pkl [REPEATS]
//     Looks at the spectral encoder's pass over the whole (z-scored) scene:
//     counts the subnormal and non-finite values after continuum removal and
//     inside the three convolution branches, then times the pass REPEATS times
//     (default 3) with flush-to-zero off, on, off, on, printing each pass's
//     seconds and minor page faults (the first pass of the process touches
//     its working memory for the first time).
//
// Uses LibTorch's default thread count unless OMP_NUM_THREADS says otherwise;
// `--threads N` as the last argument sets it.
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "velkor/datasets/lindquay.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models_file.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/ambrel.h"

namespace {

using velkor::FerrowinEncoder;

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FerrowinEncoder build_encoder(const velkor::ModelsFile& models) {
  if (!models.ssm_state) throw std::runtime_error("models file has no ssm_state");
  FerrowinEncoder encoder(models.d_model, models.d_state);
  velkor::load_state_dict(*encoder, velkor::state_dict_from_ivalue(*models.ssm_state, "ssm_state"));
  encoder->eval();
  for (torch::Tensor& p : encoder->parameters()) p.requires_grad_(false);
  return encoder;
}

int maps(const std::string& data, const std::string& gt, const std::string& model, const std::string& out) {
  velkor::Lindquay scene(data, gt, velkor::LindquayOptions().split("test"));
  const velkor::ModelsFile models = velkor::read_models_file(model);
  for (const std::string mode : {"forest", "hybrid", "soft"}) {
    velkor::EncoderHandle handle;
    if (mode != "forest") handle = velkor::make_encoder_handle(build_encoder(models));
    const double t0 = now();
    torch::Tensor map = velkor::run_inference(models.tree, models.trained_models, scene.data, handle,
                                              torch::kCPU, scene.num_classes, mode, nullptr);
    std::cout << mode << " " << now() - t0 << " s" << std::endl;
    map = map.to(torch::kLong).contiguous();
    std::ofstream file(out + "/classmap_" + mode + ".bin", std::ios::binary);
    file.write(static_cast<const char*>(map.data_ptr()), map.numel() * 8);
    std::ofstream(out + "/classmap_shape.txt") << map.size(0) << " " << map.size(1) << "\n";
  }
  return 0;
}

int encoder_timing(const std::string& data, const std::string& gt, const std::string& model, int repeats) {
  velkor::Lindquay scene(data, gt, velkor::LindquayOptions().split("test"));
  const velkor::ModelsFile models = velkor::read_models_file(model);
  FerrowinEncoder encoder = build_encoder(models);
  const torch::Tensor x = scene.data.unsqueeze(0);
  torch::NoGradGuard no_grad;
  std::cout << "threads " << torch::get_num_threads() << "  scene " << x.sizes() << std::endl;

  // How many continuum-removed values, and how many values inside the
  // encoder's first convolution output, are subnormal floats.
  {
    const torch::Tensor removed = encoder->continuum(x);
    const torch::Tensor a = removed.abs();
    const auto tiny = std::numeric_limits<float>::min();
    std::cout << "continuum-removed: " << removed.numel() << " values, subnormal "
              << (a.lt(tiny) & a.gt(0)).sum().item<int64_t>() << ", non-finite "
              << (~torch::isfinite(removed)).sum().item<int64_t>() << ", |max| "
              << a.nan_to_num(0, 0, 0).max().item<float>() << std::endl;
    const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);
    const torch::Tensor pixels = removed.permute({0, 2, 3, 1}).reshape({B * H * W, C});
    int64_t total = 0, subnormal = 0;
    for (auto* branch : {&encoder->ssm->narrow_branch, &encoder->ssm->mid_branch, &encoder->ssm->wide_branch}) {
      torch::Tensor y = pixels.unsqueeze(1);
      for (const auto& layer : (*branch)->children()) {
        y = layer->as<torch::nn::Conv1d>()     ? layer->as<torch::nn::Conv1d>()->forward(y)
            : layer->as<torch::nn::BatchNorm1d>() ? layer->as<torch::nn::BatchNorm1d>()->forward(y)
                                                  : layer->as<torch::nn::GELU>()->forward(y);
        const torch::Tensor ay = y.abs();
        total += y.numel();
        subnormal += (ay.lt(tiny) & ay.gt(0)).sum().item<int64_t>();
      }
    }
    std::cout << "branch activations: " << total << " values, subnormal " << subnormal << std::endl;
  }

  for (const bool flush : {false, true, false, true}) {
    at::globalContext().setFlushDenormal(flush);
    std::vector<double> times;
    std::vector<long> faults;
    for (int r = 0; r < repeats; ++r) {
      const long f0 = minor_faults();
      const double t0 = now();
      const torch::Tensor fp = encoder->forward(x);
      times.push_back(now() - t0);
      faults.push_back(minor_faults() - f0);
    }
    std::cout << "flush_denormal " << (flush ? "on " : "off") << "  encoder pass s (minor page faults):";
    for (int r = 0; r < repeats; ++r) std::cout << " " << times[r] << " (" << faults[r] << ")";
    std::cout << std::endl;
  }
  at::globalContext().setFlushDenormal(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[args.size() - 2] == "--threads") {
    torch::set_num_threads(std::stoi(args.back()));
    args.resize(args.size() - 2);
  }
  try {
    if (args.size() == 5 && args[0] == "maps") return maps(args[1], args[2], args[3], args[4]);
    if ((args.size() == 4 || args.size() == 5) && args[0] == "encoder") {
      return encoder_timing(args[1], args[2], args[3], args.size() == 5 ? std::stoi(args[4]) : 3);
    }
  } catch (const std::exception& error) {
    std::cerr << "predict_maps: " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: predict_maps maps DATA GT MODELS OUT_DIR [--threads N]\n"
               "       predict_maps encoder DATA GT MODELS [REPEATS] [--threads N]\n";
  return 2;
}
