// Timing of the networks on synthetic scenes: one Marrowick training step
// (forward, cross-entropy ignoring class 0, backward, AdamW step), one
// evaluation forward and one FerrowinEncoder pass over the whole scene, plus a
// training step at the size of the Salinas-A scene and its 3-D convolutions
// alone (LibTorch's conv3d vs the rewritten forms: depth slabs, depth windows
// as a 2-D convolution, which the first block uses on the CPU, and conv3d with
// the input gradient as a forward convolution, which the later blocks use).
//
//   velkor_bench [--runs N] [--threads T] [--only NAME]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <torch/torch.h>

#include "velkor/models/cobrevin.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/threads.h"

namespace {

struct Options {
  int runs = 5;
  int threads = 0;  // 0: the programs' policy (velkor::use_all_cores)
  std::string only;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else if (arg == "--threads") {
      options.threads = std::stoi(value());
    } else if (arg == "--only") {
      options.only = value();
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: velkor_bench [--runs N] [--threads T] [--only NAME]\n"
                   "  --runs N     timed runs per case after one warm-up run (default 5)\n"
                   "  --threads T  intra-op threads (default: the programs' policy)\n"
                   "  --only NAME  run only the cases whose name contains NAME\n";
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  if (options.runs < 1) throw std::invalid_argument("--runs must be at least 1");
  if (options.threads < 0) throw std::invalid_argument("--threads must not be negative");
  return options;
}

// One warm-up run, then the median of `runs` timed runs, in milliseconds.
double median_ms(int runs, const std::function<void()>& body) {
  body();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto stop = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  return n % 2 ? times[n / 2] : 0.5 * (times[n / 2 - 1] + times[n / 2]);
}

struct Scene {
  torch::Tensor cube;    // (1, C, H, W)
  torch::Tensor labels;  // (1, H, W), 0 = ignored
};

Scene synthetic_scene(int64_t height, int64_t width, int64_t bands, int64_t num_classes) {
  torch::manual_seed(0);
  Scene scene;
  scene.cube = torch::randn({1, bands, height, width});
  scene.labels = torch::randint(0, num_classes, {1, height, width}, torch::kLong);
  return scene;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  void run(const std::string& name, const std::function<void()>& body) {
    if (!options_.only.empty() && name.find(options_.only) == std::string::npos) return;
    const double ms = median_ms(options_.runs, body);
    fmt::print("{:<64} {:>10.1f} ms\n", name, ms);
    std::cout.flush();
  }

  // Whether any case under this scene label is selected (skips building its networks).
  bool wants(const std::string& label) const {
    return options_.only.empty() || label.find(options_.only) != std::string::npos ||
           options_.only.find(label) != std::string::npos;
  }

 private:
  Options options_;
};

void bench_marrowick(Bench& bench, const std::string& label, int64_t height, int64_t width,
                     const velkor::MarrowickOptions& network, bool with_eval) {
  Scene scene = synthetic_scene(height, width, network.num_bands(), network.num_classes());
  velkor::Marrowick model(network);
  torch::optim::AdamW optimizer(model->parameters(),
                                torch::optim::AdamWOptions(1e-4).weight_decay(1e-4));
  bench.run(label + ": training step", [&] {
    model->train();
    optimizer.zero_grad();
    torch::Tensor logits = model(scene.cube);
    torch::Tensor loss = torch::nn::functional::cross_entropy(
        logits, scene.labels, torch::nn::functional::CrossEntropyFuncOptions().ignore_index(0));
    loss.backward();
    optimizer.step();
  });
  if (!with_eval) return;
  bench.run(label + ": evaluation forward", [&] {
    model->eval();
    torch::NoGradGuard no_grad;
    model(scene.cube);
  });
}

void bench_encoder(Bench& bench, const std::string& label, int64_t height, int64_t width,
                   int64_t bands) {
  Scene scene = synthetic_scene(height, width, bands, 2);
  velkor::FerrowinEncoder encoder;
  encoder->eval();
  bench.run(label + ": FerrowinEncoder, whole scene", [&] {
    torch::NoGradGuard no_grad;
    encoder(scene.cube);
  });
}

// The two kinds of Conv3d of the spectral stack (1 -> 8 and 8 -> 8 channels,
// kernel 7x3x3), forward and backward, by LibTorch's conv3d and its rewrites.
void bench_conv3d(Bench& bench, const std::string& label, int64_t height, int64_t width,
                  int64_t bands) {
  torch::manual_seed(0);
  const int64_t slabs = 8;  // as the spectral stack uses
  for (int64_t in_channels : {1, 8}) {
    torch::Tensor input = torch::randn({1, in_channels, bands, height, width});
    input.requires_grad_(in_channels > 1);  // the first block's input needs no gradient
    torch::nn::Conv3d conv(torch::nn::Conv3dOptions(in_channels, 8, {7, 3, 3}).padding({3, 1, 1}));
    torch::Tensor grad_out = torch::randn({1, 8, bands, height, width});
    const std::string name = fmt::format("{}: Conv3d {}->8 fwd+bwd", label, in_channels);
    bench.run(name + ", conv3d", [&] {
      torch::conv3d(input, conv->weight, conv->bias, 1, {3, 1, 1}).backward(grad_out);
    });
    bench.run(name + ", depth slabs", [&] {
      velkor::depth_chunked_conv3d(input, conv->weight, conv->bias, {3, 1, 1}, slabs)
          .backward(grad_out);
    });
    bench.run(name + ", depth windows 2-D", [&] {
      velkor::depth_unfolded_conv3d(input, conv->weight, conv->bias, {3, 1, 1}).backward(grad_out);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    const int default_threads = torch::get_num_threads();
    // The programs' policy unless --threads says otherwise, so the figures
    // are those users get (see velkor/utils/threads.h).
    if (options.threads > 0) {
      torch::set_num_threads(options.threads);
    } else {
      velkor::use_all_cores();
    }
    const char* spin = std::getenv("GOMP_SPINCOUNT");
    fmt::print("threads: {} intra-op (LibTorch default {}, hardware {}), GOMP_SPINCOUNT {}, {} runs, median\n",
               torch::get_num_threads(), default_threads, hardware, spin ? spin : "unset", options.runs);

    Bench bench(options);
    if (bench.wants("145x145x200, 17 classes")) {
      bench_marrowick(bench, "145x145x200, 17 classes", 145, 145, velkor::MarrowickOptions(200, 17), true);
    }
    if (bench.wants("145x145x200: FerrowinEncoder")) bench_encoder(bench, "145x145x200", 145, 145, 200);
    if (bench.wants("salinas-a 83x86x204, 7 classes")) {
      bench_marrowick(bench, "salinas-a 83x86x204, 7 classes", 83, 86, velkor::MarrowickOptions(204, 7), false);
    }
    if (bench.wants("salinas-a 83x86x204: Conv3d")) bench_conv3d(bench, "salinas-a 83x86x204", 83, 86, 204);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "velkor_bench: " << error.what() << "\n";
    return 1;
  }
}
