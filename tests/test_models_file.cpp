// The models file: the records as plain values and back (key order, the keys
// inference reads, the faults the readers name), the class tree (a tree, each
// node once), the stored weight count, and the file as read by predict.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/models/marrowick.h"
#include "velkor/models_file.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/pickle_io.h"
#include "velkor/utils/weights_io.h"

namespace velkor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Records

// A forest of the classes {2, 5, 9} (outputs 1, 2, 3 in that order), or of
// the given ones.
ForestRecord sample_forest(int64_t offset, std::vector<int64_t> classes = {2, 5, 9}) {
  ForestRecord record;
  // The offset keeps the two forests of a node apart: offset 0 stores 0 to 5 and offset 10 stores
  // 10 to 15. A reader or writer that swapped the forests, or returned one of them twice, would
  // fail the comparison of their weights.
  record.state_dict.insert("spectral_3d.weight", torch::arange(6, torch::kFloat).reshape({2, 3}) + offset);
  // A zero-dimensional int64 tensor sits beside the float weights, so a round trip has to keep a
  // second element type and an empty shape too.
  record.state_dict.insert("palvane.bn.num_batches_tracked", torch::tensor(int64_t{7}));
  // The vector was taken by value, so sorting it leaves the caller's order alone. Local ids then
  // follow ascending class ids: {9, 2, 5} becomes 2 to 1, 5 to 2 and 9 to 3. Local ids start at 1,
  // as output 0 belongs to the background.
  std::sort(classes.begin(), classes.end());
  for (size_t i = 0; i < classes.size(); ++i) {
    record.global_to_local[classes[i]] = static_cast<int64_t>(i) + 1;
    record.local_to_global[static_cast<int64_t>(i) + 1] = classes[i];
  }
  // One output per class plus the background, so three classes give a network of 204 bands and 4
  // outputs. The load checks compare this count with the classes of the tree node.
  record.network = MarrowickOptions(204, static_cast<int64_t>(classes.size()) + 1);
  return record;
}

// A node of the classes {9, 2, 5}, or of the given ones, with two forests.
NodeResult sample_node(bool with_router, const std::vector<int64_t>& classes = {9, 2, 5}) {
  // The forests sort their own copies of the classes, while node_classes keeps the order given
  // here. With the default {9, 2, 5} the two orders differ, so a round trip that sorted
  // node_classes would be noticed.
  NodeResult result;
  result.forests = {sample_forest(0, classes), sample_forest(10, classes)};
  // Without a router the optional stays empty, and the record then holds None under "router_state"
  // instead of dropping the key. The head's weight is 32 by 8, its second size being the d_model
  // set below.
  if (with_router) {
    StateDict router;
    router.insert("head.0.weight", torch::ones({32, 8}));
    router.insert("head.0.bias", torch::zeros({32}));
    result.router_state = router;
  }
  result.node_classes = classes;
  result.network = MarrowickOptions(204, static_cast<int64_t>(classes.size()) + 1);
  // The width is set for nodes without a routing head as well, because expect_same_node compares
  // it for both kinds.
  result.d_model = 8;
  return result;
}

// A c10 dict iterates in insertion order, so comparing this vector checks the order of the keys as
// well as which keys there are. toStringRef throws on a key that is not a string, which fails the
// calling test.
std::vector<std::string> string_keys(const c10::IValue& value) {
  std::vector<std::string> keys;
  for (const auto& entry : value.toGenericDict()) keys.push_back(entry.key().toStringRef());
  return keys;
}

// The counterpart of string_keys for the class maps. toInt throws on any other kind of key, so a
// map whose ids were stored as strings would not pass.
std::vector<int64_t> int_keys(const c10::IValue& value) {
  std::vector<int64_t> keys;
  for (const auto& entry : value.toGenericDict()) keys.push_back(entry.key().toInt());
  return keys;
}

// Compares keys in order, then device, element type and values. An ASSERT leaves only the function
// it stands in, so a key mismatch ends this helper before the lookups below, while the caller
// carries on with its next comparison.
void expect_same_state(const StateDict& a, const StateDict& b) {
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& item : a) {
    const torch::Tensor& other = b[item.key()];
    EXPECT_TRUE(other.device().is_cpu());
    EXPECT_EQ(other.scalar_type(), item.value().scalar_type());
    EXPECT_TRUE(torch::equal(other, item.value())) << item.key();
  }
}

// The five stored sizes, in their stored order.
std::vector<int64_t> network_sizes(const MarrowickOptions& network) {
  // The output count comes first here, whereas the MarrowickOptions constructor takes the bands
  // first: MarrowickOptions(9, 3) gives a list that starts 3, 9.
  return {network.num_classes(), network.num_bands(), network.num_filters(), network.num_blocks(),
          network.base_filters()};
}

// Compares two nodes field by field, going through expect_same_state for the tensors and
// network_sizes for the options, so that a failure shows which part differs.
void expect_same_node(const NodeResult& a, const NodeResult& b) {
  // This has to stop the helper on a mismatch, since the loop indexes b.forests with a's count and
  // would run past the end of a shorter vector.
  ASSERT_EQ(a.forests.size(), b.forests.size());
  for (size_t i = 0; i < a.forests.size(); ++i) {
    const ForestRecord& x = a.forests[i];
    const ForestRecord& y = b.forests[i];
    expect_same_state(x.state_dict, y.state_dict);
    EXPECT_EQ(x.global_to_local, y.global_to_local);
    EXPECT_EQ(x.local_to_global, y.local_to_global);
    EXPECT_EQ(network_sizes(x.network), network_sizes(y.network));
  }
  // Both sides must agree on having a head before either optional is dereferenced; checking only
  // a's would leave b's access undefined.
  ASSERT_EQ(a.router_state.has_value(), b.router_state.has_value());
  if (a.router_state) expect_same_state(*a.router_state, *b.router_state);
  EXPECT_EQ(a.node_classes, b.node_classes);
  EXPECT_EQ(network_sizes(a.network), network_sizes(b.network));
  EXPECT_EQ(a.d_model, b.d_model);
}

// Pins the layout of the stored record. Nodes and forests share the five size keys, but a node has
// "d_model" after them and a forest puts its weights and its two class maps before them.
TEST(ModelsFileRecords, KeyOrder) {
  const c10::IValue node = node_result_to_ivalue(sample_node(true));
  EXPECT_EQ(string_keys(node),
            (std::vector<std::string>{"forests", "router_state", "node_classes", "num_classes",
                                      "num_bands", "num_filters", "num_blocks", "base_filters",
                                      "d_model"}));
  const c10::IValue forest = node.toGenericDict().at("forests").toListRef()[0];
  EXPECT_EQ(string_keys(forest),
            (std::vector<std::string>{"state_dict", "global_to_local", "local_to_global",
                                      "num_classes", "num_bands", "num_filters", "num_blocks",
                                      "base_filters"}));
  // The maps are written in ascending key order. For the classes {2, 5, 9} that is 2, 5, 9 one way
  // and 1, 2, 3 the other, although the node was built from {9, 2, 5}.
  EXPECT_EQ(int_keys(forest.toGenericDict().at("global_to_local")), (std::vector<int64_t>{2, 5, 9}));
  EXPECT_EQ(int_keys(forest.toGenericDict().at("local_to_global")), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(string_keys(forest.toGenericDict().at("state_dict")),
            (std::vector<std::string>{"spectral_3d.weight", "palvane.bn.num_batches_tracked"}));
  // A node without a routing head still has the key, with None as its value. The readers tell the
  // two apart: None means that there is no head, while an absent key is reported as missing.
  EXPECT_TRUE(node_result_to_ivalue(sample_node(false)).toGenericDict().at("router_state").isNone());
}

// Takes four nodes, with and without a routing head, through an actual file, so the pickle writer
// and reader are exercised along with the conversions. The names are plain keys here: no class
// tree is stored, and so no check ties them to one.
TEST(ModelsFileRecords, RoundTripThroughWeightFile) {
  TrainedModels models;
  models.insert("root", sample_node(true));
  models.insert("root_L", sample_node(false));
  models.insert("root_R", sample_node(true));
  models.insert("root_R_R", sample_node(false));

  const std::string path = testing::make_temp_dir("kestrune_records") + "/models.pkl";
  c10::impl::GenericDict file = new_record();
  file.insert("trained_models", trained_models_to_ivalue(models));
  write_record(file, path);
  const c10::IValue back = read_record(path).toGenericDict().at("trained_models");

  // Checked on the raw record before converting it, so a change of order in the file is told apart
  // from one made by trained_models_from_ivalue.
  EXPECT_EQ(string_keys(back), (std::vector<std::string>{"root", "root_L", "root_R", "root_R_R"}));
  EXPECT_EQ(string_keys(back.toGenericDict().at("root")),
            string_keys(node_result_to_ivalue(models["root"])));
  const TrainedModels restored = trained_models_from_ivalue(back);
  // The keys are asserted first because the loop below looks up each written node in the restored
  // models.
  ASSERT_EQ(restored.keys(), models.keys());
  for (const auto& item : models) expect_same_node(item.value(), restored[item.key()]);
}

// Each size keeps its name through the stored record: a network whose filter
// count, block count and base width all differ comes back with the same layer
// shapes, and its weights load into it strictly.
TEST(ModelsFileRecords, NetworkSizesRebuildTheSameNetwork) {
  ForestRecord record;
  // The sizes in stored order are 3, 9, 2, 1 and 6, no two of them equal, so exchanging any two
  // names in the writer or the reader changes the result. With equal sizes such a mix-up would go
  // unseen.
  record.network = MarrowickOptions(9, 3).num_filters(2).num_blocks(1).base_filters(6);
  // The weights come from a network actually built with these options. That is what makes the
  // strict load at the end meaningful: made-up tensors could not match its keys and shapes.
  record.state_dict = cpu_copy(*Marrowick(record.network));
  // Two classes and the background account for the 3 outputs. The two maps are inverses of each
  // other: class 4 is output 1 and class 7 is output 2.
  record.global_to_local = {{4, 1}, {7, 2}};
  record.local_to_global = {{1, 4}, {2, 7}};

  const c10::IValue stored = forest_record_to_ivalue(record);
  const c10::impl::GenericDict dict = stored.toGenericDict();
  // Reads each size by its name from the record itself. A round trip alone would not notice a
  // writer and a reader that mix up two names in the same way.
  EXPECT_EQ((std::vector<int64_t>{dict.at("num_classes").toInt(), dict.at("num_bands").toInt(),
                                  dict.at("num_filters").toInt(), dict.at("num_blocks").toInt(),
                                  dict.at("base_filters").toInt()}),
            (std::vector<int64_t>{3, 9, 2, 1, 6}));

  const ForestRecord back = forest_record_from_ivalue(stored);
  Marrowick rebuilt(back.network);
  const StateDict state = state_dict(*rebuilt);
  // num_filters filters in the one 3-D block; num_filters x num_bands channels
  // into the encoder's base_filters; the head from base_filters to the classes.
  EXPECT_EQ(state["spectral_3d.stack.0.block.0.weight"].sizes(), (std::vector<int64_t>{2, 1, 7, 3, 3}));
  // With num_blocks at 1 only stack entry 0 exists, so a second block would mean that the block
  // count was taken from another size.
  EXPECT_FALSE(state.contains("spectral_3d.stack.1.block.0.weight"));
  // The encoder's input is 2 filters times 9 bands, which is 18 channels, and its output is the
  // base width of 6.
  EXPECT_EQ(state["encoder.enc1.block.0.weight"].sizes(), (std::vector<int64_t>{6, 18, 3, 3}));
  EXPECT_EQ(state["decoder.final.weight"].sizes(), (std::vector<int64_t>{3, 6, 1, 1}));
  EXPECT_NO_THROW(load_state_dict(*rebuilt, back.state_dict));

  NodeResult node;
  // A node stores the five sizes again beside its forests, under code of its own, so the same
  // distinct values are sent through the node's conversion too.
  node.forests = {record};
  node.node_classes = {7, 4};
  node.network = record.network;
  node.d_model = 4;
  EXPECT_EQ(network_sizes(node_result_from_ivalue(node_result_to_ivalue(node)).network),
            network_sizes(record.network));
}

TEST(ModelsFileRecords, ReadersNameTheFault) {
  // A c10 dict is a handle to shared contents, so the erase and the insert below change the very
  // record that is passed to the reader.
  c10::impl::GenericDict forest = forest_record_to_ivalue(sample_forest(0)).toGenericDict();
  // Asserting that one entry went away keeps the test honest: if the key were spelled otherwise,
  // the reader would be given a complete record.
  ASSERT_EQ(forest.erase("num_bands"), 1u);
  try {
    forest_record_from_ivalue(forest);
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("num_bands"), std::string::npos);
  }
  // The key is back but its value is a string. Kind is judged apart from presence: the first fault
  // gives a KeyError and this one a TypeError, even though "204" spells a number.
  forest.insert("num_bands", std::string("204"));
  EXPECT_THROW(forest_record_from_ivalue(forest), TypeError);
  EXPECT_THROW(node_result_from_ivalue(c10::IValue(int64_t{3})), TypeError);
  // A default IValue is None, which stands for a record that is there but holds nothing. It is
  // refused like the plain integer above.
  EXPECT_THROW(trained_models_from_ivalue(c10::IValue()), TypeError);
}

// ---------------------------------------------------------------------------
// Class tree

using testing::tree_node;

TEST(ModelsFileTree, RoundTripsThroughPlainValues) {
  // The two branches differ in depth and one node lists its classes as {4, 2, 5}, so swapped
  // children or a wrong depth would show in the comparison.
  auto root = tree_node({1, 2, 3, 4, 5}, 0, tree_node({1, 3}, 1),
                        tree_node({4, 2, 5}, 1, tree_node({4}, 2), tree_node({2, 5}, 2)));
  const c10::IValue value = tree_to_ivalue(*root);
  ASSERT_TRUE(value.isGenericDict());
  const auto dict = value.toGenericDict();
  std::vector<std::string> keys;
  for (const auto& entry : dict) keys.push_back(entry.key().toStringRef());
  EXPECT_EQ(keys, (std::vector<std::string>{"classes", "depth", "left", "right"}));
  EXPECT_TRUE(dict.at("classes").isList());
  EXPECT_TRUE(dict.at("depth").isInt());
  // A leaf keeps both child keys and stores None in them, so every node record has the same four
  // keys.
  EXPECT_TRUE(dict.at("left").toGenericDict().at("left").isNone());
  EXPECT_EQ(tree_from_ivalue(value), *root);
  // Through the models file writer and its restricted reader.
  const std::string path = std::string(VELKOR_BUILD_DIR) + "/test_models_file_tree.pkl";
  // The tree is the whole content of this file, with no models record around it, which tests the
  // conversion through a pickle on its own.
  write_record(value, path);
  EXPECT_EQ(tree_from_ivalue(read_record(path)), *root);
  std::filesystem::remove(path);
  // A reader may hand classes back as a typed int list.
  auto leaf_dict = tree_to_ivalue(*tree_node({7, 8}, 3)).toGenericDict();
  // tree_to_ivalue has already filled in "classes", so insert_or_assign is needed to replace it; a
  // plain insert leaves an existing key as it is.
  leaf_dict.insert_or_assign("classes", c10::List<int64_t>({7, 8}));
  EXPECT_EQ(tree_from_ivalue(leaf_dict), *tree_node({7, 8}, 3));
}

TEST(ModelsFileTree, RefusesMalformedRecords) {
  // Builds a new record on each call. Dicts are shared by handle, so a single record used by all
  // the cases would carry the damage of one into the next.
  const auto good = [] {
    return tree_to_ivalue(*tree_node({1, 2, 3}, 0, tree_node({1}, 1), tree_node({2, 3}, 1))).toGenericDict();
  };
  struct Case {
    const char* name;
    // The record is made when the loop calls this, not when the table is built. Expectations
    // inside a case therefore report under that case's SCOPED_TRACE name.
    std::function<c10::IValue()> make;
  };
  const std::vector<Case> cases = {
      {"not a dict", [] { return c10::IValue(int64_t{3}); }},
      {"missing key", [&] { auto d = good(); EXPECT_EQ(d.erase("depth"), 1u); return c10::IValue(d); }},
      {"extra key", [&] { auto d = good(); d.insert("id", std::string("root")); return c10::IValue(d); }},
      {"one child", [&] { auto d = good(); d.insert_or_assign("right", c10::IValue()); return c10::IValue(d); }},
      {"depth not an int", [&] { auto d = good(); d.insert_or_assign("depth", 1.5); return c10::IValue(d); }},
      {"classes not ints", [&] {
         auto d = good();
         // A list of AnyType accepts any element, which is what lets a string stand where integers
         // belong. A typed integer list could not hold it.
         c10::impl::GenericList list(c10::AnyType::get());
         list.push_back(std::string("a"));
         d.insert_or_assign("classes", list);
         return c10::IValue(d);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any standard exception passes, since the cases break the record in different ways and this
    // test asks only for a refusal, not for a kind of error.
    EXPECT_THROW(tree_from_ivalue(c.make()), std::exception);
  }
}

// A reader that keeps shared objects shared hands back a subtree linked from
// two places as one object: walking it per path costs 2^depth. Such a "tree",
// and one that loops back on itself, is refused at the second visit.
TEST(ModelsFileTree, RefusesANodeReachedTwice) {
  // Each call makes a new dict, so two calls give equal but distinct objects. Sharing arises only
  // where the same IValue is used twice.
  auto leaf = [] { return tree_to_ivalue(*tree_node({1}, 0)).toGenericDict(); };
  // Starts from a leaf record and replaces its two None children. The children are stored as
  // handles, not copies, so passing one value for both sides links a single object twice.
  auto node_over = [](const c10::IValue& left, const c10::IValue& right) {
    auto d = tree_to_ivalue(*tree_node({1}, 0)).toGenericDict();
    d.insert_or_assign("left", left);
    d.insert_or_assign("right", right);
    return d;
  };
  // 60 levels of one node linked twice: 2^60 paths, 61 objects.
  c10::IValue shared = leaf();
  for (int level = 0; level < 60; ++level) shared = node_over(shared, shared);
  // The same subtree under two different parents.
  const c10::IValue subtree = leaf();
  // The shared subtree is the left child of one parent and the right child of the other. Neither
  // parent has two identical children, so comparing siblings would not find it; the visited nodes
  // have to be remembered across the whole walk.
  const c10::IValue cousins = node_over(node_over(subtree, leaf()), node_over(leaf(), subtree));

  for (const c10::IValue& value : {shared, cousins}) {
    try {
      // Should the refusal break, building 2^60 nodes fails instead of the machine.
      testing::AddressSpaceCap cap(int64_t{1} << 30);
      tree_from_ivalue(value);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("a node is reached twice"));
    }
  }

  // A child whose child is the root.
  auto root = node_over(leaf(), leaf());
  // This handle refers to the dict already stored under root's "left", so linking root into it
  // closes a loop: root to child to root.
  auto child = root.at("left").toGenericDict();
  child.insert_or_assign("left", root);
  // Both children are set because a node with only one is refused as malformed in its own right.
  // The loop then remains the reason for the refusal.
  child.insert_or_assign("right", root);
  EXPECT_THROW(tree_from_ivalue(root), ValueError);
  // Dicts are reference counted, and two that hold each other keep their counts above zero, so
  // they would outlive the test unless the links were removed.
  child.insert_or_assign("left", c10::IValue());  // break the cycle, so the test frees it
  child.insert_or_assign("right", c10::IValue());
}

// ---------------------------------------------------------------------------
// Stored weight count

TEST(ModelsFileWeights, CountsWhatTheStoragesHold) {
  // slice and expand return views of this one 12-element storage, so the cases below can share or
  // overlap elements without copying any.
  const torch::Tensor block = torch::arange(12, torch::kFloat);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, torch::Tensor>> tensors;
    int64_t count;  // -1: refused
  };
  // The first case counts 6 floats and 4 integers as 10, and the disjoint views count 5 and 7 as
  // 12. The overlapping views would claim 16 elements of a storage that holds 12, and the expanded
  // one 1000 elements out of a single stored one, so adding up the shapes would overstate what is
  // there.
  const std::vector<Case> cases = {
      {"separate tensors", {{"a", torch::zeros({2, 3})}, {"b", torch::zeros({4}, torch::kLong)}}, 10},
      {"disjoint views of one block", {{"a", block.slice(0, 0, 5)}, {"b", block.slice(0, 5, 12)}}, 12},
      {"empty", {}, 0},
      {"one tensor under two keys", {{"a", block}, {"b", block}}, -1},
      {"views that overlap", {{"a", block.slice(0, 0, 8)}, {"b", block.slice(0, 4, 12)}}, -1},
      {"an expanded element", {{"a", block.slice(0, 0, 1).expand({1000})}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDict state;
    for (const auto& [key, tensor] : c.tensors) state.insert(key, tensor);
    // Zero is a valid count, given by the empty state dict, so only negative values mark a
    // refusal.
    if (c.count >= 0) {
      EXPECT_EQ(stored_weight_count(state, "weights"), c.count);
    } else {
      EXPECT_THROW(stored_weight_count(state, "weights"), ValueError);
    }
  }
}

// ---------------------------------------------------------------------------
// The file as predict reads it

// Root {9, 2, 5} with a routing head; its left child {2, 5} trained; its
// right child {9} a single class, so without an entry.
ModelsFile sample_models_file() {
  ModelsFile models;
  models.trained_models.insert("root", sample_node(true));
  // The left child gets forests of its own two classes, hence 3 outputs each. With the default
  // classes they would have 4, and the file would be refused as disagreeing with the tree.
  models.trained_models.insert("root_L", sample_node(false, {2, 5}));
  models.tree = *tree_node({9, 2, 5}, 0, tree_node({2, 5}, 1), tree_node({9}, 1));
  StateDict encoder;
  encoder.insert("ssm.out_proj.0.weight", torch::ones({8, 12}));
  // The encoder's weights stay a plain value in ModelsFile instead of a StateDict.
  // WrittenFileReadsBack therefore converts them before it compares them.
  models.ssm_state = state_dict_to_ivalue(encoder);
  models.d_model = 8;
  models.d_state = 4;
  return models;
}

// Returns a handle to the node's dict inside the record, not a copy. The cases below depend on
// this: erasing or assigning through the result changes the record that is then written.
c10::impl::GenericDict node_of(const c10::impl::GenericDict& record, const std::string& id) {
  return record.at("trained_models").toGenericDict().at(id).toGenericDict();
}

// As with node_of, the result shares its contents with the record. The index is not checked; the
// sample nodes have two forests, so 0 and 1 are the valid ones.
c10::impl::GenericDict forest_of(const c10::impl::GenericDict& record, const std::string& id, size_t index) {
  return node_of(record, id).at("forests").toListRef()[index].toGenericDict();
}

class ModelsFileReading : public testing::TempDirTest {
 protected:
  // Writes the sample file as `change` leaves its record: with `error`
  // empty it must read; otherwise it must be refused in one line naming the
  // file and holding `error`.
  void expect_changed_file_reads_or_is_refused(const std::function<void(c10::impl::GenericDict&)>& change,
                                               const std::string& error) {
    // Every call starts from a new sample record, so the cases do not affect one another. The
    // record is altered after models_file_record has built it, which allows contents that a
    // ModelsFile itself could not express.
    c10::impl::GenericDict record = models_file_record(sample_models_file()).toGenericDict();
    change(record);
    write_pickle_file(record, path("models.pkl"));
    if (error.empty()) {
      // The 204 bands are those of the sample's forests. Checking the value shows that the file
      // was read through to its networks and not merely opened.
      EXPECT_EQ(read_models_file(path("models.pkl")).num_bands, 204);
      return;
    }
    try {
      read_models_file(path("models.pkl"));
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The path must come first in the message, while the specific fault may stand anywhere after
      // it.
      EXPECT_THAT(e.what(), ::testing::StartsWith("models file " + path("models.pkl") + ": "));
      EXPECT_THAT(e.what(), HasSubstr(error));
      // Escape, carriage return and line feed are looked for because keys from the file are quoted
      // in messages. A raw one could split the line or control the terminal that shows it.
      EXPECT_EQ(std::string(e.what()).find_first_of("\x1b\r\n"), std::string::npos);
    }
  }
};

TEST_F(ModelsFileReading, WrittenFileReadsBack) {
  const ModelsFile written = sample_models_file();
  write_models_file(written, path("models.pkl"));
  const ModelsFile read = read_models_file(path("models.pkl"));
  EXPECT_EQ(read.tree, written.tree);
  // The key lists are asserted equal first, since the loop looks up every written node in the
  // models that were read.
  ASSERT_EQ(read.trained_models.keys(), written.trained_models.keys());
  for (const auto& item : written.trained_models) expect_same_node(item.value(), read.trained_models[item.key()]);
  ASSERT_TRUE(read.ssm_state.has_value());
  EXPECT_TRUE(torch::equal(state_dict_from_ivalue(*read.ssm_state)["ssm.out_proj.0.weight"], torch::ones({8, 12})));
  EXPECT_EQ(read.d_model, 8);
  EXPECT_EQ(read.d_state, 4);
  // The root has children and a complete routing head, and "root_L" is a leaf that needs none, so
  // no key is reported as missing.
  EXPECT_FALSE(read.missing_routing_key.has_value());
  EXPECT_EQ(string_keys(models_file_record(written)),
            (std::vector<std::string>{"trained_models", "tree", "ssm_state", "d_model", "d_state"}));
}

// Of a node result inference reads the forests, and only for "soft" and
// "hybrid" at a node with children its routing head; of a forest record the
// weights, the five sizes and (first record only) local_to_global. Files
// without the other keys score; the keys it reads are named when missing.
TEST_F(ModelsFileReading, ReadsWhatInferenceReads) {
  using Change = std::function<void(c10::impl::GenericDict&)>;
  struct Case {
    const char* name;
    Change change;
    std::string error;                        // empty: the file reads
    std::optional<std::string> routing_key;  // the key "soft" and "hybrid" would miss
  };
  // Takes the dict by value, which copies only the handle, so the keys leave the record itself.
  // Expecting a count of 1 catches a misspelt key, which would otherwise leave the file as written
  // and let the case pass for nothing.
  const auto erase = [](c10::impl::GenericDict dict, std::vector<std::string> keys) {
    for (const std::string& key : keys) EXPECT_EQ(dict.erase(key), 1u) << key;
  };
  // Three outcomes are told apart: the file reads, it reads but records the key that routing
  // lacks, or it is refused. Dropping "router_state" at the root gives the second, because other
  // uses of the file can do without it; dropping "forests" gives the third.
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, "", std::nullopt},
      {"without node_classes or the node's sizes",
       [&](auto& r) {
         for (const char* id : {"root", "root_L"})
           erase(node_of(r, id), {"node_classes", "num_classes", "num_bands", "num_filters", "num_blocks",
                                  "base_filters"});
       },
       "", std::nullopt},
      {"without global_to_local",
       [&](auto& r) {
         for (const char* id : {"root", "root_L"})
           for (size_t i : {0, 1}) erase(forest_of(r, id, i), {"global_to_local"});
       },
       "", std::nullopt},
      {"second forest without local_to_global", [&](auto& r) { erase(forest_of(r, "root", 1), {"local_to_global"}); },
       "", std::nullopt},
      {"leaf without routing head keys", [&](auto& r) { erase(node_of(r, "root_L"), {"router_state", "d_model"}); },
       "", std::nullopt},
      {"no head and no d_model",
       [&](auto& r) {
         // None in "router_state" says that the node has no head, so "d_model" is not needed
         // either and nothing is recorded as missing. Erasing the key instead, as a later case
         // does, is reported.
         node_of(r, "root").insert_or_assign("router_state", c10::IValue());
         erase(node_of(r, "root"), {"d_model"});
       },
       "", std::nullopt},
      {"an entry no node has", [](auto& r) { r.at("trained_models").toGenericDict().insert("root_R_L", int64_t{5}); },
       "", std::nullopt},
      {"root without router_state", [&](auto& r) { erase(node_of(r, "root"), {"router_state"}); }, "",
       "node 'root' has no key 'router_state'"},
      {"root's head without d_model", [&](auto& r) { erase(node_of(r, "root"), {"d_model"}); }, "",
       "node 'root' has no key 'd_model'"},
      {"no forests", [&](auto& r) { erase(node_of(r, "root_L"), {"forests"}); },
       "node 'root_L': node result has no key 'forests'", std::nullopt},
      {"forest without weights", [&](auto& r) { erase(forest_of(r, "root", 1), {"state_dict"}); },
       "forest record has no key 'state_dict'", std::nullopt},
      {"forest without base_filters", [&](auto& r) { erase(forest_of(r, "root", 0), {"base_filters"}); },
       "forest record has no key 'base_filters'", std::nullopt},
      {"first forest without local_to_global", [&](auto& r) { erase(forest_of(r, "root", 0), {"local_to_global"}); },
       "forest record has no key 'local_to_global'", std::nullopt},
      {"node_classes of the wrong kind",
       [&](auto& r) { node_of(r, "root").insert_or_assign("node_classes", std::string("1, 2")); },
       "'node_classes' must be a list", std::nullopt},
      {"weights that are not tensors",
       [&](auto& r) { forest_of(r, "root", 0).at("state_dict").toGenericDict().insert_or_assign("x", int64_t{3}); },
       "'state_dict'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c10::impl::GenericDict record = models_file_record(sample_models_file()).toGenericDict();
    c.change(record);
    write_pickle_file(record, path("models.pkl"));
    if (!c.error.empty()) {
      try {
        read_models_file(path("models.pkl"));
        // Without this a file that is wrongly accepted would pass the case, since nothing would
        // reach the handler.
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("models file " + path("models.pkl") + ": "));
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    const ModelsFile models = read_models_file(path("models.pkl"));
    // The same two keys are expected for every file that reads. In the case with the added
    // "root_R_L" this shows that an entry without a tree node is left out, even though its value
    // is the integer 5.
    EXPECT_EQ(models.trained_models.keys(), (std::vector<std::string>{"root", "root_L"}));
    EXPECT_EQ(models.trained_models["root"].forests.size(), 2u);
    // Only the first forest's map is checked, because one of the cases removes the second
    // forest's. Its classes 2, 5 and 9 belong to outputs 1, 2 and 3.
    EXPECT_EQ(models.trained_models["root"].forests[0].local_to_global, (ClassIdMap{{1, 2}, {2, 5}, {3, 9}}));
    // A missing routing key does not stop the read. It is kept in the result as text, so a caller
    // that wants routing can report it while the others go on.
    EXPECT_EQ(models.missing_routing_key, c.routing_key);
  }

  // The encoder's widths fall back to 64 and 16; "ssm_state" is optional.
  c10::impl::GenericDict bare = models_file_record(sample_models_file()).toGenericDict();
  // The sample has d_model 8 and d_state 4, neither of them a fallback value, so the numbers
  // expected below cannot come from the written file.
  for (const char* key : {"ssm_state", "d_model", "d_state"}) (void)bare.erase(key);
  write_pickle_file(bare, path("bare.pkl"));
  const ModelsFile models = read_models_file(path("bare.pkl"));
  EXPECT_EQ(std::make_tuple(models.d_model, models.d_state, models.ssm_state.has_value()),
            std::make_tuple(int64_t{64}, int64_t{16}, false));
}

// What a pass would meet mid-way (a class id it cannot index, a node it
// cannot score, networks that read another scene, garbage weights) is
// refused when the file is read, naming the node and the key.
TEST_F(ModelsFileReading, RefusesAtLoadWhatAPassWouldMeet) {
  using Change = std::function<void(c10::impl::GenericDict&)>;
  // Clones before writing, so the tensor that the record held is left unchanged and the new one is
  // put in its place. The index counts through the flattened tensor: index 4 of a 2 by 3 weight is
  // row 1, column 1.
  const auto set_tensor = [](c10::impl::GenericDict state, const std::string& key, int64_t index, double value) {
    torch::Tensor weights = state.at(key).toTensor().clone();
    weights.view(-1)[index] = value;
    state.insert_or_assign(key, weights);
  };
  // The weights as float64, one of them set to `value`.
  const auto set_double = [](c10::impl::GenericDict state, const std::string& key, double value) {
    // The sample's weights are 32-bit, so this conversion already yields a new tensor and no clone
    // is needed. It must come before the assignment, as 1e300 has no finite 32-bit form.
    torch::Tensor weights = state.at(key).toTensor().to(torch::kDouble);
    weights.view(-1)[0] = value;
    state.insert_or_assign(key, weights);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Change change;
    std::string error;  // empty: the file reads
  };
  // Each error text names the node and, where it applies, the forest and the key, so a case also
  // fails when the file is refused for another reason than the one it sets up.
  const std::vector<Case> cases = {
      {"as written", [](auto&) {}, ""},
      {"negative class id",
       [](auto& r) {
         // The negative id is put in a child, which shows that the check goes below the root and
         // names the node by its path.
         r.at("tree").toGenericDict().at("left").toGenericDict().insert_or_assign("classes",
                                                                                  c10::List<int64_t>({-5, 2}));
       },
       "class-tree node 'root_L' holds class id -5, which is negative"},
      {"a node of several classes without an entry",
       [](auto& r) { (void)r.at("trained_models").toGenericDict().erase("root_L"); },
       "class-tree node 'root_L' holds 2 classes but 'trained_models' has no entry for it"},
      {"a root without an entry", [](auto& r) { (void)r.at("trained_models").toGenericDict().erase("root"); },
       "class-tree node 'root' holds 3 classes but 'trained_models' has no entry for it"},
      {"no trained node",
       [](auto& r) {
         // A single class needs no entry, so this one-leaf tree passes the check for nodes that
         // lack one. What remains to refuse is a file in which nothing is trained.
         r.insert_or_assign("tree", tree_to_ivalue(*tree_node({3}, 0)));
         r.insert_or_assign("trained_models", new_record());
       },
       "'trained_models' holds no trained node of the tree"},
      {"a node without forests",
       [](auto& r) { node_of(r, "root_L").insert_or_assign("forests", new_record_list()); },
       "node 'root_L': node result has no forests"},
      {"forests of a node reading other band counts",
       [](auto& r) { forest_of(r, "root", 1).insert_or_assign("num_bands", int64_t{200}); },
       "node 'root': forest 1 takes 200 bands to 4 outputs but forest 0 takes 204 to 4"},
      {"forests of a node with other output counts",
       [](auto& r) { forest_of(r, "root", 1).insert_or_assign("num_classes", int64_t{5}); },
       "node 'root': forest 1 takes 204 bands to 5 outputs but forest 0 takes 204 to 4"},
      {"a node's own band count",
       [](auto& r) { node_of(r, "root").insert_or_assign("num_bands", int64_t{156}); },
       "node 'root': node result 'num_bands' is 156 but its forests take 204 bands"},
      {"nodes reading other band counts",
       [](auto& r) {
         (void)node_of(r, "root_L").erase("num_bands");
         // Both forests change together, so they still agree with each other, and the node's own
         // "num_bands" was erased just above, so it cannot contradict them. Only the comparison
         // between nodes, 156 against 204, is left to fail.
         for (size_t i : {0, 1}) forest_of(r, "root_L", i).insert_or_assign("num_bands", int64_t{156});
       },
       "the forests of node 'root_L' take 156 bands but those of node 'root' take 204"},
      {"a local id past the outputs",
       [](auto& r) {
         // A network of 4 outputs has local ids 0 to 3, so entry 4 is the first that does not fit.
         // Entry 1 is valid, which shows that the message picks out the entry at fault.
         c10::impl::GenericDict map = new_int_keyed_record();
         map.insert(int64_t{1}, int64_t{2});
         map.insert(int64_t{4}, int64_t{5});
         forest_of(r, "root", 0).insert_or_assign("local_to_global", map);
       },
       "node 'root': forest record 'local_to_global' entry 4: 5 does not fit a network of 4 outputs"},
      {"a negative global id",
       [](auto& r) {
         // Here the local id 1 is fine and the global id is not, so the same check is reached from
         // the other side of the map.
         c10::impl::GenericDict map = new_int_keyed_record();
         map.insert(int64_t{1}, int64_t{-1});
         forest_of(r, "root_L", 1).insert_or_assign("local_to_global", map);
       },
       "node 'root_L': forest record 'local_to_global' entry 1: -1 does not fit"},
      {"a routing head wider than any encoder",
       [](auto& r) { node_of(r, "root").insert_or_assign("d_model", int64_t{4097}); },
       "node 'root': 'd_model' must be between 1 and 4096, got 4097"},
      {"nan in a forest",
       [&](auto& r) { set_tensor(forest_of(r, "root_L", 1).at("state_dict").toGenericDict(), "spectral_3d.weight", 4, nan); },
       "node 'root_L' forest 1 'state_dict': weight 'spectral_3d.weight' holds a non-finite value (nan)"},
      {"inf in a routing head",
       [&](auto& r) { set_tensor(node_of(r, "root").at("router_state").toGenericDict(), "head.0.bias", 3, inf); },
       "node 'root' 'router_state': weight 'head.0.bias' holds a non-finite value (inf)"},
      {"-inf in the encoder",
       [&](auto& r) { set_tensor(r.at("ssm_state").toGenericDict(), "ssm.out_proj.0.weight", 0, -inf); },
       "'ssm_state': weight 'ssm.out_proj.0.weight' holds a non-finite value (-inf)"},
      {"nan under a key that would drive the terminal",
       [&](auto& r) {
         // The key holds an escape sequence and a carriage return. The expected text spells them
         // as \x1b and \x0d, so the name stays readable while the raw bytes are kept out of the
         // message.
         c10::impl::GenericDict state = forest_of(r, "root", 0).at("state_dict").toGenericDict();
         state.insert("\x1b[2J\rnew", torch::full({2}, nan));
       },
       "node 'root' forest 0 'state_dict': weight '\\x1b[2J\\x0dnew' holds a non-finite value (nan)"},
      // Finite float64 weights that the networks' 32-bit floats cannot hold
      // would become infinities there.
      {"a float64 forest weight of 1e300",
       [&](auto& r) { set_double(forest_of(r, "root", 0).at("state_dict").toGenericDict(), "spectral_3d.weight", 1e300); },
       "node 'root' forest 0 'state_dict': weight 'spectral_3d.weight' holds 1e+300, beyond the largest 32-bit float"},
      {"a float64 routing-head weight of 3.5e38",
       [&](auto& r) { set_double(node_of(r, "root").at("router_state").toGenericDict(), "head.0.weight", 3.5e38); },
       "node 'root' 'router_state': weight 'head.0.weight' holds 3.5e+38, beyond the largest 32-bit float"},
      {"a float64 encoder weight of -3.5e38",
       [&](auto& r) { set_double(r.at("ssm_state").toGenericDict(), "ssm.out_proj.0.weight", -3.5e38); },
       "'ssm_state': weight 'ssm.out_proj.0.weight' holds -3.5e+38, beyond the largest 32-bit float"},
      {"float64 weights a 32-bit float holds",
       [&](auto& r) {
         // The largest 32-bit float is about 3.4028e38, so 3.4e38 still fits while the 3.5e38 of
         // the cases above does not. Storing weights as float64 is therefore no fault in itself;
         // the values decide.
         set_double(forest_of(r, "root_L", 0).at("state_dict").toGenericDict(), "spectral_3d.weight", 3.4e38);
         set_double(r.at("ssm_state").toGenericDict(), "ssm.out_proj.0.weight", -1.7e38);
       },
       ""},
      // What no pass loads is not read.
      {"nan in an entry no node has",
       [&](auto& r) {
         // The tree's right child is the single-class leaf {9}, so no node is called "root_R_L".
         // The entry is well formed apart from its nan, which shows that its weights are not
         // examined.
         r.at("trained_models").toGenericDict().insert("root_R_L", node_result_to_ivalue(sample_node(false)));
         set_tensor(forest_of(r, "root_R_L", 0).at("state_dict").toGenericDict(), "spectral_3d.weight", 0, nan);
       },
       ""},
      {"encoder weights that are no state dict", [](auto& r) { r.insert_or_assign("ssm_state", int64_t{5}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_changed_file_reads_or_is_refused(c.change, c.error);
  }
}

// The class tree and the networks must agree: a node's children split its
// classes, and a trained node's forests are networks of its classes (an
// output per class and one for the background, their outputs paired with
// exactly its classes, the same way in every forest). A file that does not
// is refused at load, naming the node.
TEST_F(ModelsFileReading, RefusesATreeAndNetworksThatDisagree) {
  using Change = std::function<void(c10::impl::GenericDict&)>;
  // Returns a handle to the child's dict within the record, so assigning through it edits the tree
  // that will be written.
  const auto tree_at = [](c10::impl::GenericDict& r, const std::string& side) {
    return r.at("tree").toGenericDict().at(side).toGenericDict();
  };
  // Builds a class map from pairs, in either direction. The pairs need not be one to one, which
  // lets the cases give two outputs the same class.
  const auto int_map = [](std::vector<std::pair<int64_t, int64_t>> entries) {
    c10::impl::GenericDict map = new_int_keyed_record();
    for (const auto& [key, value] : entries) map.insert(key, value);
    return map;
  };
  struct Case {
    const char* name;
    Change change;
    std::string error;  // empty: the file reads
  };
  // Messages list the classes in ascending order and without repeats: outputs mapped to 200 and 5
  // are reported as classes 5, 200, and those mapped to 2, 2 and 9 as classes 2, 9. The case that
  // exchanges 2 and 5 in the second forest still covers the right classes, so only the comparison
  // with forest 0 can refuse it.
  const std::vector<Case> cases = {
      {"the node's classes in another order",
       [](auto& r) { r.at("tree").toGenericDict().insert_or_assign("classes", c10::List<int64_t>({5, 9, 2})); }, ""},
      {"children swapped against their forests",
       [&](auto& r) {
         // After the swap "root_R" holds {2, 5} and needs an entry, so one is added to rule out a
         // refusal for a missing entry. The disagreement at "root_L" is then what gets reported:
         // forests of 3 outputs for the single class 9.
         r.at("trained_models").toGenericDict().insert("root_R", node_result_to_ivalue(sample_node(false, {9})));
         c10::impl::GenericDict tree = r.at("tree").toGenericDict();
         // Keeps the left child before its key is overwritten. Without this value the second
         // assignment would put the right child on both sides.
         const c10::IValue left = tree.at("left");
         tree.insert_or_assign("left", tree.at("right"));
         tree.insert_or_assign("right", left);
       },
       "node 'root_L' forest 0 has 3 outputs but class-tree node 'root_L' holds class 9: a forest has one output "
       "per class of its node and one for the background"},
      {"a leaf holding a class its parent does not hold",
       [&](auto& r) { tree_at(r, "left").insert_or_assign("classes", c10::List<int64_t>({2, 5, 7})); },
       "class-tree node 'root_L' holds class 7, which its parent 'root' does not hold"},
      {"a class in both children",
       [&](auto& r) { tree_at(r, "right").insert_or_assign("classes", c10::List<int64_t>({9, 5})); },
       "class-tree nodes 'root_L' and 'root_R' both hold class 5"},
      {"a class in neither child",
       [](auto& r) { r.at("tree").toGenericDict().insert_or_assign("classes", c10::List<int64_t>({9, 2, 5, 11})); },
       "class-tree node 'root' holds class 11, which neither of its children holds"},
      {"a class twice in a node",
       [&](auto& r) { tree_at(r, "left").insert_or_assign("classes", c10::List<int64_t>({2, 5, 2})); },
       "class-tree node 'root_L' holds class 2 twice"},
      {"a leaf's class count not its forests' outputs",
       [](auto& r) {
         // The replacement is consistent in itself, with three classes and 4 outputs. It is wrong
         // only for this place in the tree, where the node holds two classes and calls for 3
         // outputs.
         r.at("trained_models").toGenericDict().insert_or_assign("root_L", node_result_to_ivalue(sample_node(false)));
       },
       "node 'root_L' forest 0 has 4 outputs but class-tree node 'root_L' holds classes 2, 5"},
      {"outputs paired with a class the node does not hold",
       [&](auto& r) { forest_of(r, "root_L", 0).insert_or_assign("local_to_global", int_map({{1, 200}, {2, 5}})); },
       "node 'root_L' forest 0 'local_to_global' maps its outputs to classes 5, 200 but class-tree node 'root_L' "
       "holds classes 2, 5"},
      {"a map that leaves an output out",
       [&](auto& r) { forest_of(r, "root_L", 0).insert_or_assign("local_to_global", int_map({{1, 200}})); },
       "node 'root_L' forest 0 'local_to_global' maps its outputs to class 200 but"},
      {"two outputs paired with one class",
       [&](auto& r) { forest_of(r, "root", 0).insert_or_assign("local_to_global", int_map({{1, 2}, {2, 2}, {3, 9}})); },
       "node 'root' forest 0 'local_to_global' maps its outputs to classes 2, 9 but class-tree node 'root' holds "
       "classes 2, 5, 9"},
      {"a second forest pairing them otherwise",
       [&](auto& r) { forest_of(r, "root", 1).insert_or_assign("local_to_global", int_map({{1, 5}, {2, 2}, {3, 9}})); },
       "node 'root' forest 1 'local_to_global' pairs outputs and classes otherwise than forest 0's"},
      {"global_to_local not the inverse",
       [&](auto& r) { forest_of(r, "root", 0).insert_or_assign("global_to_local", int_map({{2, 2}, {5, 1}, {9, 3}})); },
       "node 'root' forest 0 'global_to_local' is not the inverse of its 'local_to_global'"},
      {"node_classes of another node",
       [&](auto& r) { node_of(r, "root").insert_or_assign("node_classes", c10::List<int64_t>({2, 5})); },
       "node 'root' 'node_classes' are not the classes of its tree node: class-tree node 'root' holds classes 2, 5, 9"},
      {"a node's own output count",
       [&](auto& r) { node_of(r, "root").insert_or_assign("num_classes", int64_t{7}); },
       "node 'root': node result 'num_classes' is 7 but its forests have 4 outputs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_changed_file_reads_or_is_refused(c.change, c.error);
  }
}

// What a record holds of the wrong kind is said in the program's words (an
// integer, a float, a list, a string), never in LibTorch's type names.
TEST_F(ModelsFileReading, RefusalsSayWhatAValueIsInPlainWords) {
  struct Case {
    const char* name;
    // Unlike the changes in the other tests, these return the value to write, because the first
    // case replaces the whole record with a list.
    std::function<c10::IValue(c10::impl::GenericDict)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a file holding a list", [](auto) { return c10::IValue(new_record_list()); }, "must hold a dict, got a list"},
      {"a depth of 1.5",
       [](auto r) {
         // The value is a float with a fraction, so no exact conversion to an integer could rescue
         // it.
         r.at("tree").toGenericDict().insert_or_assign("depth", 1.5);
         return c10::IValue(r);
       },
       "class-tree node 'depth' must be an integer, got a float"},
      {"a class that is a string",
       [](auto r) {
         // The string "2" would be a valid class id if it were parsed. The reader is expected to
         // refuse it by its kind and not to convert it.
         c10::impl::GenericList classes = new_record_list();
         classes.push_back(std::string("2"));
         r.at("tree").toGenericDict().insert_or_assign("classes", classes);
         return c10::IValue(r);
       },
       "must hold integers, not a string"},
      {"trained models in a list",
       [](auto r) {
         r.insert_or_assign("trained_models", new_record_list());
         return c10::IValue(r);
       },
       "trained-models record must be a dict, got a list"},
      {"a class map onto a float",
       [](auto r) {
         // The key is an integer and only the value 2.0 is a float. It is refused although it is a
         // whole number, and the message names both kinds.
         c10::impl::GenericDict map = new_int_keyed_record();
         map.insert(int64_t{1}, 2.0);
         forest_of(r, "root", 0).insert_or_assign("local_to_global", map);
         return c10::IValue(r);
       },
       "must map integers to integers, not an integer to a float"},
      {"a size that is a boolean",
       [](auto r) {
         // A boolean could pass for the integer 1, which would be a plausible block count, so it
         // has to be refused by kind.
         forest_of(r, "root", 0).insert_or_assign("num_blocks", true);
         return c10::IValue(r);
       },
       "'num_blocks' must be an integer, got a boolean"},
      {"forests in a dict",
       [](auto r) {
         node_of(r, "root").insert_or_assign("forests", new_record());
         return c10::IValue(r);
       },
       "'forests' must be a list, got a dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_pickle_file(c.change(models_file_record(sample_models_file()).toGenericDict()), path("models.pkl"));
    try {
      read_models_file(path("models.pkl"));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // The search is case-sensitive, so "integer" and "string" in the program's own wording do
      // not match "Int" and "String".
      for (const char* library_word : {"Double", "Bool", "Int", "GenericList", "GenericDict", "String"}) {
        EXPECT_THAT(e.what(), Not(HasSubstr(library_word)));
      }
    }
  }
}

// The encoder widths' bounds are the same for the file's widths and for a
// routing head's.
TEST(ModelsFileBounds, EncoderWidths) {
  // The limits are pinned as literal numbers because the loop below computes its expectation from
  // the constants and would follow them if they changed.
  EXPECT_EQ(kMinEncoderWidth, 1);
  EXPECT_EQ(kMaxEncoderWidth, 4096);
  NodeResult node = sample_node(true);
  // The widths stand on both sides of each limit: 0 and 4097 are refused, 1 and 4096 are accepted,
  // so both ends are inclusive. The head's weight stays 8 wide throughout, which shows that this
  // reader checks the range alone.
  for (const int64_t width : {int64_t{0}, int64_t{1}, int64_t{4096}, int64_t{4097}}) {
    node.d_model = width;
    const bool within = width >= kMinEncoderWidth && width <= kMaxEncoderWidth;
    if (within) {
      EXPECT_EQ(node_result_from_ivalue(node_result_to_ivalue(node)).d_model, width);
    } else {
      EXPECT_THROW(node_result_from_ivalue(node_result_to_ivalue(node)), ValueError) << width;
    }
  }
}

TEST(CheckFiniteWeights, NamesTheFirstNonFiniteTensor) {
  StateDict state;
  state.insert("a", torch::ones({3}));
  state.insert("count", torch::tensor(int64_t{7}));
  // The infinity sits in the second element of a half-precision tensor, so the check has to handle
  // that type and look beyond the first value. The nan under "c" comes later in insertion order
  // and must not be the one named.
  state.insert("b", torch::tensor({1.0, std::numeric_limits<double>::infinity()}, torch::kFloat16));
  state.insert("c", torch::full({2}, std::numeric_limits<double>::quiet_NaN()));
  try {
    check_finite_weights(state, "weights from w.pt");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // The whole message is compared, so it must begin with the caller's label and end after the
    // value.
    EXPECT_STREQ(e.what(), "weights from w.pt: weight 'b' holds a non-finite value (inf)");
  }
  (void)state.erase("b");
  (void)state.erase("c");
  // What is left is a float tensor of ones and an integer tensor, so a state dict with integer
  // entries passes.
  EXPECT_NO_THROW(check_finite_weights(state, "weights"));
  // The networks hold 32-bit floats: a float64 beyond the largest of them
  // would become an infinity there; one within them is only rounded.
  state.insert("d", torch::tensor({1.0, 3.4e38, -1e-300}, torch::kDouble));
  // 3.4e38 lies just under the largest 32-bit float, and -1e-300 is too small for one and rounds
  // to zero. Losing a value to rounding is accepted; only overflow is refused.
  EXPECT_NO_THROW(check_finite_weights(state, "weights"));
  // The value is negative and comes second, so the check must go by magnitude and cover every
  // element. "d" comes before it and is passed over, having been accepted above.
  state.insert("e", torch::tensor({1.0, -1e300}, torch::kDouble));
  try {
    check_finite_weights(state, "weights from w.pt");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "weights from w.pt: weight 'e' holds -1e+300, beyond the largest 32-bit float (the "
                           "networks' weights are 32-bit floats)");
  }
}

TEST_F(ModelsFileReading, RefusesATreeThatIsNotATree) {
  // The bytes are written directly, since the file is made as a ready pickle and not from a
  // record. Binary mode keeps them unchanged on every platform, and the temporary stream is
  // destroyed at the end of the statement, which closes the file before it is read.
  std::ofstream(path("shared.pkl"), std::ios::binary) << testing::shared_subtree_models_pickle(3);
  try {
    read_models_file(path("shared.pkl"));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // The refusal raised while converting the tree comes out of read_models_file with the file's
    // path in front, as the other refusals do.
    EXPECT_THAT(e.what(), HasSubstr("models file " + path("shared.pkl") + ": class tree is not a tree"));
  }
}

}  // namespace
}  // namespace velkor
