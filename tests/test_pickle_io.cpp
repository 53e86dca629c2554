#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/test_helpers.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/unpickler.h"
#include "velkor/utils/weights_io.h"

namespace fs = std::filesystem;
using namespace velkor;
using namespace std::string_literals;

namespace {

// read_pickle_file with the reading signature of read_record, for the tables
// that run both formats.
c10::IValue read_pickle_file_on(const std::string& path, c10::optional<torch::Device> device) {
  return read_pickle_file(path, device);
}

class PickleIoTest : public velkor::testing::TempDirTest {};

// Pickle pieces written by hand, for files a writer would never produce.
using velkor::testing::little_endian;
using velkor::testing::shared_nest_pickle;
std::string str(const std::string& text) { return "X" + little_endian(text.size(), 4) + text; }
std::string global(const std::string& module, const std::string& name) {
  return str(module) + str(name) + "\x93";
}
std::string int_op(int64_t value) { return "\x8a\x08" + little_endian(static_cast<uint64_t>(value), 8); }
std::string int_tuple(const std::vector<int64_t>& values) {
  std::string out = "(";
  for (const int64_t value : values) out += int_op(value);
  return out + "t";
}
// PyTorch's legacy torch.save bytes of one storage: `numel` in the storage id,
// `count` before the raw `data`.
std::string legacy_storage(const std::string& type, int64_t numel, int64_t count,
                           const std::string& data) {
  const std::string magic("\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19.", 15);
  return magic + "\x80\x02M\xe9\x03." + "\x80\x02}." + "\x80\x02(" + str("storage") +
         "ctorch\n" + type + "\n" + str("k") + str("cpu") + int_op(numel) + "Nt" + "Q." +
         "\x80\x02]" + str("k") + "a." + little_endian(static_cast<uint64_t>(count), 8) + data;
}
// _rebuild_tensor_v2(_load_from_bytes(<bytes>), offset, sizes, strides, False, OrderedDict()),
// the bytes given by the opcodes `bytes` (an object or a memo reference).
std::string rebuilt_tensor(const std::string& bytes, int64_t offset, const std::vector<int64_t>& sizes,
                           const std::vector<int64_t>& strides) {
  return global("torch._utils", "_rebuild_tensor_v2") + "(" + global("torch.storage", "_load_from_bytes") +
         bytes + "\x85R" + int_op(offset) + int_tuple(sizes) + int_tuple(strides) + "\x89" +
         global("collections", "OrderedDict") + ")Rt" + "R";
}
std::string bytes_op(const std::string& data) { return "B" + little_endian(data.size(), 4) + data; }
// {'t': <tensor rebuilt from `storage`>}
std::string tensor_pickle(const std::string& storage, int64_t offset,
                          const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides) {
  return "\x80\x04}" + str("t") + rebuilt_tensor(bytes_op(storage), offset, sizes, strides) + "s.";
}
// A list of `count` tensors all rebuilt from one bytes object holding `storage`
// (memo 0).
std::string tensors_of_one_bytes_object(const std::string& storage, int64_t numel, int count) {
  std::string out = "\x80\x04](" + rebuilt_tensor(bytes_op(storage) + "\x94", 0, {numel}, {1});
  for (int i = 1; i < count; ++i) out += rebuilt_tensor("h\x00"s, 0, {numel}, {1});
  return out + "e.";
}
// A list holding one dict {'w': <tensor of `storage`>} `count` times.
std::string one_dict_many_times(const std::string& storage, int64_t numel, int count) {
  std::string out = "\x80\x04](}" + str("w") + rebuilt_tensor(bytes_op(storage), 0, {numel}, {1}) + "s\x94";
  for (int i = 1; i < count; ++i) out += "h\x00"s;
  return out + "e.";
}

void expect_same(const c10::IValue& actual, const c10::IValue& expected, const std::string& where) {
  SCOPED_TRACE(where);
  if (expected.isTensor()) {
    ASSERT_TRUE(actual.isTensor());
    const torch::Tensor a = actual.toTensor(), e = expected.toTensor();
    EXPECT_EQ(a.scalar_type(), e.scalar_type());
    EXPECT_EQ(a.sizes(), e.sizes());
    EXPECT_TRUE(a.device().is_cpu());
    EXPECT_TRUE(torch::equal(a, e));
  } else if (expected.isGenericDict()) {
    ASSERT_TRUE(actual.isGenericDict());
    const auto a = actual.toGenericDict(), e = expected.toGenericDict();
    ASSERT_EQ(a.size(), e.size());
    auto it = a.begin();
    for (const auto& entry : e) {
      EXPECT_EQ(it->key(), entry.key());  // same order
      expect_same(it->value(), entry.value(), where + "/" + entry.key().tagKind());
      ++it;
    }
  } else if (expected.isList()) {
    ASSERT_TRUE(actual.isList());
    const auto a = actual.toListRef(), e = expected.toListRef();
    ASSERT_EQ(a.size(), e.size());
    for (size_t i = 0; i < e.size(); ++i) expect_same(a[i], e[i], where + "[" + std::to_string(i) + "]");
  } else if (expected.isDouble()) {
    ASSERT_TRUE(actual.isDouble());
    const double a = actual.toDouble(), e = expected.toDouble();
    EXPECT_TRUE((std::isnan(a) && std::isnan(e)) || (a == e && std::signbit(a) == std::signbit(e)));
  } else {
    EXPECT_EQ(actual.tagKind(), expected.tagKind());
    EXPECT_EQ(actual, expected);
  }
}

// A record shaped like the models file: nested maps, a state dictionary,
// int-keyed maps, lists, None and numbers.
c10::impl::GenericDict models_like_record() {
  auto node = new_record();
  auto forests = new_record_list();
  auto forest = new_record();
  forest.insert("weights", torch::arange(6, torch::kFloat).reshape({2, 3}));
  forest.insert("classes", torch::tensor({int64_t{3}, int64_t{7}}));
  forests.push_back(forest);
  node.insert("forests", forests);
  node.insert("router_state", c10::IValue());
  node.insert("d_model", int64_t{64});
  node.insert("threshold", 0.25);
  auto trained = new_record();
  trained.insert("root", node);
  auto tree = new_record();
  auto classes = new_record_list();
  classes.push_back(int64_t{1});
  classes.push_back(int64_t{2});
  tree.insert("classes", classes);
  tree.insert("depth", int64_t{0});
  tree.insert("left", c10::IValue());
  tree.insert("right", c10::IValue());
  auto ids = new_int_keyed_record();
  ids.insert(int64_t{5}, std::string("five"));
  ids.insert(int64_t{-2}, true);
  StateDict state;
  state.insert("proj.weight", torch::linspace(-1, 1, 8).reshape({2, 4}));
  state.insert("norm.num_batches_tracked", torch::tensor(int64_t{3}));
  auto record = new_record();
  record.insert("trained_models", trained);
  record.insert("tree", tree);
  record.insert("ssm_state", state_dict_to_ivalue(state));
  record.insert("ids", ids);
  record.insert("d_model", int64_t{64});
  record.insert("d_state", int64_t{16});
  return record;
}

TEST(PickleIo, RoundTripKeepsEveryKind) {
  auto record = models_like_record();
  auto numbers = new_record_list();
  for (const int64_t value : {int64_t{0}, int64_t{255}, int64_t{256}, int64_t{65536}, int64_t{-1},
                              int64_t{-129}, int64_t{1} << 31, -(int64_t{1} << 31) - 1,
                              std::numeric_limits<int64_t>::max(),
                              std::numeric_limits<int64_t>::min()}) {
    numbers.push_back(value);
  }
  for (const double value : {0.0, -0.0, 1.5e-300, -2.5, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()}) {
    numbers.push_back(value);
  }
  record.insert("numbers", numbers);
  record.insert("text", std::string(300, 'x') + "\xc3\xa9\xe2\x86\x92");  // long, non-ASCII
  record.insert("empty", new_record());
  // Every storage dtype, a scalar, an empty tensor and views.
  auto tensors = new_record_list();
  for (const auto dtype : {torch::kFloat, torch::kDouble, torch::kHalf, torch::kBFloat16,
                           torch::kLong, torch::kInt, torch::kShort, torch::kChar, torch::kByte,
                           torch::kBool, torch::kComplexFloat}) {
    tensors.push_back(torch::arange(5).to(dtype));
  }
  const torch::Tensor base = torch::arange(12, torch::kFloat).reshape({3, 4});
  tensors.push_back(torch::tensor(2.5));
  tensors.push_back(torch::zeros({0, 3}));
  tensors.push_back(base.t().slice(0, 1, 3));
  tensors.push_back(base.slice(0, 2, 3));
  tensors.push_back(torch::ones({2, 1, 2, 1, 2}));
  record.insert("tensors", tensors);

  const c10::IValue loaded = pickle_loads(pickle_dumps(record));
  expect_same(loaded, record, "record");
}

// The reader tells whether any stored floating-point value is a NaN or an
// infinity, in every floating dtype (complex ones by either part), or a
// float64 that may lie beyond the largest 32-bit float (from 2^127 on), and
// never takes integer bytes for one.
TEST(PickleIo, ReportsStoredValuesThatMayNotFitAFloat32) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    torch::Tensor tensor;
    bool all_fit_float32;
  };
  const std::vector<Case> cases = {
      {"float", torch::tensor({1.0, -3.0e38, 1e-45}, torch::kFloat), true},
      {"float_nan", torch::tensor({1.0, nan}, torch::kFloat), false},
      {"double_minus_inf", torch::tensor({-inf, 2.0}, torch::kDouble), false},
      {"half_inf", torch::tensor({65504.0, inf}, torch::kHalf), false},
      {"half_largest", torch::tensor({65504.0, -65504.0}, torch::kHalf), true},
      {"bfloat16_nan", torch::tensor({nan}, torch::kBFloat16), false},
      {"complex_imaginary_inf", torch::complex(torch::ones(2), torch::tensor({0.0, inf}, torch::kFloat)), false},
      {"int_all_ones", torch::full({4}, -1, torch::kInt), true},  // 0xffffffff: a NaN's bits as a float
      {"long_all_ones", torch::full({4}, -1, torch::kLong), true},
      {"empty_float", torch::empty({0}, torch::kFloat), true},
      {"double_1e300", torch::tensor({1.0, 1e300}, torch::kDouble), false},
      {"double_minus_3.5e38", torch::tensor({-3.5e38}, torch::kDouble), false},
      {"double_2^127", torch::tensor({std::ldexp(1.0, 127)}, torch::kDouble), false},
      {"double_below_2^127", torch::tensor({1e38, -1e38, 1e-300}, torch::kDouble), true},
      {"complex_double_real_1e300", torch::complex(torch::tensor({1e300}, torch::kDouble),
                                                   torch::tensor({0.0}, torch::kDouble)), false},
      {"long_largest", torch::full({2}, std::numeric_limits<int64_t>::max(), torch::kLong), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = new_record();
    record.insert("finite", torch::ones(3));
    record.insert("tensor", c.tensor);
    PickleReadReport report;
    pickle_loads(pickle_dumps(record), "pickle data", c10::nullopt, &report);
    EXPECT_EQ(report.all_fit_float32, c.all_fit_float32);
  }
}

// A file given as a pipe (`--model <(...)`), or a link to one, is refused as
// no regular file before anything is read, whether or not a writer holds it
// open: nothing waits on it, and an endless stream is never read.
TEST_F(PickleIoTest, RefusesAPipe) {
  const std::vector<std::pair<const char*, std::function<c10::IValue(const std::string&)>>> readers = {
      {"models.pkl", [](const std::string& file) { return read_pickle_file_on(file, c10::nullopt); }},
      {"best_model.pth", [](const std::string& file) { return read_record(file, c10::nullopt); }}};
  for (const auto& [name, read] : readers) {
    const std::string pipe = path(std::string("pipe_") + name);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = path(std::string("link_") + name);
    std::filesystem::create_symlink(pipe, link);
    for (const bool with_writer : {false, true}) {
      // "y\n" waiting in the pipe, and a writer that never closes it.
      const int writer = with_writer ? ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
      if (with_writer) {
        ASSERT_EQ(::write(writer, "y\n", 2), 2);
      }
      for (const std::string& given : {pipe, link}) {
        SCOPED_TRACE(given + (with_writer ? ", with a writer" : ""));
        try {
          read(given);
          ADD_FAILURE() << "read a pipe";
        } catch (const ValueError& error) {
          EXPECT_EQ(std::string(error.what()), "'" + given + "' is not a regular file");
        }
      }
      if (writer >= 0) ::close(writer);
    }
  }
}

TEST(PickleIo, RefusesWhatItCannotStore) {
  auto bad_string = new_record();
  bad_string.insert("s", std::string("\xff\xfe"));
  auto tuple = new_record();
  tuple.insert("t", c10::ivalue::Tuple::create({int64_t{1}}));
  for (const auto& record : {c10::IValue(bad_string), c10::IValue(tuple)}) {
    EXPECT_THROW(pickle_dumps(record), ValueError);
  }
}

// Files that are damaged, hostile or not pickles: one clear line naming the
// file, nothing run, nothing large allocated.
TEST_F(PickleIoTest, RefusesBadAndHostileData) {
  const std::string marker = path("ran");
  const std::string float_data = little_endian(0x3f800000, 4) + little_endian(0x40000000, 4);  // 1.0f, 2.0f
  const std::string good_storage = legacy_storage("FloatStorage", 2, 2, float_data);
  // Lists 1000 deep (far past the nesting bound): many more would be refused
  // for the memory of the lists waiting on the stack first.
  std::string deep_lists = "\x80\x04";
  for (int i = 0; i < 1000; ++i) deep_lists += "]";
  for (int i = 0; i < 999; ++i) deep_lists += "a";
  std::string deep_tuples = "\x80\x04N";
  for (int i = 0; i < 100000; ++i) deep_tuples += "\x85";
  // 256 kB of floats, for records that share it far more often than a file
  // of that size can justify (each would cost 256 kB to every reader).
  constexpr int64_t kNumel = 65536;
  const std::string big_storage = legacy_storage("FloatStorage", kNumel, kNumel, std::string(4 * kNumel, '\0'));

  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"stack global os.system", "\x80\x04" + global("os", "system") + str("touch " + marker) + "\x85R.",
       "refused global 'os.system'"},
      {"global os.system", "\x80\x02" "cos\nsystem\n" + str("touch " + marker) + "\x85R.",
       "refused global 'os.system'"},
      {"builtins.eval", "\x80\x04" + global("builtins", "eval") + str("1") + "\x85R.", "refused global"},
      {"other torch function", "\x80\x04" + global("torch._utils", "_rebuild_parameter") + ".",
       "refused global"},
      {"storage type outside a storage", "\x80\x02" "ctorch\nFloatStorage\n)R.", "refused global"},
      {"INST", "\x80\x02(ios\nsystem\n.", "opcode 0x69"},
      {"OBJ", "\x80\x02(N)o.", "opcode 0x6f"},
      {"NEWOBJ", "\x80\x02N)\x81.", "opcode 0x81"},
      {"NEWOBJ_EX", "\x80\x04N)}\x92.", "opcode 0x92"},
      {"EXT1", "\x80\x02\x82\x01.", "opcode 0x82"},
      {"PERSID", "\x80\x02Pstorage\n.", "opcode 0x50"},
      {"BINPERSID", "\x80\x02" + str("x") + "Q.", "refused persistent id"},
      {"calling a value", "\x80\x02" + str("x") + ")R.", "refused to call"},
      {"OrderedDict with arguments", "\x80\x04" + global("collections", "OrderedDict") + "K\x01\x85R.",
       "OrderedDict arguments"},
      {"BUILD on a plain dict", "\x80\x02}}b.", "other than an OrderedDict"},
      {"stack underflow", "\x80\x02s.", "stack underflow"},
      {"pop through a mark", "\x80\x02N(0.", "stack underflow"},
      {"unknown memo", "\x80\x02h\x05.", "unknown memo id"},
      {"list inside itself", "\x80\x04]\x94h\x00" "a."s, "inside itself"},
      {"list changed after use", "\x80\x04]\x94]h\x00" "a0h\x00" "Na."s, "changed after use"},
      {"deep lists", deep_lists + ".", "nested too deeply"},
      {"deep tuples", deep_tuples + ".", "nested too deeply"},
      // Shared objects: cheap to read, each reference costing its whole size.
      {"tuples shared 40 deep", shared_nest_pickle("tuple", 40), "expands to more than 16 times"},
      {"lists shared 40 deep", shared_nest_pickle("list", 40), "expands to more than 16 times"},
      {"dicts shared 40 deep", shared_nest_pickle("dict", 40), "expands to more than 16 times"},
      {"1500 tensors of one bytes object", tensors_of_one_bytes_object(big_storage, kNumel, 1500),
       "expands to more than 16 times"},
      {"one dict 2000 times", one_dict_many_times(big_storage, kNumel, 2000), "expands to more than 16 times"},
      {"float dict key", "\x80\x02}G" + std::string(8, '\0') + "Ns.", "dict key"},
      {"bytes value", "\x80\x04" "C\x02" "hi.", "bytes"},
      {"cut short", "\x80\x04}" + str("abc"), "cut short"},
      {"string longer than the data", "\x80\x04\x8d" + little_endian(uint64_t{1} << 60, 8) + "ab.", "cut short"},
      {"data after the pickle", "\x80\x04N.N.", "after the end"},
      {"not a pickle", "hello world\n", "not a pickle"},
      {"empty", "", "not a pickle"},
      // Tensors.
      {"good tensor", tensor_pickle(good_storage, 0, {2}, {1}), nullptr},
      {"storage claims more than it holds",
       tensor_pickle(legacy_storage("FloatStorage", int64_t{1} << 60, int64_t{1} << 60, float_data), 0,
                     {2}, {1}),
       "storage data is cut short"},
      {"storage counts disagree", tensor_pickle(legacy_storage("FloatStorage", 3, 2, float_data), 0, {2}, {1}),
       "wrong element count"},
      {"storage with extra bytes", tensor_pickle(good_storage + "zz", 0, {2}, {1}), "bytes after"},
      {"storage without magic", tensor_pickle(good_storage.substr(1), 0, {2}, {1}), "magic number"},
      {"storage of another type",
       tensor_pickle(legacy_storage("UntypedStorage", 2, 2, float_data), 0, {2}, {1}), "refused global"},
      {"offset outside storage", tensor_pickle(good_storage, 2, {1}, {1}), "outside its storage"},
      {"size outside storage", tensor_pickle(good_storage, 0, {3}, {1}), "outside its storage"},
      {"negative offset", tensor_pickle(good_storage, -1, {1}, {1}), "outside its storage"},
      {"negative stride", tensor_pickle(good_storage, 1, {2}, {-1}), "malformed tensor"},
      {"stride overflow", tensor_pickle(good_storage, 0, {2}, {int64_t{1} << 62}), "outside its storage"},
      {"size overflow", tensor_pickle(good_storage, 0, {int64_t{1} << 32, int64_t{1} << 32}, {0, 0}),
       "too large"},
      {"expanded view", tensor_pickle(good_storage, 0, {1000}, {0}), "more elements than its storage"},
      {"sizes and strides disagree", tensor_pickle(good_storage, 0, {2}, {1, 1}), "malformed tensor"},
  };
  // Refusals that would otherwise take the machine's memory fail instead.
  velkor::testing::AddressSpaceCap cap(int64_t{256} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path("case.pkl"), std::ios::binary) << c.bytes;
    if (c.reason == nullptr) {
      EXPECT_TRUE(torch::equal(read_pickle_file(path("case.pkl")).toGenericDict().at("t").toTensor(),
                               torch::tensor({1.0f, 2.0f})));
      continue;
    }
    try {
      read_pickle_file(path("case.pkl"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(path("case.pkl")), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THROW(read_pickle_file(path("absent.pkl")), FileNotFoundError);
}

// Streams of `count` opcodes that each make an object (a container, a stack
// entry, a mark, a memo entry, a string).
std::vector<std::pair<std::string, std::string>> object_floods(size_t count) {
  auto repeated = [](const std::string& head, const std::string& op, size_t times) {
    std::string out = "\x80\x04" + head;
    out.reserve(out.size() + op.size() * times + 1);
    for (size_t i = 0; i < times; ++i) out += op;
    return out + ".";
  };
  std::string memo_puts = "\x80\x04N";
  for (uint32_t i = 0; i < count; ++i) memo_puts += "r" + little_endian(i, 4);
  return {{"EMPTY_DICT", repeated("", "}", count)},
          {"EMPTY_LIST", repeated("", "]", count)},
          {"EMPTY_TUPLE", repeated("", ")", count)},
          {"NONE", repeated("", "N", count)},
          {"DUP", repeated("N", "2", count)},
          {"MARK", repeated("", "(", count)},
          {"MEMOIZE", repeated("N", "\x94", count)},
          {"LONG_BINPUT of new ids", memo_puts + "."},
          {"BINGET", repeated("N\x94", "h\x00"s, count)},
          {"empty strings", repeated("", "\x8c\x00"s, count)},
          {"OrderedDict calls", repeated(global("collections", "OrderedDict") + "\x94", "h\x00)R"s, count)}};
}

// Reads a pickle of plain data (and OrderedDicts) within a memory bound set
// by the test.
class BoundedReader : public velkor::detail::Unpickler {
 public:
  BoundedReader(const std::string& bytes, uint64_t bound) : Unpickler(bytes.data(), bytes.size()) {
    max_memory = bound;
  }

 protected:
  bool allowed_global(const std::string& module, const std::string& name) const override {
    return module == "collections" && name == "OrderedDict";
  }
};

// Every object the reader makes counts against its bound at what it costs in
// memory: a stream of opcodes that each make one ends as soon as what it made
// passes the bound, early in the stream, in one line.
TEST(PickleIo, ObjectsTheReaderMakesCountAgainstItsBound) {
  constexpr uint64_t kBound = 256 << 10;
  for (const auto& [name, bytes] : object_floods(size_t{64} << 10)) {
    SCOPED_TRACE(name);
    BoundedReader reader(bytes, kBound);
    try {
      reader.load();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "reading it would take more than 16 times the size of its file in memory");
    }
    EXPECT_GT(reader.memory_charged(), kBound);
    EXPECT_LT(reader.memory_charged(), kBound + 1024);  // by one object at most
    EXPECT_LT(reader.position(), bytes.size() / 4);
  }
}

// The same in models files of a megabyte, which would take hundreds of
// megabytes read without the bound.
TEST_F(PickleIoTest, ObjectFloodsEndInOneLine) {
  velkor::testing::AddressSpaceCap cap(int64_t{256} << 20);
  for (const auto& [name, bytes] : object_floods(size_t{1} << 20)) {
    if (name != "EMPTY_DICT" && name != "EMPTY_LIST" && name != "DUP") continue;
    SCOPED_TRACE(name);
    std::ofstream(path("flood.pkl"), std::ios::binary) << bytes;
    try {
      read_pickle_file(path("flood.pkl"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot unpickle " + path("flood.pkl") +
                                               ": reading it would take more than 16 times the size of its "
                                               "file in memory");
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  }
}

// What the file shares stays shared, as Python's unpickler keeps it: a bytes
// object gives one storage whose tensors are views of it, a tuple read as a
// list is one list, a dict one dict.
TEST(PickleIo, SharedObjectsStayShared) {
  const std::string float_data = little_endian(0x3f800000, 4) + little_endian(0x40000000, 4);  // 1.0f, 2.0f
  const c10::IValue list =
      pickle_loads(tensors_of_one_bytes_object(legacy_storage("FloatStorage", 2, 2, float_data), 2, 3));
  const auto tensors = list.toListRef();
  ASSERT_EQ(tensors.size(), 3u);
  for (const c10::IValue& tensor : tensors) {
    EXPECT_TRUE(torch::equal(tensor.toTensor(), torch::tensor({1.0f, 2.0f})));
    EXPECT_TRUE(tensor.toTensor().is_alias_of(tensors[0].toTensor()));
  }
  for (const char* kind : {"tuple", "list", "dict"}) {
    SCOPED_TRACE(kind);
    const c10::IValue top = pickle_loads(shared_nest_pickle(kind, 2));
    const c10::IValue first = top.isList() ? top.toListRef()[0] : top.toGenericDict().at("a");
    const c10::IValue second = top.isList() ? top.toListRef()[1] : top.toGenericDict().at("b");
    EXPECT_TRUE(first.is(second));
  }
}

// A failed allocation while reading is no bad file: it reaches the programs'
// memory handler as the allocation failure it is.
TEST_F(PickleIoTest, AllocationFailureIsNotABadFile) {
  // A 64 MB tensor.
  constexpr int64_t kNumel = int64_t{16} << 20;
  const auto write = [&] {
    const std::string head = "\x80\x04}" + str("t") + global("torch._utils", "_rebuild_tensor_v2") + "(" +
                             global("torch.storage", "_load_from_bytes");
    const std::string storage_head = legacy_storage("FloatStorage", kNumel, kNumel, "");
    std::ofstream out(path("big.pkl"), std::ios::binary);
    out << head << "\x8e" << little_endian(storage_head.size() + 4 * kNumel, 8) << storage_head;
    const std::string zeros(1 << 20, '\0');
    for (int64_t i = 0; i < 4 * kNumel / static_cast<int64_t>(zeros.size()); ++i) out << zeros;
    out << "\x85R" + int_op(0) + int_tuple({kNumel}) + int_tuple({1}) + "\x89" +
               global("collections", "OrderedDict") + ")Rt" + "Rs.";
    out.close();
    return static_cast<bool>(out);
  };
  velkor::testing::expect_read_fails_to_allocate(write, [&] { read_pickle_file(path("big.pkl")); });
}

// Mutated models files (byte flips, cuts, insertions, fixed seed): each read
// ends in ValueError or a record, never a crash, and a record never holds
// more tensor data than the file.
TEST(PickleIo, FuzzedDataFailsCleanly) {
  const std::string good = pickle_dumps(models_like_record());
  std::mt19937 random(12345);
  size_t accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string bytes = velkor::testing::mutate_bytes(good, i, random);
    try {
      const c10::IValue record = pickle_loads(bytes, "fuzz case " + std::to_string(i));
      ++accepted;
      EXPECT_LE(velkor::testing::tensor_bytes_in(record), static_cast<int64_t>(bytes.size())) << "case " << i;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "case " << i << ": " << error.what();
    }
  }
  EXPECT_LT(accepted, 4000u);  // the mutations do reach the parser
}

// The two writers that replace files atomically, run through the same cases.
struct SaveFormat {
  const char* name;
  std::function<void(const c10::IValue&, const std::string&)> write;
  std::function<c10::IValue(const std::string&, c10::optional<torch::Device>)> read;
};
const std::vector<SaveFormat>& save_formats() {
  static const std::vector<SaveFormat> formats = {{"models.pkl", write_pickle_file, read_pickle_file_on},
                                                  {"best_model.pth", write_record, read_record}};
  return formats;
}

c10::IValue version_record(int64_t version) {
  auto record = new_record();
  record.insert("version", version);
  return record;
}

// A SIGTERM during the write removes the save's own temporary file, and a
// save removes no other file: one named like a temporary may belong to a save
// still running in another process, or be the user's.
TEST_F(PickleIoTest, SavesRemoveOnlyTheirOwnTemporaries) {
  for (const auto& [name, write, read] : save_formats()) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string target = path(name);
    auto big = new_record();
    big.insert("big", torch::zeros({1 << 20}));

    // The child's write passes its file size limit; the SIGXFSZ that follows
    // turns into the SIGTERM a user would send.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(SIGXFSZ, [](int) { ::raise(SIGTERM); });
      rlimit small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &small);
      try {
        write(big, target);
      } catch (...) {
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{});

    // Files named like temporaries of this target and of others all stay.
    std::vector<std::string> expected = {std::string(name) + ".tmp.ab12",   std::string(name) + ".tmp.abc12-",
                                         std::string(name) + ".tmpx.abc123", std::string("other.pkl.tmp.abc123"),
                                         std::string(name) + ".tmp.Zq09aB", std::string(name) + ".tmp.backup"};
    for (const std::string& file : expected) std::ofstream(path(file)) << "x";
    write(version_record(2), target);
    expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files_in_dir(), expected);
    EXPECT_EQ(read(target, c10::nullopt).toGenericDict().at("version").toInt(), 2);
    EXPECT_EQ(velkor::testing::read_file(path(std::string(name) + ".tmp.Zq09aB")), "x");
  }
}

// A save through a symbolic link (or a chain of them) replaces the file the
// link leads to, and the links stay; a link leading nowhere yet gets its file.
TEST_F(PickleIoTest, SavesGoWhereSymbolicLinksLead) {
  for (const auto& [name, write, read] : save_formats()) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    fs::create_directories(path("elsewhere"));
    write(version_record(1), path("elsewhere/" + std::string(name)));
    fs::create_symlink("elsewhere/" + std::string(name), path("link"));
    fs::create_symlink("link", path("chain"));
    fs::create_symlink(path("elsewhere/new"), path("dangling"));

    write(version_record(2), path("chain"));
    write(version_record(3), path("dangling"));

    EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"chain", "dangling", "elsewhere", "link"}));
    EXPECT_EQ(fs::read_symlink(path("chain")), "link");
    EXPECT_EQ(fs::read_symlink(path("link")), "elsewhere/" + std::string(name));
    EXPECT_EQ(fs::read_symlink(path("dangling")), path("elsewhere/new"));
    EXPECT_EQ(read(path("elsewhere/" + std::string(name)), c10::nullopt).toGenericDict().at("version").toInt(), 2);
    EXPECT_EQ(read(path("elsewhere/new"), c10::nullopt).toGenericDict().at("version").toInt(), 3);
    std::vector<std::string> elsewhere;
    for (const auto& entry : fs::directory_iterator(path("elsewhere")))
      elsewhere.push_back(entry.path().filename().string());
    std::sort(elsewhere.begin(), elsewhere.end());
    EXPECT_EQ(elsewhere, (std::vector<std::string>{name, "new"}));
  }
}

// Two processes saving to one path at once both succeed, and the file holds
// one whole record: the one renamed last.
TEST_F(PickleIoTest, ConcurrentSavesToOnePathBothComplete) {
  for (const auto& [name, write, read] : save_formats()) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string target = path(name);
    // Made before forking: the children only serialise and write.
    std::vector<c10::IValue> records;
    for (const double value : {1.0, 2.0}) {
      auto record = new_record();
      record.insert("data", torch::full({1 << 20}, value));
      records.push_back(record);
    }
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (const c10::IValue& record : records) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char byte;
        while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
        }
        int failures = 0;
        for (int i = 0; i < 4; ++i) {
          try {
            write(record, target);
          } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            ++failures;
          }
        }
        ::_exit(failures);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // both children start now
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{name});
    const torch::Tensor data = read(target, c10::nullopt).toGenericDict().at("data").toTensor();
    ASSERT_EQ(data.numel(), 1 << 20);
    const double first = data[0].item<double>();
    EXPECT_TRUE(first == 1.0 || first == 2.0) << first;
    EXPECT_TRUE(torch::equal(data, torch::full({1 << 20}, first)));
  }
}

TEST_F(PickleIoTest, FailedSaveKeepsPreviousFile) {
  auto old_record = new_record();
  old_record.insert("version", int64_t{1});
  write_pickle_file(old_record, path("models.pkl"));
  auto bad = new_record();
  bad.insert("tuple", c10::ivalue::Tuple::create({int64_t{1}}));
  EXPECT_THROW(write_pickle_file(bad, path("models.pkl")), ValueError);
  fs::create_directories(path("a_directory"));
  try {
    write_pickle_file(old_record, path("a_directory"));
    ADD_FAILURE() << "saving over a directory succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path("a_directory")), std::string::npos);
  }
  EXPECT_EQ(read_pickle_file(path("models.pkl")).toGenericDict().at("version").toInt(), 1);
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"a_directory", "models.pkl"}));
}

// Python's plain pickle reads our files with real tensors, and what Python's
// pickle.dump writes (OrderedDict state dictionaries with _metadata, tuples,
// shared storages) reads back here.
TEST_F(PickleIoTest, InteroperatesWithPythonPickle) {
  const std::string python = "/usr/bin/python3";
  if (std::system((python + " -c 'import torch' > /dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "PyTorch for Python is not installed (Debian package python3-torch)";
  }
  auto record = models_like_record();
  record.insert("half", torch::full({2}, 0.5, torch::kHalf));
  record.insert("view", torch::arange(12, torch::kFloat).reshape({3, 4}).t().slice(0, 1, 3));
  record.insert("big", int64_t{1} << 40);
  write_pickle_file(record, path("ours.pkl"));

  // A hostile file that Python's plain pickle would run.
  const std::string marker = path("ran");
  std::ofstream(path("hostile.pkl"), std::ios::binary)
      << "\x80\x02" "cos\nsystem\n" + str("touch " + marker) + "\x85R.";

  const std::string script = path("interop.py");
  std::ofstream(script) << R"PY(
import collections, pickle, sys, torch
d = sys.argv[1]
with open(d + '/ours.pkl', 'rb') as f:
    r = pickle.load(f)
assert list(r) == ['trained_models', 'tree', 'ssm_state', 'ids', 'd_model', 'd_state',
                   'half', 'view', 'big'], list(r)
node = r['trained_models']['root']
w = node['forests'][0]['weights']
assert type(w) is torch.Tensor and w.dtype == torch.float32 and torch.equal(w, torch.arange(6.).reshape(2, 3))
assert torch.equal(node['forests'][0]['classes'], torch.tensor([3, 7]))
assert node['router_state'] is None and node['d_model'] == 64 and node['threshold'] == 0.25
assert r['tree'] == {'classes': [1, 2], 'depth': 0, 'left': None, 'right': None}
assert list(r['ssm_state']) == ['proj.weight', 'norm.num_batches_tracked']
assert torch.equal(r['ssm_state']['proj.weight'], torch.linspace(-1, 1, 8).reshape(2, 4))
t = r['ssm_state']['norm.num_batches_tracked']
assert t.dtype == torch.int64 and t.dim() == 0 and t.item() == 3
assert r['ids'] == {5: 'five', -2: True} and list(r['ids']) == [5, -2]
assert r['half'].dtype == torch.float16 and torch.equal(r['half'], torch.full((2,), 0.5).half())
assert torch.equal(r['view'], torch.arange(12.).reshape(3, 4).t()[1:3])
assert r['big'] == 1 << 40

# The hostile file does run under plain pickle (so refusing it means something).
pickle.load(open(d + '/hostile.pkl', 'rb'))

torch.manual_seed(0)
module = torch.nn.Sequential(torch.nn.Linear(3, 2), torch.nn.BatchNorm1d(2))
module(torch.randn(4, 3))
base = torch.arange(12.).reshape(3, 4)
theirs = {'ssm_state': module.state_dict(), 'plain': {'a': [1, 2.5, None, 'x', (3, 4)], 7: False},
          'shared': [base, base.t()[1:3]], 'bool': torch.tensor([True, False]),
          'ordered': collections.OrderedDict(b=1, a=2)}
for protocol in (4, 5):
    with open(d + '/theirs%d.pkl' % protocol, 'wb') as f:
        pickle.dump(theirs, f, protocol=protocol)
with open(d + '/theirs_values.txt', 'w') as out:
    for key, value in module.state_dict().items():
        out.write(' '.join([key] + [repr(float(x)) for x in value.double().flatten()]) + '\n')
)PY";
  ASSERT_EQ(std::system((python + " " + script + " " + dir_.string()).c_str()), 0);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);
  EXPECT_THROW(read_pickle_file(path("hostile.pkl")), ValueError);
  EXPECT_FALSE(fs::exists(marker));

  for (const char* name : {"theirs4.pkl", "theirs5.pkl"}) {
    SCOPED_TRACE(name);
    const auto theirs = read_pickle_file(path(name)).toGenericDict();
    const StateDict state = state_dict_from_ivalue(theirs.at("ssm_state"));
    velkor::testing::expect_state_matches_values_file(state, path("theirs_values.txt"));
    EXPECT_EQ(state["1.num_batches_tracked"].scalar_type(), torch::kLong);

    const auto plain = theirs.at("plain").toGenericDict();
    const auto a = plain.at("a").toListRef();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].toInt(), 1);
    EXPECT_EQ(a[1].toDouble(), 2.5);
    EXPECT_TRUE(a[2].isNone());
    EXPECT_EQ(a[3].toStringRef(), "x");
    EXPECT_EQ(a[4].toListRef()[1].toInt(), 4);  // a tuple, as a list
    EXPECT_FALSE(plain.at(int64_t{7}).toBool());

    const auto shared = theirs.at("shared").toListRef();
    const torch::Tensor base = torch::arange(12, torch::kFloat).reshape({3, 4});
    EXPECT_TRUE(torch::equal(shared[0].toTensor(), base));
    EXPECT_TRUE(torch::equal(shared[1].toTensor(), base.t().slice(0, 1, 3)));
    EXPECT_TRUE(torch::equal(theirs.at("bool").toTensor(), torch::tensor({true, false})));
    const auto ordered = theirs.at("ordered").toGenericDict();
    EXPECT_EQ(ordered.begin()->key().toStringRef(), "b");
  }
}

}  // namespace
