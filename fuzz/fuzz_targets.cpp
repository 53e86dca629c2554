#include "fuzz/fuzz_targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include <torch/torch.h>

#include "velkor/datasets/lindquay.h"
#include "velkor/datasets/mat_file.h"
#include "velkor/models_file.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/saturating.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace fuzz {

const std::string kSceneSeparator = "\n--velkor-scene-labels--\n";

namespace {

// The readers that take a path get the input through a regular file made
// once per process (in $TMPDIR, else /dev/shm, else /tmp) and rewritten for
// every input; it is removed when the process ends normally.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& suffix) {
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* dir : {tmpdir, "/dev/shm", "/tmp"}) {
      if (dir == nullptr || *dir == '\0' || ::access(dir, W_OK) != 0) continue;
      std::string name = std::string(dir) + "/velkor-fuzz-XXXXXX" + suffix;
      fd_ = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
      if (fd_ >= 0) {
        path_ = name;
        return;
      }
    }
    throw std::runtime_error("cannot make a scratch file for the fuzz inputs");
  }
  ~ScratchFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // The file's path once it holds exactly `size` bytes of `data`.
  const std::string& holding(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) fail("truncate");
    size_t written = 0;
    while (written < size) {
      const ssize_t n = ::pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write");
      written += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("cannot ") + what + " the scratch file " + path_ + ": " +
                             std::strerror(errno));
  }

  std::string path_;
  int fd_ = -1;
};

// Set once, before the first input: one thread, so that runs side by side
// share the machine and a finding replays the same way.
void prepare_process() {
  static const bool prepared = [] {
    torch::set_num_threads(1);
    return true;
  }();
  (void)prepared;
}

// Runs `read`: true when it returns, false when it ends in a refusal, whose
// message goes to `refusal` when given.
bool refusals_are_fine(const std::function<void()>& read, std::string* refusal) {
  prepare_process();
  try {
    read();
    return true;
  } catch (const ValueError& error) {
    if (refusal != nullptr) *refusal = error.what();
  } catch (const TypeError& error) {
    if (refusal != nullptr) *refusal = error.what();
  } catch (const KeyError& error) {
    if (refusal != nullptr) *refusal = error.what();
  } catch (const FileNotFoundError& error) {
    if (refusal != nullptr) *refusal = error.what();
  } catch (const std::bad_alloc&) {
    if (refusal != nullptr) *refusal = "std::bad_alloc";
  }
  return false;
}

bool fuzz_pickle(const uint8_t* data, size_t size, std::string* refusal) {
  return refusals_are_fine([&] {
    PickleReadReport report;
    pickle_loads(std::string(reinterpret_cast<const char*>(data), size), "fuzz input", c10::nullopt, &report);
  }, refusal);
}

bool fuzz_models_file(const uint8_t* data, size_t size, std::string* refusal) {
  static ScratchFile file(".pkl");
  return refusals_are_fine([&] {
    const ModelsFile models = read_models_file(file.holding(data, size));
    // What a pass running the encoder does with it.
    if (models.ssm_state) state_dict_from_ivalue(*models.ssm_state, "ssm_state");
  }, refusal);
}

bool fuzz_weights(const uint8_t* data, size_t size, std::string* refusal) {
  static ScratchFile file(".pth");
  return refusals_are_fine([&] {
    const c10::IValue record = read_record(file.holding(data, size));
    // What the programs do with a state dictionary's file.
    const StateDict state = state_dict_from_ivalue(record, "fuzz input");
    stored_weight_count(state, "fuzz input");
  }, refusal);
}

// Every variable listed, every numeric one read, and the texts messages make
// of what the headers say.
void read_every_variable(const std::string& path) {
  MatFile mat(path);
  for (const MatEntry& entry : mat.variables()) {
    dims_text(entry.shape);
    class_phrase(entry.mat_class);
    if (entry.is_numeric()) mat.read_values(entry.name);
  }
}

bool fuzz_mat(const uint8_t* data, size_t size, std::string* refusal) {
  static ScratchFile file(".mat");
  return refusals_are_fine([&] { read_every_variable(file.holding(data, size)); }, refusal);
}

bool fuzz_scene(const uint8_t* data, size_t size, std::string* refusal) {
  static ScratchFile data_file("_data.mat");
  static ScratchFile gt_file("_gt.mat");
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find(kSceneSeparator);
  if (split == std::string::npos) {
    if (refusal != nullptr) *refusal = "no separator between the two files";
    return false;
  }
  const size_t gt_start = split + kSceneSeparator.size();
  return refusals_are_fine([&] {
    const std::string& data_path = data_file.holding(data, split);
    const std::string& gt_path = gt_file.holding(data + gt_start, size - gt_start);
    const auto bound_size = [](const SceneHeader& scene) {
      if (saturating_product({scene.height, scene.width, scene.bands}) > kMaxSceneValues)
        throw ValueError("the scene is larger than the fuzz target reads");
    };
    Lindquay scene(data_path, gt_path, LindquayOptions().check_header(bound_size));
  }, refusal);
}

}  // namespace

const std::vector<FuzzTarget>& fuzz_targets() {
  static const std::vector<FuzzTarget> targets = {
      {"pickle", "pickle data (pickle_loads)", fuzz_pickle},
      {"models_file", "a VUZE models file (read_models_file)", fuzz_models_file},
      {"weights", "a weight archive (read_record, state_dict_from_ivalue)", fuzz_weights},
      {"mat", "a v4 or v5 .mat file (MatFile, read_values)", fuzz_mat},
      {"mat_v73", "a v7.3 .mat file (MatFile, read_values)", fuzz_mat},
      {"scene", "a scene's two .mat files (Lindquay)", fuzz_scene},
  };
  return targets;
}

const FuzzTarget* find_fuzz_target(const std::string& name) {
  for (const FuzzTarget& target : fuzz_targets())
    if (target.name == name) return &target;
  return nullptr;
}

}  // namespace fuzz
}  // namespace velkor
