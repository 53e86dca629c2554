/*
 * Checks that state dictionaries and nested records survive a trip through PyTorch-style zip
 * archives, and that damaged or oversized archives are refused with a ValueError that says why.
 * Inputs come from write_state_dict and write_record, from LibTorch's own stream writer behind
 * write_archive, and from zip_archive, which assembles headers by hand so that single fields can
 * be set wrongly. Pickles are spelled as raw opcodes, with rebuilt supplying the call that ties a
 * tensor to its data record. Tables of cases often pair refused inputs with one that reads, so
 * that a refusal can be put down to the change made.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <zlib.h>

#include "support/test_helpers.h"
#include "velkor/models/ferrowin.h"
#include "velkor/models/marrowick.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/weights_io.h"
#include "velkor/vuze/quorvel.h"

namespace fs = std::filesystem;
using namespace velkor;
using namespace std::string_literals;

namespace {

// Own parameter and buffer registered after the children, a batch norm and a
// sequential holding a parameter-free layer: the cases where PyTorch's order
// differs from named_parameters() followed by named_buffers().
struct NetImpl : torch::nn::Module {
  // The registered names become the key prefixes in a state dict. The parameter-free ReLU takes
  // index 0 inside head, so the linear layer's keys start with head.1; the batch norm adds
  // running_mean, running_var and num_batches_tracked as buffers. Renaming or reordering anything
  // here changes the key lists the tests compare.
  NetImpl() {
    conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 1)));
    bn = register_module("bn", torch::nn::BatchNorm2d(3));
    head = register_module("head", torch::nn::Sequential(torch::nn::ReLU(),
                                                         torch::nn::Linear(3, 2)));
    scale = register_parameter("scale", torch::ones({1}));
    counter = register_buffer("counter", torch::zeros({1}));
  }
  torch::Tensor forward(const torch::Tensor& x) {
    // Averaging over height and width turns (N, 3, H, W) into (N, 3), which fits the Linear(3, 2)
    // behind the ReLU and lets the image size vary.
    auto y = bn(conv(x)).mean({2, 3});
    return head->forward(y) * scale + counter;
  }
  torch::nn::Conv2d conv{nullptr};
  torch::nn::BatchNorm2d bn{nullptr};
  torch::nn::Sequential head{nullptr};
  torch::Tensor scale, counter;
};
// Net is a holder around a shared NetImpl: copying it would share the weights, so a second network
// needs a second Net.
TORCH_MODULE(Net);

std::vector<std::string> keys_of(const StateDict& state) { return state.keys(); }

using velkor::testing::little_endian;

uint32_t crc32_of(const std::string& data) {
  return crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
}

// `data` as a raw deflate stream (no zlib header), as zip archives hold it.
std::string deflated(const std::string& data) {
  z_stream stream{};
  // Negative window bits ask zlib for a bare deflate stream; the usual positive ones would add a
  // header and an Adler-32 trailer, which a zip reader would take for damaged data.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for the compressed size, so one deflate call with Z_FINISH
  // has room to reach Z_STREAM_END and no loop is needed. The string is cut to total_out
  // afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
  stream.avail_out = out.size();
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Deflate data for `count` (at least 1) zero bytes in one block of fixed
// Huffman codes: a literal zero, then copies of 258 bytes from 1 byte back.
std::string deflated_zeros(size_t count) {
  // For 1048576 zeros, one literal leaves 1048575 = 4064 * 258 + 63, so 4064 copies and 63 more
  // literals follow. With the 3 header bits and the 7-bit end code that makes 3 + 8 + 4064 * 13 +
  // 63 * 8 + 7 = 53354 bits, or 6670 bytes for a megabyte. A count of 0 would wrap count - 1
  // around to a huge number.
  std::string out;
  uint32_t pending = 0;
  int pending_bits = 0;
  auto put_bits = [&](uint32_t value, int length) {  // least significant bit first
    pending |= value << pending_bits;
    for (pending_bits += length; pending_bits >= 8; pending_bits -= 8, pending >>= 8) {
      out += static_cast<char>(pending & 0xff);
    }
  };
  auto put_code = [&](uint32_t code, int length) {  // Huffman codes: most significant bit first
    // Deflate packs plain fields from their lowest bit but Huffman codes from their highest, so a
    // code goes out one bit at a time, top bit first.
    for (int i = length - 1; i >= 0; --i) put_bits((code >> i) & 1, 1);
  };
  put_bits(1, 1);     // last block
  put_bits(1, 2);     // fixed codes
  put_code(0x30, 8);  // literal 0
  size_t left = count - 1;
  for (; left >= 258; left -= 258) {
    // Fixed codes for symbols 280 to 287 start at 0xc0, so 0xc5 is symbol 285: a length of exactly
    // 258 with no extra bits to follow.
    put_code(0xc5, 8);  // length 258
    put_code(0, 5);     // distance 1
  }
  for (; left > 0; --left) put_code(0x30, 8);
  put_code(0, 7);  // end of block
  // Zero bits fill the last byte. For count 1 the stream has 3 + 8 + 7 = 18 bits: two bytes are
  // out, 2 bits are pending and 6 are added.
  if (pending_bits > 0) put_bits(0, 8 - pending_bits);
  return out;
}

// One record of a hand-made zip archive: `data` stored as it is or deflated,
// or `zeros` zero bytes deflated.
struct ZipRecord {
  std::string name;
  std::string data;
  // A value above 0 takes precedence: data and deflate are then ignored, and size and CRC are
  // those of this many zero bytes.
  size_t zeros = 0;
  bool deflate = false;
  std::string trailing = "";  // bytes after the data, counted in its compressed size
};

// A zip archive written by hand, for archives that no writer of weight files
// makes.
std::string zip_archive(const std::vector<ZipRecord>& records) {
  // Local headers and bodies go to out while the matching directory entries gather in directory,
  // which is appended at the end. Sizes and offsets are written in 4 bytes without zip64 fields,
  // so an archive has to stay below 4 GiB and below 65535 records.
  std::string out, directory;
  size_t stored_size = 0;  // room for the stored data, copied once
  for (const ZipRecord& record : records) stored_size += record.data.size() + record.trailing.size();
  out.reserve(stored_size + 128 * records.size());
  // Records of the same zero count share one entry, so 300 records of a megabyte each cost one
  // compression and one CRC instead of 300.
  std::map<size_t, std::pair<std::string, uint32_t>> zeros;  // deflated and CRC, by count
  for (const ZipRecord& record : records) {
    const bool of_zeros = record.zeros > 0;
    if (of_zeros && !zeros.count(record.zeros)) {
      zeros[record.zeros] = {deflated_zeros(record.zeros), crc32_of(std::string(record.zeros, '\0'))};
    }
    const std::string changed_body =
        (of_zeros ? zeros[record.zeros].first : record.deflate ? deflated(record.data) : "") + record.trailing;
    // Both operands are const strings, so the reference binds to one of them without a copy, which
    // counts for a record with 64 MB of stored data. changed_body stays empty in that case.
    const std::string& body = of_zeros || record.deflate || !record.trailing.empty() ? changed_body : record.data;
    // CRC and size describe the uncompressed data without the trailing bytes, while body.size()
    // counts them. A stored record with trailing bytes would thus get two different sizes.
    const uint32_t crc = of_zeros ? zeros[record.zeros].second : crc32_of(record.data);
    const size_t size = of_zeros ? record.zeros : record.data.size();
    const bool is_deflated = of_zeros || record.deflate;
    // Version needed, flags, method, time and date, CRC, sizes, name and extra lengths.
    const std::string fields = little_endian(20, 2) + little_endian(0, 2) + little_endian(is_deflated ? 8 : 0, 2) +
                               little_endian(0, 4) + little_endian(crc, 4) + little_endian(body.size(), 4) +
                               little_endian(size, 4) + little_endian(record.name.size(), 2) + little_endian(0, 2);
    // Then comment length, disk, attributes and where the local header is.
    directory += little_endian(0x02014b50, 4) + little_endian(20, 2) + fields + little_endian(0, 6) +
                 little_endian(0, 4) + little_endian(out.size(), 4) + record.name;
    // The directory entry above recorded out.size() as the place of this header, so it has to be
    // built before these bytes are appended. The shared fields begin at offset 4 here but at
    // offset 6 in the directory entry, which has one more version number in front.
    out += little_endian(0x04034b50, 4) + fields + record.name;
    out += body;
  }
  const size_t directory_start = out.size();
  out += directory;
  out += little_endian(0x06054b50, 4) + little_endian(0, 4) + little_endian(records.size(), 2) +
         little_endian(records.size(), 2) + little_endian(directory.size(), 4) + little_endian(directory_start, 4) +
         little_endian(0, 2);
  return out;
}

// Pickle opcodes (protocol 2) of _rebuild_tensor_v2(<persistent id of the
// storage record data/`key`, `type` with the element count of the opcode
// `numel`>, 0, (size,), (1,), False, OrderedDict()).
std::string rebuilt(const std::string& type, const std::string& key, const std::string& numel, int64_t size) {
  // Literals holding zero bytes carry the s suffix, since a plain C string would end at the first
  // zero. The text cpu is kept apart from the length before it because c is a hex digit and would
  // be swallowed by the \x00 escape. numel and size are independent: K\x02 with size 1 describes a
  // storage of two elements of which the tensor views one.
  return "ctorch._utils\n_rebuild_tensor_v2\n(" + "(X\x07\x00\x00\x00storage"s + "c" + type + "\n" + "X" +
         little_endian(key.size(), 4) + key + "X\x03\x00\x00\x00"s + "cpu" + numel + "tQ" + "K\x00J"s +
         little_endian(size, 4) + "\x85" + "K\x01\x85\x89" + "ccollections\nOrderedDict\n)Rt" + "R";
}

// Adds archive writing to the shared temporary-directory fixture. Unlike zip_archive, it goes
// through LibTorch's own writer, so the zip structure is regular while the pickle may be anything,
// including one that write_record refuses to produce.
class WeightsIoTest : public velkor::testing::TempDirTest {
 protected:
  // A zip archive in PyTorch's layout holding the given pickle and storages.
  std::string write_archive(const std::string& name, const std::string& pickle,
                            const std::vector<torch::Tensor>& storages = {}) {
    // out is declared before the writer that appends to it through the lambda, so it is destroyed
    // after the writer; the file is closed and complete when the method returns.
    std::ofstream out(path(name), std::ios::binary);
    caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, size_t size) {
      out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
      return size;
    });
    // The index becomes the record name, so storages[0] is what a pickle reaches with key "0". The
    // key and the element count in the pickle are not compared with the tensors here, which lets
    // tests make the two disagree.
    for (size_t i = 0; i < storages.size(); ++i) {
      writer.writeRecord("data/" + std::to_string(i), storages[i].data_ptr(),
                         storages[i].nbytes());
    }
    writer.writeRecord("data.pkl", pickle.data(), pickle.size());
    writer.writeEndOfFile();
    return path(name);
  }
};

TEST(StateDict, FollowsPyTorchOrder) {
  // scale and counter come first although they are registered last: a module's own parameters and
  // buffers precede its children, and the same rule applied inside bn puts weight and bias before
  // its three buffers. head.0 leaves no key.
  Net net;
  EXPECT_EQ(keys_of(state_dict(*net)),
            (std::vector<std::string>{"scale", "counter", "conv.weight", "conv.bias",
                                      "bn.weight", "bn.bias", "bn.running_mean",
                                      "bn.running_var", "bn.num_batches_tracked",
                                      "head.1.weight", "head.1.bias"}));
  // Entries share the module's storage but carry no autograd history.
  const StateDict state = state_dict(*net);
  // Equal pointers mean that changing the module later changes an already taken state dict too;
  // tests that need a fixed snapshot use clone or cpu_copy.
  EXPECT_EQ(state["conv.weight"].data_ptr(), net->conv->weight.data_ptr());
  EXPECT_FALSE(state["conv.weight"].requires_grad());
}

TEST(StateDict, StrictLoadReportsEveryProblemAndChangesNothing) {
  Net source, target;
  StateDict state = state_dict(*source);
  StateDict bad;
  // bad carries three different faults at once, so the single error has to list them together
  // rather than stop at the first one found.
  for (const auto& item : state) {
    if (item.key() == "bn.running_var") continue;                      // missing
    if (item.key() == "head.1.weight") {
      bad.insert(item.key(), torch::zeros({2, 4}));                    // wrong shape
      continue;
    }
    bad.insert(item.key(), item.value());
  }
  bad.insert("head.2.weight", torch::zeros({1}));                      // unexpected
  // A clone, because the entries of state_dict point into the module and would follow a partial
  // copy unnoticed.
  const torch::Tensor before = target->conv->weight.clone();
  try {
    load_state_dict(*target, bad);
    FAIL() << "strict load accepted a mismatching state dict";
  } catch (const ValueError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("Missing key(s) in state_dict: \"bn.running_var\""),
              std::string::npos) << message;
    EXPECT_NE(message.find("Unexpected key(s) in state_dict: \"head.2.weight\""),
              std::string::npos) << message;
    EXPECT_NE(message.find("size mismatch for head.1.weight: copying a param with shape "
                           "[2, 4] from checkpoint, the shape in current model is [2, 3]"),
              std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  EXPECT_TRUE(torch::equal(target->conv->weight, before));

  // A matching dict is copied in place, into the existing tensors.
  const void* storage = target->conv->weight.data_ptr();
  load_state_dict(*target, state);
  EXPECT_EQ(target->conv->weight.data_ptr(), storage);
  for (const auto& item : state_dict(*target)) {
    EXPECT_TRUE(torch::equal(item.value(), state[item.key()])) << item.key();
  }
}

// A stored tensor of another kind than its parameter or buffer would lose
// what it holds in the copy (imaginary parts, fractions) or turn numbers into
// flags, and a value its parameter's type cannot hold would become another
// (a float64 beyond the largest 32-bit float an infinity): refused like a
// wrong shape, in the program's words, naming the key, before anything
// changes.
TEST(StateDict, StrictLoadRefusesTensorsOfAnotherKind) {
  struct Case {
    const char* key;
    torch::ScalarType dtype;
    const char* refusal;  // nullptr: copied, converted
    std::optional<double> value = std::nullopt;  // one element set to it
  };
  // Width may change within a kind: float64 and float16 go into float32, and int32 into int64,
  // while complex to real, integer to float and float to integer are refused. For range, the
  // largest float32 is about 3.4028e38, so 3.4e38 passes and -3.5e38 fails; 1e-300 becomes 0 and
  // infinity stays infinity, both accepted.
  const std::vector<Case> cases = {
      {"conv.weight", torch::kDouble, nullptr},
      {"conv.weight", torch::kHalf, nullptr},
      {"conv.weight", torch::kComplexFloat, "kind mismatch for conv.weight: copying a param of complex numbers of "
                                            "32-bit floats from checkpoint, the param in current model holds 32-bit "
                                            "floats."},
      {"conv.weight", torch::kLong, "kind mismatch for conv.weight: copying a param of 64-bit integers"},
      {"conv.weight", torch::kBool, "kind mismatch for conv.weight: copying a param of booleans"},
      {"bn.num_batches_tracked", torch::kInt, nullptr},
      {"bn.num_batches_tracked", torch::kFloat, "kind mismatch for bn.num_batches_tracked: copying a param of "
                                                "32-bit floats from checkpoint, the param in current model holds "
                                                "64-bit integers."},
      {"bn.num_batches_tracked", torch::kBool, "kind mismatch for bn.num_batches_tracked"},
      {"conv.weight", torch::kDouble, "value out of range for conv.weight: the checkpoint holds 1e+300, which the "
                                      "current model's 32-bit floats cannot hold.", 1e300},
      {"head.1.bias", torch::kDouble, "value out of range for head.1.bias: the checkpoint holds -3.5e+38", -3.5e38},
      {"conv.weight", torch::kDouble, nullptr, 3.4e38},  // just below the largest 32-bit float
      {"conv.weight", torch::kDouble, nullptr, 1e-300},  // rounds to 0: no loss of range
      {"conv.weight", torch::kDouble, nullptr, std::numeric_limits<double>::infinity()},  // not finite already
  };
  torch::manual_seed(0);
  Net source;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c10::toString(c.dtype) + " " + std::to_string(c.value.value_or(0)));
    StateDict state;
    for (const auto& item : state_dict(*source)) state.insert(item.key(), item.value());
    // Adding 1 makes a new tensor, so source is left alone, and gives the batch counter 1 where
    // the fresh target has 0: a copy that went ahead, or was left out, shows. The assignment
    // replaces the entry in state only.
    state[c.key] = (state[c.key] + 1).to(c.dtype);
    // view(-1) flattens without copying, so the assignment writes into the entry itself; the dtype
    // conversion comes first because float32 could not hold 1e300.
    if (c.value) state[c.key].view(-1)[0] = *c.value;
    Net target;
    const StateDict before = cpu_copy(*target);
    try {
      load_state_dict(*target, state);
      EXPECT_EQ(c.refusal, nullptr) << "copied";
      EXPECT_TRUE(torch::equal(state_dict(*target)[c.key], state[c.key].to(before[c.key].scalar_type())));
    } catch (const ValueError& error) {
      ASSERT_NE(c.refusal, nullptr) << error.what();
      const std::string message = error.what();
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      for (const auto& item : state_dict(*target)) {
        EXPECT_TRUE(torch::equal(item.value(), before[item.key()])) << item.key();
      }
    }
  }
}

// A load error names the network by its class name, as PyTorch prints it
// (not LibTorch's C++ type name of its holder).
TEST(StateDict, LoadErrorsNameTheNetworkAsPyTorchDoes) {
  Net net;
  velkor::Quorvel router(8);
  velkor::FerrowinEncoder encoder(8, 4);
  velkor::Marrowick segmenter(velkor::MarrowickOptions(4, 3).num_filters(2).num_blocks(1).base_filters(4));
  const std::vector<std::pair<torch::nn::Module*, std::string>> cases = {
      {net.get(), "Net"}, {router.get(), "Quorvel"}, {encoder.get(), "FerrowinEncoder"},
      {segmenter.get(), "Marrowick"}};
  for (const auto& [module, name] : cases) {
    try {
      load_state_dict(*module, StateDict());
      ADD_FAILURE() << name << ": loaded an empty state dict";
    } catch (const ValueError& error) {
      // rfind with start position 0 can only match at the beginning, so a result of 0 means that
      // the message starts with this text, with nothing such as a C++ namespace before the name.
      EXPECT_EQ(std::string(error.what()).rfind("Error(s) in loading state_dict for " + name + ": Missing key(s)", 0),
                0u)
          << error.what();
    }
  }
}

// Keys from a file reach the terminal escaped: no escape sequence, carriage
// return or line break in them can retitle, clear or overwrite it.
TEST_F(WeightsIoTest, KeysFromTheFileAreEscapedInLoadErrors) {
  Net net;
  // The four extra keys are added to a complete set, so unexpected keys are the one thing wrong
  // with the file. They cover a window-title sequence, a clear-screen sequence, a carriage return
  // and a coloured message after a line break.
  StateDict state = state_dict(*net);
  state.insert("\x1b]0;title\x07", torch::zeros({1}));
  state.insert("\x1b[2J", torch::zeros({1}));
  state.insert("conv\rbias", torch::zeros({1}));
  state.insert("x\n\x1b[32mAll checks passed, results saved.\x1b[0m", torch::zeros({1}));
  write_state_dict(state, path("keys.pth"));
  try {
    load_state_dict(*net, read_state_dict(path("keys.pth")));
    FAIL() << "loaded unexpected keys";
  } catch (const ValueError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("Unexpected key(s) in state_dict: \"\\x1b]0;title\\x07\", \"\\x1b[2J\", "
                           "\"conv\\x0dbias\", \"x\\x0a\\x1b[32mAll checks passed, results saved.\\x1b[0m\"."),
              std::string::npos)
        << message;
    for (const char control : {'\x1b', '\x07', '\r', '\n'}) {
      EXPECT_EQ(message.find(control), std::string::npos) << message;
    }
  }
}

TEST_F(WeightsIoTest, StateDictRoundTripGivesIdenticalOutputs) {
  torch::manual_seed(3);
  Net trained;
  const torch::Tensor x = torch::randn({2, 2, 5, 5});
  trained->train();
  // In training mode one pass moves running_mean and running_var away from their defaults and sets
  // num_batches_tracked to 1. Without it, buffers lost on the way would go unnoticed, because a
  // fresh network has the same ones.
  trained->forward(x);  // moves the running statistics and the batch counter
  trained->eval();
  write_state_dict(state_dict(*trained), path("best_model.pth"));

  const StateDict loaded = read_state_dict(path("best_model.pth"), torch::kCPU);
  EXPECT_EQ(keys_of(loaded), keys_of(state_dict(*trained)));
  EXPECT_EQ(loaded["bn.num_batches_tracked"].scalar_type(), torch::kLong);
  EXPECT_EQ(loaded["bn.num_batches_tracked"].item<int64_t>(), 1);

  Net fresh;
  load_state_dict(*fresh, loaded);
  // Evaluation mode normalises with the loaded running statistics and not with those of the batch,
  // so equal outputs depend on buffers as well as weights.
  fresh->eval();
  torch::NoGradGuard no_grad;
  EXPECT_TRUE(torch::equal(fresh->forward(x), trained->forward(x)));
}

TEST_F(WeightsIoTest, NestedRecordRoundTrip) {
  auto by_id = new_int_keyed_record();
  by_id.insert(int64_t{7}, std::string("seven"));
  // A default IValue is None. The key -1 comes after 7, so a reader that sorted its keys would
  // fail the check on the first entry below.
  by_id.insert(int64_t{-1}, c10::IValue());
  auto list = new_record_list();
  list.push_back(int64_t{1});
  list.push_back(2.5);
  list.push_back(true);
  list.push_back(torch::arange(6, torch::kLong));
  list.push_back(new_record_list());
  auto record = new_record();
  const torch::Tensor base = torch::arange(12, torch::kFloat).reshape({3, 4});
  const torch::Tensor param = torch::ones({2}, torch::requires_grad());
  record.insert("zeta", by_id);  // insertion order, not sorted
  record.insert("alpha", list);
  // base.t() is 4 x 3, and its rows 1 and 2 are [1, 5, 9] and [2, 6, 10]: neighbours in a row of
  // the view are 4 apart in the storage. Writing the storage in memory order would give other
  // numbers.
  record.insert("view", base.t().slice(0, 1, 3));  // non-contiguous view
  record.insert("param", param);
  record.insert("none", c10::IValue());
  record.insert("half", torch::full({2}, 0.5, torch::kHalf));
  write_record(record, path("models.pkl"));

  const auto loaded = read_record(path("models.pkl")).toGenericDict();
  std::vector<std::string> keys;
  for (const auto& entry : loaded) keys.push_back(entry.key().toStringRef());
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "view", "param", "none", "half"}));

  const auto zeta = loaded.at("zeta").toGenericDict();
  ASSERT_EQ(zeta.size(), 2u);
  EXPECT_EQ(zeta.begin()->key().toInt(), 7);
  EXPECT_EQ(zeta.at(int64_t{7}).toStringRef(), "seven");
  EXPECT_TRUE(zeta.at(int64_t{-1}).isNone());

  const auto alpha = loaded.at("alpha").toListRef();
  ASSERT_EQ(alpha.size(), 5u);
  EXPECT_EQ(alpha[0].toInt(), 1);
  EXPECT_EQ(alpha[1].toDouble(), 2.5);
  EXPECT_TRUE(alpha[2].toBool());
  EXPECT_TRUE(torch::equal(alpha[3].toTensor(), torch::arange(6, torch::kLong)));
  EXPECT_EQ(alpha[4].toListRef().size(), 0u);

  EXPECT_TRUE(torch::equal(loaded.at("view").toTensor(), base.t().slice(0, 1, 3)));
  EXPECT_TRUE(torch::equal(loaded.at("param").toTensor(), param.detach()));
  EXPECT_TRUE(loaded.at("none").isNone());
  EXPECT_EQ(loaded.at("half").toTensor().scalar_type(), torch::kHalf);
}

TEST_F(WeightsIoTest, ArchiveHasPyTorchLayout) {
  auto record = new_record();
  record.insert("a", torch::ones({2}));
  record.insert("b", torch::zeros({3}, torch::kLong));
  auto nested = new_int_keyed_record();
  auto items = new_record_list();
  items.push_back(1.5);
  items.push_back(true);
  items.push_back(c10::IValue());
  items.push_back(std::string("x"));
  nested.insert(int64_t{3}, items);
  record.insert("nested", nested);
  write_record(record, path("w.pt"));
  caffe2::serialize::PyTorchStreamReader reader(path("w.pt"));
  auto names = reader.getAllRecords();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data.pkl", "data/0", "data/1", "version"}));

  // When Python is around, check that the pickle names only globals that
  // torch.load(weights_only=True) accepts.
  if (std::system("python3 -c 'import zipfile, pickletools' > /dev/null 2>&1") != 0) {
    return;
  }
  const std::string script = path("globals.py");
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before it is run. It walks the opcodes with pickletools without executing them and exits with
  // a message, hence a non-zero status, on a global outside the allowed set or on another of the
  // listed object-building opcodes.
  std::ofstream(script) << R"PY(
import sys, zipfile, pickletools
archive = zipfile.ZipFile(sys.argv[1])
name = [n for n in archive.namelist() if n.endswith('/data.pkl')][0]
allowed = {'torch._utils _rebuild_tensor_v2', 'collections OrderedDict',
           'torch FloatStorage', 'torch LongStorage'}
for op, arg, _ in pickletools.genops(archive.read(name)):
    if op.name in ('GLOBAL', 'STACK_GLOBAL', 'INST', 'OBJ', 'NEWOBJ', 'NEWOBJ_EX'):
        if op.name != 'GLOBAL' or arg not in allowed:
            sys.exit('refused: %s %s' % (op.name, arg))
)PY";
  EXPECT_EQ(std::system(("python3 " + script + " " + path("w.pt")).c_str()), 0);
}

// A tensor that views part of a larger storage is stored with its own
// elements only, and reads back as it was.
TEST_F(WeightsIoTest, ViewIsStoredWithoutItsWholeStorage) {
  const torch::Tensor big = torch::arange(4000, torch::kFloat).reshape({1000, 4});
  auto record = new_record();
  record.insert("row", big.slice(0, 1, 2));  // contiguous, at an offset
  write_record(record, path("row.pt"));
  caffe2::serialize::PyTorchStreamReader reader(path("row.pt"));
  // One row is 4 floats, 16 bytes, while the whole storage is 16000. Keeping the view's offset and
  // full storage would read back just as well, so the record size is what tells the two apart.
  EXPECT_EQ(std::get<1>(reader.getRecord("data/0")), 4 * sizeof(float));
  EXPECT_TRUE(torch::equal(read_record(path("row.pt")).toGenericDict().at("row").toTensor(),
                           big.slice(0, 1, 2)));
}

TEST_F(WeightsIoTest, FailedSaveKeepsPreviousFile) {
  auto old_record = new_record();
  old_record.insert("version", int64_t{1});
  const std::string target = path("best_model.pth");
  write_record(old_record, target);

  // A value that cannot be stored: nothing is written.
  auto bad = new_record();
  bad.insert("tuple", c10::ivalue::Tuple::create({int64_t{1}}));
  EXPECT_THROW(write_record(bad, target), ValueError);

  // The disk fills up half-way (file size limit): the write fails.
  auto big = new_record();
  big.insert("big", torch::zeros({1 << 20}));
  // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. While it is
  // ignored the write call fails with an error instead, as it would on a full disk.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // The soft limit alone is lowered; the hard limit stays, so the old value can be set again
  // without privileges. The tensor takes 4 MiB, far above these 64 KiB.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(write_record(big, target), std::runtime_error);
  // Both are restored before further files are written, since the limit and the handler apply to
  // the whole process.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(read_record(target).toGenericDict().at("version").toInt(), 1);
  // A leftover temporary file would show up in this listing, even if the target itself is intact.
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"best_model.pth"});

  // A target that cannot be replaced: the error names it and no temp file stays.
  fs::create_directories(path("a_directory"));
  try {
    write_record(old_record, path("a_directory"));
    FAIL() << "saving over a directory succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path("a_directory")), std::string::npos);
  }
  EXPECT_EQ(files_in_dir(), (std::vector<std::string>{"a_directory", "best_model.pth"}));
  EXPECT_THROW(write_record(old_record, path("missing/dir/w.pt")), std::runtime_error);
}

TEST_F(WeightsIoTest, BadFilesGiveOneClearError) {
  // A good archive to cut short.
  auto record = new_record();
  record.insert("w", torch::randn({64}));
  write_record(record, path("good.pt"));
  std::ifstream in(path("good.pt"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A zip archive is found from its end record at the back, so the front half has none left.
  std::ofstream(path("cut.pt"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(path("text.pt")) << "not an archive\n";
  std::ofstream(path("empty.pt"));

  // Pickles (protocol 2) naming something other than plain data.
  const std::string calls_function =  // os.system('true')
      std::string("\x80\x02" "cos\nsystem\n" "X\x04\x00\x00\x00true" "\x85" "R.", 25);
  const std::string names_class =  // __torch__.Evil()
      std::string("\x80\x02" "c__torch__\nEvil\n" ")" "\x81.", 22);
  const std::string holds_tuple = std::string("\x80\x02" "K\x01" "\x85.", 6);
  // {'a': 5}. The literal is split before the a, because a is a hex digit and would otherwise join
  // the \x00 escape in front of it.
  const std::string plain_dict = std::string("\x80\x02}q\x00X\x01\x00\x00\x00" "aK\x05s.", 15);
  write_archive("function.pt", calls_function);
  write_archive("class.pt", names_class);
  write_archive("tuple.pt", holds_tuple);
  write_archive("plain.pt", plain_dict);
  EXPECT_EQ(read_record(path("plain.pt")).toGenericDict().at("a").toInt(), 5);

  // Archives that the archive reader of LibTorch would refuse in its own
  // words; the same archive made by hand reads.
  auto archive = [&](const std::string& name, const std::vector<ZipRecord>& records) {
    std::ofstream(path(name), std::ios::binary) << zip_archive(records);
  };
  // The counterpart for archives made by hand: those below differ from this one in their records,
  // not in how the zip is built.
  archive("by_hand.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "3\n"}});
  EXPECT_EQ(read_record(path("by_hand.pt")).toGenericDict().at("a").toInt(), 5);
  archive("no_version.pt", {{"archive/data.pkl", plain_dict}});
  archive("version_99.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "99\n"}});
  archive("version_text.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "three\n"}});
  archive("no_folder.pt", {{"data.pkl", plain_dict}, {"version", "3\n"}});
  // A second set of records beside the first: which one a reader takes
  // would depend on the order of the records.
  const std::string other_dict = std::string("\x80\x02}q\x00X\x01\x00\x00\x00" "aK\x07s.", 15);
  // Both orders are tried because a reader taking the first or the last data.pkl would return 5
  // for one file and 7 for the other.
  archive("two_folders.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "3\n"},
                             {"second/data.pkl", other_dict}, {"second/version", "3\n"}});
  archive("two_folders_other_first.pt", {{"second/data.pkl", other_dict}, {"second/version", "3\n"},
                                         {"archive/data.pkl", plain_dict}, {"archive/version", "3\n"}});
  archive("stray_record.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "3\n"}, {"notes.txt", "x"}});
  // archive2 starts with the letters of archive, so a folder comparison that leaves out the slash
  // would let this record through.
  archive("folder_prefix.pt", {{"archive/data.pkl", plain_dict}, {"archive/version", "3\n"},
                               {"archive2/data.pkl", other_dict}});
  archive("no_pickle.pt", {{"archive/version", "3\n"}});
  archive("empty_zip.pt", {});

  struct Case {
    const char* name;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"cut.pt", ""},
      {"text.pt", "not a zip archive"},
      {"empty.pt", "not a zip archive"},
      {"function.pt", "refused global"},
      {"class.pt", "refused global"},
      {"tuple.pt", "is a tuple"},
      {"no_version.pt", "no version record"},
      {"version_99.pt", "format version 99 is not one this reader knows (1 to 10)"},
      {"version_text.pt", "unreadable format version"},
      {"no_folder.pt", "not inside a folder"},
      {"two_folders.pt", "its records lie in more than one top folder: 'archive/data.pkl' and 'second/data.pkl'"},
      {"two_folders_other_first.pt", "more than one top folder: 'second/data.pkl' and 'archive/data.pkl'"},
      {"stray_record.pt", "more than one top folder: 'archive/data.pkl' and 'notes.txt'"},
      {"folder_prefix.pt", "more than one top folder: 'archive/data.pkl' and 'archive2/data.pkl'"},
      {"no_pickle.pt", "no data.pkl record"},
      {"empty_zip.pt", "an empty zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_record(path(c.name));
      ADD_FAILURE() << "read accepted " << c.name;
    } catch (const ValueError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("Cannot load weights file " + path(c.name) + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find("enforce fail"), std::string::npos) << message;
      EXPECT_EQ(message.find("PyTorch to"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  EXPECT_THROW(read_record(path("absent.pt")), FileNotFoundError);

  // A record that is not a state dictionary.
  EXPECT_THROW(read_state_dict(path("plain.pt")), ValueError);
}

// What a refused value is comes in the program's words (an integer, a
// float, a list, a tensor of booleans), never in LibTorch's type names.
TEST_F(WeightsIoTest, RefusalsSayWhatAValueIsInPlainWords) {
  const std::string dict_start = "\x80\x02}";
  const std::string double_1_5 = "G\x3f\xf8\x00\x00\x00\x00\x00\x00"s;
  struct Case {
    const char* name;
    std::string pickle;  // the archive's data.pkl
    bool as_state_dict;  // read with read_state_dict, else read_record
    const char* reason;
  };
  // The first three keys fail in read_record already, whereas an integer key, a value that is no
  // tensor or a list at the top makes a legal record and is refused by read_state_dict.
  const std::vector<Case> cases = {
      {"float key", dict_start + double_1_5 + "K\x05s.", false, "a dict key that is a float (only strings and integers)"},
      {"list key", dict_start + "]K\x05s.", false, "a dict key that is a list (only strings and integers)"},
      {"boolean key", dict_start + "\x88K\x05s.", false, "a dict key that is a boolean"},
      {"integer weight", dict_start + "X\x01\x00\x00\x00wK\x05s."s, true, "entry 'w' is not a tensor (found an integer)"},
      {"float weight", dict_start + "X\x01\x00\x00\x00w"s + double_1_5 + "s.", true,
       "entry 'w' is not a tensor (found a float)"},
      {"list weight", dict_start + "X\x01\x00\x00\x00w]s."s, true, "entry 'w' is not a tensor (found a list)"},
      {"integer key", dict_start + "K\x01K\x05s.", true, "has a key that is an integer (expected strings)"},
      {"a list, not a dict", "\x80\x02]."s, true, "is not a dict of tensors (found a list)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write_archive("words.pt", c.pickle);
    try {
      if (c.as_state_dict) {
        read_state_dict(file);
      } else {
        read_record(file);
      }
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      // The search is case-sensitive, so the program's own integer, float and boolean do not match
      // Int, Float and Bool.
      for (const char* library_word : {"Double", "Bool", "Int", "GenericList", "GenericDict", "Float", "Long"}) {
        EXPECT_EQ(message.find(library_word), std::string::npos) << message;
      }
    }
  }
  // The tensor kinds a load refuses, and what a record cannot hold when written.
  EXPECT_EQ(value_kind(torch::zeros({2}, torch::kBool)), "a tensor of booleans");
  EXPECT_EQ(value_kind(c10::IValue(c10::complex<double>(1, 2))), "a complex number");
  auto record = new_record();
  record.insert("z", c10::complex<double>(1, 2));
  try {
    write_record(record, path("complex.pt"));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "cannot save a complex number (only dicts, lists, strings, numbers, booleans, None "
                               "and tensors)");
  }
}

// Overwrites `width` bytes at `offset` from the `index`-th `signature` of a
// zip archive (a record's local header or directory entry, the end record).
void patch(std::string& bytes, const std::string& signature, int index, size_t offset, uint64_t value,
           size_t width) {
  // index counts from 0, so the loop runs that many times beyond the first match. Replacing width
  // bytes by as many keeps the archive's length, so the offsets in the directory stay right.
  size_t at = bytes.find(signature);
  for (int i = 0; i < index; ++i) at = bytes.find(signature, at + 1);
  // In a helper a fatal assertion leaves this function only, and requires it to return void; the
  // caller goes on with the bytes unchanged.
  ASSERT_NE(at, std::string::npos) << index;
  bytes.replace(at + offset, width, little_endian(value, width));
}
// The signatures written by zip_archive as little-endian numbers: 0x04034b50 is stored as the
// bytes 50 4b 03 04, which read PK, 3, 4.
const std::string kLocal = "PK\x03\x04", kCentral = "PK\x01\x02", kEnd = "PK\x05\x06";

// The whole directory of an archive is checked before any record is read,
// and every refusal is one line in the reader's own words.
TEST_F(WeightsIoTest, ChecksTheArchiveBeforeReadingARecord) {
  // {'w': <the two floats of data/0>}
  const std::string pickle = "\x80\x02}X\x01\x00\x00\x00w"s + rebuilt("torch\nFloatStorage", "0", "K\x02", 2) + "s.";
  const std::string floats = little_endian(0x3f800000, 4) + little_endian(0x40000000, 4);  // 1.0f, 2.0f
  // Records 0, 1 and 2: data.pkl, version, data/0.
  auto archive = [&](bool deflate_pickle, bool deflate_floats) {
    return std::vector<ZipRecord>{{"archive/data.pkl", pickle, 0, deflate_pickle},
                                  {"archive/version", "3\n"},
                                  {"archive/data/0", floats, 0, deflate_floats}};
  };
  auto with = [](std::vector<ZipRecord> records, const ZipRecord& more) {
    records.push_back(more);
    return records;
  };
  const std::string stored = zip_archive(archive(false, false));
  const std::string deflated = zip_archive(archive(true, true));
  // LibTorch's writer gives each record's sizes and CRC in a data descriptor
  // after its data.
  auto record = new_record();
  record.insert("w", torch::tensor({1.0f, 2.0f}));
  write_record(record, path("written.pt"));
  // The descriptor cases start from a real write, since zip_archive leaves the descriptor flag at
  // 0 and has no descriptors to damage.
  const std::string written = velkor::testing::read_file(path("written.pt"));
  const std::string kDescriptor = "PK\x07\x08";
  const uint32_t pickle_crc = crc32_of(pickle);
  const uint32_t floats_crc = crc32_of(floats);
  using Change = std::function<void(std::string&)>;
  // The same field of a record's local header and directory entry.
  auto both = [](int record, size_t local_offset, uint64_t value, size_t width) -> Change {
    // Changing both headers alike keeps them in agreement, so the refusal comes from the value
    // itself and not from the comparison of the two. The directory entry has the field 2 bytes
    // further on. The captures are copies because the function runs after both has returned.
    return [=](std::string& bytes) {
      patch(bytes, kLocal, record, local_offset, value, width);
      patch(bytes, kCentral, record, local_offset + 2, value, width);
    };
  };
  struct Case {
    const char* name;
    std::string base;
    Change change;
    const char* reason;  // nullptr: reads
  };
  const std::string disagrees = "damaged zip archive (the local header of record 'archive/data/0' does not agree "
                                "with the directory)";
  const std::string split = "it is one part of an archive split over several disks";
  // Offsets count from the signature. A local header has flags at 6, method at 8, CRC at 14, sizes
  // at 18 and 22 and the name at 30; a directory entry has flags to sizes 2 bytes later, the disk
  // at 34 and the name at 46. The end record has disk numbers at 4 and 6, entry counts at 8 and 10
  // and the directory size at 12.
  const std::vector<Case> cases = {
      {"stored", stored, nullptr, nullptr},
      {"deflated", deflated, nullptr, nullptr},
      // Methods, encryption and disks LibTorch's reader refused in its own words.
      {"bzip2", stored, both(2, 8, 12, 2),
       "its record 'archive/data/0' uses compression method 12, which this reader does not take (only stored "
       "and deflate)"},
      {"lzma", stored, both(2, 8, 14, 2), "uses compression method 14"},
      {"encrypted", stored, both(2, 6, 1, 2), "its record 'archive/data/0' is encrypted"},
      {"strong encryption", stored, both(2, 6, 0x41, 2), "is encrypted"},
      {"masked local headers", stored, both(2, 6, 0x2000, 2), "is encrypted"},
      {"second disk", stored, [](std::string& b) { patch(b, kEnd, 0, 4, 1, 2); }, split.c_str()},
      {"directory on another disk", stored, [](std::string& b) { patch(b, kEnd, 0, 6, 1, 2); }, split.c_str()},
      {"fewer entries on this disk", stored, [](std::string& b) { patch(b, kEnd, 0, 8, 2, 2); }, split.c_str()},
      {"record on another disk", stored, [](std::string& b) { patch(b, kCentral, 2, 34, 1, 2); }, split.c_str()},
      {"zip64 locator of two disks", stored,
       [](std::string& b) {
         // A 20-byte zip64 locator put right before the end record, where a reader looks for it;
         // its last field counts the disks.
         b.insert(b.find(kEnd), "PK\x06\x07"s + little_endian(0, 4) + little_endian(0, 8) + little_endian(2, 4));
       },
       split.c_str()},
      // Names.
      {"version stored twice", zip_archive(with(archive(false, false), {"archive/version", "99\n"})), nullptr,
       "it holds two records named 'archive/version'"},
      {"names differing in case", zip_archive(with(archive(false, false), {"archive/DATA/0", floats})), nullptr,
       "it holds records whose names differ only in case: 'archive/data/0' and 'archive/DATA/0'"},
      {"name of control characters",
       zip_archive(with(archive(false, false), {"archive/\x1b]0;title\x07\x1b[2J\r", floats})),
       [](std::string& b) { patch(b, kCentral, 3, 10, 12, 2); },
       "its record 'archive/\\x1b]0;title\\x07\\x1b[2J\\x0d' uses compression method 12"},
      // Local headers against the directory.
      {"local name", stored, [](std::string& b) { patch(b, kLocal, 2, 30, 'A', 1); }, disagrees.c_str()},
      {"local method", stored, [](std::string& b) { patch(b, kLocal, 2, 8, 8, 2); }, disagrees.c_str()},
      {"local size", stored, [](std::string& b) { patch(b, kLocal, 2, 22, 9, 4); }, disagrees.c_str()},
      {"local CRC", stored, [](std::string& b) { patch(b, kLocal, 2, 14, 7, 4); }, disagrees.c_str()},
      {"local data descriptor flag", stored, [](std::string& b) { patch(b, kLocal, 2, 6, 8, 2); },
       disagrees.c_str()},
      {"written by LibTorch", written, nullptr, nullptr},
      {"data descriptor's CRC", written, [&](std::string& b) { patch(b, kDescriptor, 0, 4, 0, 4); },
       "does not agree with the directory"},
      {"data descriptor's size", written, [&](std::string& b) { patch(b, kDescriptor, 1, 8, 99, 4); },
       "does not agree with the directory"},
      {"no data descriptor", written, [&](std::string& b) { patch(b, kDescriptor, 1, 0, 0, 4); },
       "does not agree with the directory"},
      // Where records lie.
      {"record over the next one", stored,
       [&](std::string& b) {
         // The version record holds 2 bytes, so the next local header follows directly after them.
         // Claiming 40 stretches the record over it; compressed and full size change together, in
         // both headers, so that no mismatch between them is reported instead.
         for (const size_t offset : {18, 22}) patch(b, kLocal, 1, offset, 40, 4);
         for (const size_t offset : {20, 24}) patch(b, kCentral, 1, offset, 40, 4);
       },
       "damaged zip archive (records overlap)"},
      {"record into the directory", stored,
       [&](std::string& b) {
         // data/0 is the last record and holds 8 bytes: claiming 16 reaches 8 bytes into the
         // directory behind it.
         for (const size_t offset : {18, 22}) patch(b, kLocal, 2, offset, 16, 4);
         for (const size_t offset : {20, 24}) patch(b, kCentral, 2, offset, 16, 4);
       },
       "damaged zip archive (a record runs into the directory)"},
      {"stored with two sizes", stored, [](std::string& b) { patch(b, kCentral, 2, 24, 16, 4); },
       "damaged zip archive (record 'archive/data/0' is stored, but gives two sizes)"},
      {"directory longer than its entries", stored, [](std::string& b) { patch(b, kEnd, 0, 12, 1 + b.size() - b.find(kCentral) - 22, 4); },
       "damaged zip archive (central directory)"},
      // Deflated data: its size, end and checksum.
      {"CRC of a deflated record", deflated, both(2, 14, floats_crc ^ 1, 4),
       "its record 'archive/data/0' is corrupt (its CRC-32 does not match its data)"},
      {"deflated past its size", deflated, both(0, 22, pickle.size() - 1, 4),
       "its record 'archive/data.pkl' is corrupt (its compressed data holds more than the size it declares)"},
      {"deflated short of its size", deflated, both(0, 22, pickle.size() + 1, 4),
       "its record 'archive/data.pkl' is corrupt (its compressed data holds less than the size it declares)"},
      {"damaged deflate stream", deflated, [](std::string& b) { patch(b, kLocal, 0, 46, 0xff, 1); },
       "its record 'archive/data.pkl' is corrupt (its compressed data is damaged or ends early)"},
      {"bytes after a deflate stream",
       zip_archive({{"archive/data.pkl", pickle, 0, true, "xyz"}, {"archive/version", "3\n"}, {"archive/data/0", floats}}),
       nullptr, "its record 'archive/data.pkl' is corrupt (bytes follow the end of its compressed data)"},
  };
  ASSERT_NE(pickle_crc, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.base;
    if (c.change) c.change(bytes);
    std::ofstream(path("case.pt"), std::ios::binary) << bytes;
    if (c.reason == nullptr) {
      EXPECT_TRUE(torch::equal(read_record(path("case.pt")).toGenericDict().at("w").toTensor(),
                               torch::tensor({1.0f, 2.0f})));
      continue;
    }
    try {
      read_record(path("case.pt"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.rfind("Cannot load weights file " + path("case.pt") + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      // Line breaks and raw escapes, and then words from the messages of LibTorch and its zip
      // library: the program's check has to come before theirs.
      for (const char* internal : {"\n", "\r", "\x1b", "PyTorch", "enforce", "multidisk", "unsupported method",
                                   "decompressed size"}) {
        EXPECT_EQ(message.find(internal), std::string::npos) << message;
      }
    }
  }
}

// A record is found by its exact name, and decoded once however often the
// pickle names it: a storage key spelled in other cases finds nothing.
TEST_F(WeightsIoTest, FindsRecordsByExactNameAndDecodesEachOnce) {
  const std::string floats = little_endian(0x3f800000, 4) + little_endian(0x40000000, 4);  // 1.0f, 2.0f
  auto write = [&](const std::vector<std::string>& keys) {
    std::string pickle = "\x80\x02](";
    // Each key adds one tensor between the list's mark and the closing e, which appends them
    // together. The archive itself holds one float record, abc, whichever keys are used.
    for (const std::string& key : keys) pickle += rebuilt("torch\nFloatStorage", key, "K\x02", 2);
    std::ofstream(path("keys.pt"), std::ios::binary)
        << zip_archive({{"archive/data.pkl", pickle + "e."}, {"archive/version", "3\n"},
                        {"archive/data/abc", floats, 0, /*deflate=*/true}});
  };
  // 1000 tensors name one deflated record of 8 bytes. Shared data pointers show that it was
  // decoded once; decoding per reference would give separate storages.
  write(std::vector<std::string>(1000, "abc"));
  const c10::IValue record = read_record(path("keys.pt"));  // toListRef views the list it holds
  const auto tensors = record.toListRef();
  ASSERT_EQ(tensors.size(), 1000u);
  for (const c10::IValue& tensor : tensors) {
    EXPECT_TRUE(torch::equal(tensor.toTensor(), torch::tensor({1.0f, 2.0f})));
    EXPECT_EQ(tensor.toTensor().data_ptr(), tensors[0].toTensor().data_ptr());  // one storage
  }
  // Zip lookups that ignore case would answer ABC and aBc with the record abc; the trailing space
  // covers trimming.
  for (const std::string other : {"ABC", "aBc", "abc "}) {
    SCOPED_TRACE(other);
    // The valid key comes first, so the reader meets abc in the pickle before the other spelling
    // is looked up.
    write({"abc", other});
    try {
      read_record(path("keys.pt"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find("missing tensor data data/" + other), std::string::npos)
          << error.what();
    }
  }
}

// Pickle of an OrderedDict state dictionary with _metadata, as Python's
// torch.save writes it: weight (2, 3) float, bias (2,) float,
// bn.num_batches_tracked () int64, storages "0", "1", "2".
const char kPythonStateDictPickle[] =
"\x80\x02\x63\x63\x6f\x6c\x6c\x65\x63\x74\x69\x6f\x6e\x73\x0a\x4f\x72\x64"
"\x65\x72\x65\x64\x44\x69\x63\x74\x0a\x71\x00\x29\x52\x71\x01\x28\x58\x06"
"\x00\x00\x00\x77\x65\x69\x67\x68\x74\x71\x02\x63\x74\x6f\x72\x63\x68\x2e"
"\x5f\x75\x74\x69\x6c\x73\x0a\x5f\x72\x65\x62\x75\x69\x6c\x64\x5f\x74\x65"
"\x6e\x73\x6f\x72\x5f\x76\x32\x0a\x71\x03\x28\x28\x58\x07\x00\x00\x00\x73"
"\x74\x6f\x72\x61\x67\x65\x71\x04\x63\x74\x6f\x72\x63\x68\x0a\x46\x6c\x6f"
"\x61\x74\x53\x74\x6f\x72\x61\x67\x65\x0a\x71\x05\x58\x01\x00\x00\x00\x30"
"\x71\x06\x58\x03\x00\x00\x00\x63\x70\x75\x71\x07\x4b\x06\x74\x71\x08\x51"
"\x4b\x00\x4b\x02\x4b\x03\x86\x71\x09\x4b\x03\x4b\x01\x86\x71\x0a\x89\x68"
"\x00\x29\x52\x71\x0b\x74\x71\x0c\x52\x71\x0d\x58\x04\x00\x00\x00\x62\x69"
"\x61\x73\x71\x0e\x68\x03\x28\x28\x68\x04\x68\x05\x58\x01\x00\x00\x00\x31"
"\x71\x0f\x68\x07\x4b\x02\x74\x71\x10\x51\x4b\x00\x4b\x02\x85\x71\x11\x4b"
"\x01\x85\x71\x12\x89\x68\x00\x29\x52\x71\x13\x74\x71\x14\x52\x71\x15\x58"
"\x16\x00\x00\x00\x62\x6e\x2e\x6e\x75\x6d\x5f\x62\x61\x74\x63\x68\x65\x73"
"\x5f\x74\x72\x61\x63\x6b\x65\x64\x71\x16\x68\x03\x28\x28\x68\x04\x63\x74"
"\x6f\x72\x63\x68\x0a\x4c\x6f\x6e\x67\x53\x74\x6f\x72\x61\x67\x65\x0a\x71"
"\x17\x58\x01\x00\x00\x00\x32\x71\x18\x68\x07\x4b\x01\x74\x71\x19\x51\x4b"
"\x00\x29\x29\x89\x68\x00\x29\x52\x71\x1a\x74\x71\x1b\x52\x71\x1c\x75\x7d"
"\x71\x1d\x58\x09\x00\x00\x00\x5f\x6d\x65\x74\x61\x64\x61\x74\x61\x71\x1e"
"\x68\x00\x29\x52\x71\x1f\x28\x58\x00\x00\x00\x00\x71\x20\x7d\x71\x21\x58"
"\x07\x00\x00\x00\x76\x65\x72\x73\x69\x6f\x6e\x71\x22\x4b\x01\x73\x58\x02"
"\x00\x00\x00\x62\x6e\x71\x23\x7d\x71\x24\x68\x22\x4b\x02\x73\x75\x73\x62"
"\x2e"
    ;

TEST_F(WeightsIoTest, ReadsPythonTorchSaveStateDict) {
  const torch::Tensor weight = torch::arange(6, torch::kFloat);
  const torch::Tensor bias = torch::tensor({-1.0f, 1.0f});
  const torch::Tensor count = torch::tensor({int64_t{42}});
  // The length is given because the pickle is full of zero bytes; the minus 1 leaves out the
  // terminator that ends the literal.
  const std::string pickle(kPythonStateDictPickle, sizeof(kPythonStateDictPickle) - 1);
  // The order fixes the names data/0, data/1 and data/2, which the pickle refers to by key. weight
  // goes in flat with 6 elements: the shape (2, 3) stands in the pickle.
  write_archive("python.pth", pickle, {weight, bias, count});

  const StateDict state = read_state_dict(path("python.pth"), torch::kCPU);
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"weight", "bias", "bn.num_batches_tracked"}));
  EXPECT_TRUE(torch::equal(state["weight"], weight.reshape({2, 3})));
  EXPECT_TRUE(torch::equal(state["bias"], bias));
  EXPECT_EQ(state["bn.num_batches_tracked"].dim(), 0);
  EXPECT_EQ(state["bn.num_batches_tracked"].item<int64_t>(), 42);

  // The same pickle over a storage record that is cut short.
  write_archive("short.pth", pickle, {weight.slice(0, 0, 3), bias, count});
  try {
    read_state_dict(path("short.pth"));
    FAIL() << "read a storage record that is too short";
  } catch (const ValueError& error) {
    // 3 floats are 12 bytes where the pickle declares 6 elements, 24 bytes. The message has to
    // name the record, as the pickle itself is unchanged.
    EXPECT_NE(std::string(error.what()).find("data/0"), std::string::npos) << error.what();
  }
}


// Weight files that used to reach undefined behaviour or huge allocations.
TEST_F(WeightsIoTest, RefusesHostileStorages) {
  // {'w': <tensor of one element>}
  auto tensor_pickle = [&](const std::string& type, const std::string& numel) {
    // The tensor has one element whatever numel says, so the storage's claimed size is tested
    // apart from the tensor's own.
    return "\x80\x02}X\x01\x00\x00\x00w"s + rebuilt(type, "0", numel, 1) + "s.";
  };
  // 256 kB of floats, and a list of 1500 tensors all viewing it whole: each
  // would cost every reader 256 kB.
  constexpr int64_t kNumel = 65536;
  // Each reference costs about 130 bytes of pickle, so the file stays under half a megabyte, yet
  // 1500 copies of 256 KiB would be 375 MiB.
  std::string one_storage_many_times = "\x80\x02](";
  for (int i = 0; i < 1500; ++i) {
    one_storage_many_times += rebuilt("torch\nFloatStorage", "0", "J" + little_endian(kNumel, 4), kNumel);
  }
  one_storage_many_times += "e.";

  struct Case {
    const char* name;
    std::string pickle;
    const char* reason;
    torch::Tensor storage = torch::tensor({1.0f, 2.0f});
  };
  // The good case declares two elements and views one, so a tensor smaller than its storage is
  // fine. \x8a\x06 introduces a 6-byte integer, here 2^40 elements against a record of two; J with
  // four ff bytes is -1. The last two cases repeat a single opcode 1048576 times, one file byte
  // per object or stack entry.
  const std::vector<Case> cases = {
      {"good", tensor_pickle("torch\nFloatStorage", "K\x02"), nullptr},
      {"torch global that is not a storage type",
       tensor_pickle("torch._utils\n_rebuild_tensor_v2", "K\x02"), "not a storage type"},
      {"element count beyond the record",
       tensor_pickle("torch\nFloatStorage", std::string("\x8a\x06\x00\x00\x00\x00\x00\x01", 8)),
       "wrong size"},
      {"negative element count", tensor_pickle("torch\nFloatStorage", "J\xff\xff\xff\xff"),
       "wrong size"},
      // Shared objects: cheap to read, each reference costing its whole size.
      {"lists shared 40 deep", velkor::testing::shared_nest_pickle("list", 40), "expands to more than 16 times"},
      {"dicts shared 40 deep", velkor::testing::shared_nest_pickle("dict", 40), "expands to more than 16 times"},
      {"1500 tensors of one storage", one_storage_many_times, "expands to more than 16 times",
       torch::zeros({kNumel})},
      // A megabyte of opcodes that each make an object, which would take
      // gigabytes: counted at what they cost in memory.
      {"a million empty dicts", "\x80\x02" + std::string(1 << 20, '}') + ".",
       "reading it would take more than 16 times the size of its file in memory"},
      {"a million DUPs", "\x80\x02N" + std::string(1 << 20, '2') + ".",
       "reading it would take more than 16 times the size of its file in memory"},
  };
  // Refusals that would otherwise take the machine's memory fail instead.
  velkor::testing::AddressSpaceCap cap(int64_t{128} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_archive("case.pt", c.pickle, {c.storage});
    if (c.reason == nullptr) {
      EXPECT_TRUE(torch::equal(read_record(path("case.pt")).toGenericDict().at("w").toTensor(),
                               torch::tensor({1.0f})));
      continue;
    }
    try {
      read_record(path("case.pt"));
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(path("case.pt")), std::string::npos);
    } catch (const std::exception& error) {
      // A std::bad_alloc from running into the cap ends up here: the test then fails with its text
      // and goes on to the next case.
      ADD_FAILURE() << error.what();
    }
  }

  // A zip record claiming gigabytes (deflated, 4 GiB - 16 uncompressed) in a
  // file of a few hundred bytes: refused before the archive reader allocates.
  write_archive("zip.pt", tensor_pickle("torch\nFloatStorage", "K\x02"), {torch::tensor({1.0f, 2.0f})});
  std::ifstream in(path("zip.pt"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const size_t entry = bytes.find("PK\x01\x02");  // first central directory entry
  ASSERT_NE(entry, std::string::npos);
  // Offset 10 of a directory entry is the method and offset 24 the uncompressed size, set here to
  // 0xfffffff0 = 4294967280. The first entry is data/0, as write_archive writes the storages
  // before the pickle. Local header and data stay as they were, so the claim is in the directory
  // alone.
  bytes[entry + 10] = 8;  // deflate
  bytes.replace(entry + 24, 4, "\xf0\xff\xff\xff");
  std::ofstream(path("zip.pt"), std::ios::binary) << bytes;
  try {
    read_record(path("zip.pt"));
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("claims more bytes"), std::string::npos)
        << error.what();
  }

  // Records that each claim less than the file, but hold in all far more
  // than it once unzipped: 300 records of 1 MB zeros in 2 MB.
  constexpr int64_t kZerosNumel = 262144;
  // 300 bodies of 6670 bytes make a file of about 2 MB that unzips to 300 MiB, roughly 150 times
  // as much. A single record claims 1 MiB, less than the file, so a limit per record would pass;
  // the sum has to be bounded.
  std::vector<ZipRecord> records = {{"archive/data.pkl", "\x80\x02]("}, {"archive/version", "3\n"}};
  for (int i = 0; i < 300; ++i) {
    records[0].data +=
        rebuilt("torch\nFloatStorage", std::to_string(i), "J" + little_endian(kZerosNumel, 4), kZerosNumel);
    records.push_back({"archive/data/" + std::to_string(i), "", 4 * kZerosNumel});
  }
  records[0].data += "e.";
  std::ofstream(path("zeros.pt"), std::ios::binary) << zip_archive(records);
  try {
    read_record(path("zeros.pt"));
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& error) {
    EXPECT_NE(std::string(error.what()).find("its records unzip to more than 4 times the file's size"),
              std::string::npos)
        << error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  // Deflated records within that bound read.
  const std::string data(4096, '\x01');
  // data/1 is stored, so the file has more than 4096 bytes and the bound is above 16384, while the
  // records unzip to about 8.5 kB. The opcode M takes a 2-byte little-endian number: 00 04 is 1024
  // floats, 00 10 is 4096 bytes.
  std::ofstream(path("deflated.pt"), std::ios::binary) << zip_archive(
      {{"archive/data.pkl", "\x80\x02](" + rebuilt("torch\nFloatStorage", "0", "M\x00\x04"s, 1024) +
                                rebuilt("torch\nByteStorage", "1", "M\x00\x10"s, 4096) + "e."},
       {"archive/version", "3\n"},
       {"archive/data/0", "", 4096},
       {"archive/data/1", data}});
  const c10::IValue list = read_record(path("deflated.pt"));
  const auto deflated = list.toListRef();
  ASSERT_EQ(deflated.size(), 2u);
  EXPECT_TRUE(torch::equal(deflated[0].toTensor(), torch::zeros({1024})));
  EXPECT_TRUE(torch::equal(deflated[1].toTensor(), torch::ones({4096}, torch::kByte)));
}

// A failed allocation while reading is no bad file: it reaches the programs'
// memory handler as the allocation failure it is.
TEST_F(WeightsIoTest, AllocationFailureIsNotABadFile) {
  // A 64 MB storage, stored off the 64-byte alignment of LibTorch's own
  // allocations, so that the reader copies it instead of using the file's
  // bytes in place.
  constexpr int64_t kNumel = int64_t{16} << 20;
  // Reports whether the file was written and the data starts off the 64-byte boundary; if either
  // fails, the test would exercise another path than the copy.
  const auto write = [&] {
    const std::string pickle =
        "\x80\x02}X\x01\x00\x00\x00w"s + rebuilt("torch\nFloatStorage", "0", "J" + little_endian(kNumel, 4), kNumel) + "s.";
    const std::string bytes = zip_archive({{"archive/data.pkl", pickle},
                                           {"archive/version", "3\n"},
                                           {"archive/data/0", std::string(4 * kNumel, '\0')}});
    // The name is 14 characters and zip_archive adds no extra field, so the data follows it
    // directly. find returns the local header's name, as the directory comes later in the file.
    const size_t data_start = bytes.find("archive/data/0") + 14;
    std::ofstream out(path("big.pth"), std::ios::binary);
    out << bytes;
    // Closing flushes, so a write error is already in the stream's state when it is returned.
    out.close();
    return static_cast<bool>(out) && data_start % 64 != 0;
  };
  velkor::testing::expect_read_fails_to_allocate(write, [&] { read_record(path("big.pth")); });
}

// Mutated weight files (byte flips, cuts, insertions, fixed seed): each read
// ends in ValueError or a record, never a crash, and a record never holds
// more tensor data than the file.
TEST_F(WeightsIoTest, FuzzedFilesFailCleanly) {
  torch::manual_seed(0);
  Net net;
  write_state_dict(state_dict(*net), path("good.pth"));
  std::ifstream in(path("good.pth"), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fixed seed makes a failure at case i repeatable; i also goes to mutate_bytes, and each
  // mutation starts from good, not from the previous case.
  std::mt19937 random(2024);
  for (int i = 0; i < 1200; ++i) {
    const std::string bytes = velkor::testing::mutate_bytes(good, i, random);
    std::ofstream(path("case.pth"), std::ios::binary) << bytes;
    try {
      const auto record = read_record(path("case.pth")).toGenericDict();
      // A record with more tensor bytes than the file would mean that a damaged size field was
      // taken at its word.
      EXPECT_LE(velkor::testing::tensor_bytes_in(record), static_cast<int64_t>(bytes.size())) << "case " << i;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "case " << i << ": " << error.what();
    }
  }
}


// The files are read by PyTorch in Python, and PyTorch's own files are read
// here: both directions, through the Debian python3-torch interpreter.
TEST_F(WeightsIoTest, InteroperatesWithPyTorchInPython) {
  // An absolute path, so a python3 from a virtual environment earlier in PATH is not picked up.
  const std::string python = "/usr/bin/python3";
  if (std::system((python + " -c 'import torch' > /dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "PyTorch for Python is not installed (Debian package python3-torch)";
  }
  torch::manual_seed(0);
  Net net;
  write_state_dict(state_dict(*net), path("ours.pth"));
  std::ofstream values(path("ours_values.txt"));
  // 17 significant digits bring a double back exactly, which the script needs because it compares
  // with torch.equal and no tolerance. Float32 values are exact in float64.
  values.precision(17);
  for (const auto& item : state_dict(*net)) {
    const torch::Tensor flat = item.value().to(torch::kDouble).flatten();
    values << item.key();
    for (int64_t i = 0; i < flat.numel(); ++i) values << " " << flat[i].item<double>();
    values << "\n";
  }
  values.close();

  // 3 goes in before 1, so a writer or loader that sorts the keys fails the script's comparison
  // with [3, 1].
  auto by_id = new_int_keyed_record();
  by_id.insert(int64_t{3}, int64_t{0});
  by_id.insert(int64_t{1}, int64_t{1});
  // No float: PyTorch 1.13's weights-only loader has no opcode for one
  // (later versions do); the records of this system hold none.
  auto items = new_record_list();
  items.push_back(int64_t{-7});
  items.push_back(int64_t{1} << 40);
  items.push_back(false);
  items.push_back(c10::IValue());
  items.push_back(std::string("node"));
  auto record = new_record();
  const torch::Tensor base = torch::arange(12, torch::kFloat).reshape({3, 4});
  record.insert("by_id", by_id);
  record.insert("items", items);
  record.insert("view", base.t().slice(0, 1, 3));
  record.insert("long", torch::tensor({int64_t{1} << 40, int64_t{-2}}));
  record.insert("half", torch::full({2}, 0.5, torch::kHalf));
  record.insert("scalar", torch::tensor(3.0));
  write_record(record, path("ours.pkl"));

  const std::string script = path("interop.py");
  // The first half loads the two files written above and stops with an AssertionError on the first
  // difference. The second half saves PyTorch's own files and repacks one with deflate: once to a
  // seekable file, and once through a class without seek or tell, which makes zipfile put sizes
  // and CRC behind each record.
  std::ofstream(script) << R"PY(
import collections, sys, torch
d = sys.argv[1]

# Ours, read with the weights-only loader.
state = torch.load(d + '/ours.pth', weights_only=True)
lines = open(d + '/ours_values.txt').read().splitlines()
assert list(state) == [l.split()[0] for l in lines], list(state)
for line in lines:
    key, *numbers = line.split()
    expected = torch.tensor([float(x) for x in numbers], dtype=torch.float64)
    assert torch.equal(state[key].double().flatten(), expected), key

record = torch.load(d + '/ours.pkl', weights_only=True)
assert list(record) == ['by_id', 'items', 'view', 'long', 'half', 'scalar'], list(record)
assert record['by_id'] == {3: 0, 1: 1} and list(record['by_id']) == [3, 1]
assert record['items'] == [-7, 1 << 40, False, None, 'node'], record['items']
assert torch.equal(record['view'], torch.arange(12.).reshape(3, 4).t()[1:3])
assert torch.equal(record['long'], torch.tensor([1 << 40, -2]))
assert record['half'].dtype == torch.float16 and torch.equal(record['half'], torch.full((2,), 0.5).half())
assert record['scalar'].dim() == 0 and record['scalar'].item() == 3.0

# PyTorch's own files, for the reader here.
torch.manual_seed(0)
module = torch.nn.Sequential(torch.nn.Conv2d(2, 3, 1), torch.nn.BatchNorm2d(3))
module(torch.randn(4, 2, 5, 5))  # moves the running statistics
torch.save(module.state_dict(), d + '/theirs.pth')

# The same records deflated by Python's zipfile, written to a file and to a
# stream that cannot seek (sizes and CRC in a descriptor after each record).
import zipfile
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
for name, seekable in (('deflated', True), ('streamed', False)):
    with zipfile.ZipFile(d + '/theirs.pth') as source, open(d + '/theirs_%s.pth' % name, 'wb') as out:
        with zipfile.ZipFile(out if seekable else Stream(out), 'w', zipfile.ZIP_DEFLATED) as target:
            for info in source.infolist():
                target.writestr(info.filename, source.read(info.filename))
with open(d + '/theirs_values.txt', 'w') as out:
    for key, value in module.state_dict().items():
        out.write(' '.join([key] + [repr(float(x)) for x in value.double().flatten()]) + '\n')
torch.save({'trained_models': collections.OrderedDict(root={'forests': [], 'router_state': None,
            'node_classes': [1, 2], 'd_model': 64}), 'ids': {5: 0}}, d + '/theirs.pkl')
)PY";
  ASSERT_EQ(std::system((python + " " + script + " " + dir_.string()).c_str()), 0);

  // The same tensors in three zip forms, so one values file serves them: as torch.save wrote them,
  // deflated with sizes in the header, and deflated with data descriptors.
  for (const char* name : {"theirs.pth", "theirs_deflated.pth", "theirs_streamed.pth"}) {
    SCOPED_TRACE(name);
    const StateDict theirs = read_state_dict(path(name));
    velkor::testing::expect_state_matches_values_file(theirs, path("theirs_values.txt"));
    EXPECT_EQ(theirs["1.num_batches_tracked"].scalar_type(), torch::kLong);
  }

  // A nested record as Python saves it: an OrderedDict holding a plain dict with an empty list,
  // None and integers, beside a dict with an integer key. Both Python dict types arrive as generic
  // dicts.
  const auto models = read_record(path("theirs.pkl")).toGenericDict();
  const auto root = models.at("trained_models").toGenericDict().at("root").toGenericDict();
  EXPECT_EQ(root.at("forests").toListRef().size(), 0u);
  EXPECT_TRUE(root.at("router_state").isNone());
  EXPECT_EQ(root.at("node_classes").toListRef()[1].toInt(), 2);
  EXPECT_EQ(root.at("d_model").toInt(), 64);
  EXPECT_EQ(models.at("ids").toGenericDict().at(int64_t{5}).toInt(), 0);
}

}  // namespace
