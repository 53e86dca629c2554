// Writes the embedded demo scene: a small synthetic hyperspectral scene that
// needs nothing from outside the repository.
//
//   make_demo_scene [OUT_DIR]     (default: .)
//
// writes OUT_DIR/demo_scene.mat (variable "demo_cube", 64 x 64 x 32 uint16,
// reflectance x 10000) and OUT_DIR/demo_scene_gt.mat (variable "demo_gt",
// 64 x 64 uint8, classes 1..5, 0 on region borders). The scene is the same on
// every machine: it uses its own Mersenne Twister and Box-Muller noise.

#include <matio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int HEIGHT = 64;
constexpr int WIDTH = 64;
constexpr int BANDS = 32;
constexpr int NUM_CLASSES = 5;
constexpr int NUM_REGIONS = 14;
constexpr double PI = 3.14159265358979323846;

// Uniform in (0, 1) from raw 32-bit outputs, so the values do not depend on
// the standard library's distributions.
class Noise {
 public:
  explicit Noise(uint32_t seed) : engine_(seed) {}
  double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * PI * u2);
  }

 private:
  std::mt19937 engine_;
};

// Class spectra: a sloping continuum with class-specific absorption dips.
double class_reflectance(int cls, int band) {
  struct Shape {
    double level, slope;
    std::array<double, 2> centre, depth, width;
  };
  static const std::array<Shape, NUM_CLASSES> shapes = {{
      {0.30, 0.20, {6, 22}, {0.12, 0.05}, {2.5, 3.0}},   // vegetation-like: red edge rise
      {0.45, -0.10, {12, 27}, {0.15, 0.10}, {3.0, 2.0}},  // soil-like
      {0.15, 0.02, {4, 18}, {0.05, 0.08}, {4.0, 5.0}},    // dark, flat
      {0.35, 0.10, {16, 16}, {0.20, 0.0}, {1.5, 1.0}},    // one narrow deep dip
      {0.25, 0.30, {9, 25}, {0.06, 0.15}, {2.0, 4.0}},    // bright towards the end
  }};
  const Shape& s = shapes[cls];
  const double x = static_cast<double>(band) / (BANDS - 1);
  double r = s.level + s.slope * x;
  for (int k = 0; k < 2; ++k) {
    const double d = (band - s.centre[k]) / s.width[k];
    r -= s.depth[k] * std::exp(-0.5 * d * d);
  }
  return std::max(r, 0.01);
}

void write_variable(const std::string& path, const char* name, matio_classes class_type, matio_types data_type,
                    const std::vector<size_t>& dims, void* data) {
  mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  matvar_t* var = Mat_VarCreate(name, class_type, data_type, static_cast<int>(dims.size()),
                                const_cast<size_t*>(dims.data()), data, MAT_F_DONT_COPY_DATA);
  const int status = var == nullptr ? -1 : Mat_VarWrite(file, var, MAT_COMPRESSION_ZLIB);
  if (var != nullptr) Mat_VarFree(var);
  Mat_Close(file);
  if (status != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("-", 0) == 0)) {
      std::cerr << "usage: make_demo_scene [OUT_DIR]\n";
      return 2;
    }
    const std::filesystem::path out_dir = argc == 2 ? argv[1] : ".";
    std::filesystem::create_directories(out_dir);

    // Regions: a Voronoi partition of fixed random sites, each with a class;
    // pixels near a border are left unlabelled and mix both sides' spectra.
    Noise noise(20240611u);
    std::array<double, NUM_REGIONS> site_row{}, site_col{};
    std::array<int, NUM_REGIONS> site_class{};
    for (int i = 0; i < NUM_REGIONS; ++i) {
      site_row[i] = noise.uniform() * HEIGHT;
      site_col[i] = noise.uniform() * WIDTH;
      site_class[i] = i % NUM_CLASSES;
    }

    std::vector<uint8_t> labels(HEIGHT * WIDTH);
    std::vector<uint16_t> cube(static_cast<size_t>(HEIGHT) * WIDTH * BANDS);
    for (int h = 0; h < HEIGHT; ++h) {
      for (int w = 0; w < WIDTH; ++w) {
        int nearest = 0, second = 1;
        std::array<double, NUM_REGIONS> dist{};
        for (int i = 0; i < NUM_REGIONS; ++i) dist[i] = std::hypot(h - site_row[i], w - site_col[i]);
        if (dist[second] < dist[nearest]) std::swap(nearest, second);
        for (int i = 2; i < NUM_REGIONS; ++i) {
          if (dist[i] < dist[nearest]) {
            second = nearest;
            nearest = i;
          } else if (dist[i] < dist[second]) {
            second = i;
          }
        }
        const int cls = site_class[nearest];
        const bool border = dist[second] - dist[nearest] < 1.5 && site_class[second] != cls;
        // MATLAB arrays are column-major: element (h, w) at h + H * w.
        labels[h + HEIGHT * w] = border ? 0 : static_cast<uint8_t>(cls + 1);

        const double mix = border ? 0.5 : 0.0;
        const double brightness = 1.0 + 0.08 * std::sin(0.15 * h + 0.1 * w) + 0.04 * noise.normal();
        for (int b = 0; b < BANDS; ++b) {
          const double r = (1.0 - mix) * class_reflectance(cls, b) + mix * class_reflectance(site_class[second], b);
          const double value = std::clamp(r * brightness + 0.01 * noise.normal(), 0.0, 1.0);
          cube[h + static_cast<size_t>(HEIGHT) * (w + static_cast<size_t>(WIDTH) * b)] =
              static_cast<uint16_t>(std::lround(value * 10000.0));
        }
      }
    }

    const std::string cube_path = (out_dir / "demo_scene.mat").string();
    const std::string gt_path = (out_dir / "demo_scene_gt.mat").string();
    write_variable(cube_path, "demo_cube", MAT_C_UINT16, MAT_T_UINT16, {HEIGHT, WIDTH, BANDS}, cube.data());
    write_variable(gt_path, "demo_gt", MAT_C_UINT8, MAT_T_UINT8, {HEIGHT, WIDTH}, labels.data());
    std::cout << "Demo scene: " << cube_path << " (" << HEIGHT << "x" << WIDTH << "x" << BANDS << "), " << gt_path
              << " (" << NUM_CLASSES << " classes)\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
