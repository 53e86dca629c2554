// Tests of what the three programs share: the option parser, the exit
// handling, the memory check, the device and shape texts, the output-path
// checks, CSV files and the reports of the VUZE commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <c10/util/Exception.h>

#include "support/mat_fixture.h"
#include "support/test_helpers.h"
#include "velkor/memory_check.h"
#include "velkor/option_parser.h"
#include "velkor/program.h"
#include "velkor/utils/device.h"
#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"
#include "velkor/utils/files.h"
#include "velkor/utils/shape_text.h"
#include "velkor/vuze_reports.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::read_file;

// ---------------------------------------------------------------------------
// Option parser.

// A parser with one option of every kind and the checks the programs use.
struct Demo {
  // The initial values of these fields are the option defaults. The parser is bound to the fields
  // in the constructor and writes to them later, during parse, so an option that is not given
  // leaves its field at the value set here.
  std::string data;
  // Empty means the option was not given. "--ssm_load=" gives an engaged optional holding an empty
  // text, so the two cases can be told apart, which a plain string could not do.
  std::optional<std::string> load;
  int64_t epochs = 300;
  int64_t seed = 42;
  double lr = 1e-4;
  std::string routing = "hybrid";
  bool fp16 = false;
  std::string out_dir = ".";

  // The parser refers to the fields above and a check added below captures this, so a Demo must
  // stay where it was built: a copy's parser would still write into the first object's fields.
  OptionParser parser{"Demo \u2014 Tool"};
  Demo() {
    // This is the one required option, so the tests that want to reach a later error or a
    // successful parse have to pass --data as well.
    parser.add("--data", data, "Path to data", /*required=*/true);
    parser.add("--ssm_load", load);
    parser.add("--epochs", epochs, "Epochs (default: 300)");
    parser.add("--seed", seed);
    parser.add("--lr", lr, "Learning rate");
    parser.add_choice("--routing", routing, {"hybrid", "forest", "soft"});
    parser.add_flag("--fp16", fp16, "Mixed precision");
    parser.add("--out-dir", out_dir);
    parser.require_at_least("--epochs", epochs, 1);
    // The upper limit is 2^32 - 1 = 4294967295, the highest 32-bit seed. The shift is done on an
    // int64_t because shifting a 32-bit 1 by 32 places is undefined.
    parser.require_between("--seed", seed, 0, (int64_t{1} << 32) - 1);
    // The range is open at the bottom and closed at the top: 0 is refused and 1e4 accepted. It
    // also stops what the number reader lets through, such as nan, or 1e400, which overflows a
    // double and arrives as inf.
    parser.require_range("--lr", lr, 0.0, 1e4, /*low_inclusive=*/false);
    // The last argument completes the sentence of the error: an empty value gives "must be a
    // directory name (got '')".
    parser.require_text("--out-dir", out_dir, [](const std::string& dir) { return !dir.empty(); },
                        "a directory name");
    // A check over two options at once: it returns the whole message, or an empty text when there
    // is nothing to object to. It reads the fields when it runs, so it sees the parsed values and
    // not the defaults present when it was added.
    parser.add_check([this] { return routing == "soft" && fp16 ? "argument --fp16: not with soft routing" : ""; });
  }
};

// What one parse did. An empty status means the program should go on with the values read; 0
// follows a request for help and 2 a usage error.
struct Parsed {
  std::optional<int> status;
  std::string out, err;
};

// Runs the demo's parser as main would, with both output streams captured. The default argv0 is a
// full path, while the expected messages begin with "demo", so these tests also cover cutting the
// program name down to its last part.
Parsed parse(Demo& demo, std::vector<std::string> args, const std::string& argv0 = "/opt/bin/demo") {
  args.insert(args.begin(), argv0);
  std::vector<const char*> argv;
  // The pointers lead into the strings of args, so they are collected only after argv0 has been
  // inserted: an insertion moves the strings and would leave earlier pointers dangling.
  for (const auto& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Parsed p;
  // The array holds exactly argc pointers, without the closing null pointer that main's argv has,
  // so the parser has to go by the count. Both captures are ended right after this call, so later
  // assertion messages reach the real streams.
  p.status = demo.parser.parse(static_cast<int>(argv.size()), argv.data());
  p.out = ::testing::internal::GetCapturedStdout();
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

// Mixes the "--name value" and "--name=value" spellings. A repeated option overwrites its field:
// --epochs goes from 5 to 7 and --data from a to b, even with other options in between.
TEST(OptionParser, ReadsValuesAndKeepsTheLastOfARepeatedOption) {
  Demo d;
  const Parsed p = parse(d, {"--data", "a", "--epochs", "5", "--epochs=7", "--lr", "3e-2", "--seed", "0",
                             "--routing", "forest", "--fp16", "--ssm_load=", "--out-dir", "x/y", "--data", "b"});
  ASSERT_FALSE(p.status.has_value()) << p.err;
  EXPECT_EQ(p.out + p.err, "");
  EXPECT_EQ(d.data, "b");
  EXPECT_EQ(d.epochs, 7);
  // Exact equality is intended: the text "3e-2" and the literal must be read as the same double.
  EXPECT_EQ(d.lr, 3e-2);
  EXPECT_EQ(d.seed, 0);
  EXPECT_EQ(d.routing, "forest");
  EXPECT_TRUE(d.fp16);
  ASSERT_TRUE(d.load.has_value());  // an empty text counts as given
  EXPECT_EQ(*d.load, "");
  EXPECT_EQ(d.out_dir, "x/y");

  // Values stay in the object after a parse, so the defaults can only be seen on a fresh Demo.
  Demo defaults;
  ASSERT_FALSE(parse(defaults, {"--data", "a"}).status.has_value());
  EXPECT_FALSE(defaults.load.has_value());
  EXPECT_EQ(defaults.epochs, 300);
  EXPECT_FALSE(defaults.fp16);
}

TEST(OptionParser, ErrorsPrintUsageAndTheProblemAndExitWithTwo) {
  // A number far too long for 64 bits. The expected message shows its first digits and its length
  // instead of repeating 5000 characters on the terminal.
  const std::string nines(5000, '9');
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole text after "demo: error: "
  };
  // The program name is left out of each list because parse adds it. Apart from the cases about
  // --data itself, each list gives --data so that the required-option error does not come first.
  // Arguments that fit no option are gathered into one message: "--unknown 1 stray". A value such
  // as -1e-3 is taken as a number despite its dash, and fails only at the range check.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: --data"},
      {{"--data"}, "argument --data: expected one argument"},
      {{"--data", "a", "--epochs", "ten"}, "argument --epochs: invalid int value: 'ten'"},
      {{"--data", "a", "--epochs", "2.5"}, "argument --epochs: invalid int value: '2.5'"},
      {{"--data", "a", "--epochs", nines},
       "argument --epochs: '99999999999999999999...' (5000 characters) is out of range "
       "(from -9223372036854775808 to 9223372036854775807)"},
      {{"--data", "a", "--lr", "fast"}, "argument --lr: invalid float value: 'fast'"},
      {{"--data", "a", "--lr", "0x10"}, "argument --lr: invalid float value: '0x10'"},
      {{"--data", "a", "--routing", "all"},
       "argument --routing: invalid choice: 'all' (choose from 'hybrid', 'forest', 'soft')"},
      {{"--data", "a", "--fp16=0"}, "argument --fp16: ignored explicit argument '0'"},
      {{"--data", "a", "--fp16=false"}, "argument --fp16: ignored explicit argument 'false'"},
      {{"--data", "a", "--unknown", "1", "stray"}, "unrecognized arguments: --unknown 1 stray"},
      // An option of the program, alone or with "=", or help, is never a value.
      {{"--data", "--epochs", "5"}, "argument --data: expected one argument"},
      {{"--data", "a", "--ssm_load", "--routing=soft"}, "argument --ssm_load: expected one argument"},
      {{"--data", "a", "--out-dir", "--fp16"}, "argument --out-dir: expected one argument"},
      {{"--data", "a", "--out-dir", "-h"}, "argument --out-dir: expected one argument"},
      {{"--data", "a", "--out-dir", "--help"}, "argument --out-dir: expected one argument"},
      // Checks, in the order added, after the values read.
      {{"--data", "a", "--epochs", "0"}, "argument --epochs: must be at least 1 (got 0)"},
      {{"--data", "a", "--epochs", "-5"}, "argument --epochs: must be at least 1 (got -5)"},
      {{"--data", "a", "--seed", "-1"}, "argument --seed: must be a whole number from 0 to 4294967295 (got -1)"},
      {{"--data", "a", "--seed", "4294967296"},
       "argument --seed: must be a whole number from 0 to 4294967295 (got 4294967296)"},
      {{"--data", "a", "--lr", "nan"}, "argument --lr: must be a number greater than 0 and at most 10000 (got nan)"},
      {{"--data", "a", "--lr", "1e400"},
       "argument --lr: must be a number greater than 0 and at most 10000 (got inf)"},
      {{"--data", "a", "--lr", "0"}, "argument --lr: must be a number greater than 0 and at most 10000 (got 0)"},
      {{"--data", "a", "--lr", "-1e-3"},
       "argument --lr: must be a number greater than 0 and at most 10000 (got -0.001)"},
      {{"--data", "a", "--out-dir", ""}, "argument --out-dir: must be a directory name (got '')"},
      {{"--data", "a", "--routing", "soft", "--fp16"}, "argument --fp16: not with soft routing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new Demo for each case, since a parse that fails may already have written some fields.
    Demo d;
    const Parsed p = parse(d, c.args);
    ASSERT_TRUE(p.status.has_value());
    EXPECT_EQ(*p.status, 2);
    EXPECT_EQ(p.out, "");
    // The whole of standard error is compared, so a stray extra line fails the test as well as a
    // wrong message.
    EXPECT_EQ(p.err, d.parser.usage("demo") + "demo: error: " + c.message + "\n");
  }
}

TEST(OptionParser, ValuesThatLookLikeOptionsAfterAnEqualsSignOrNoOption) {
  struct Case {
    std::vector<std::string> args;
    std::string out_dir;
    std::optional<std::string> load;
  };
  // After "=" the text is taken as it is, even "--help" or "-h". As a separate argument, "-1" or
  // "-0.5" is a value because the parser has no option of that name; a separate "-h" in the same
  // place is refused in the error test above.
  const std::vector<Case> cases = {
      {{"--out-dir=--routing"}, "--routing", std::nullopt},
      {{"--ssm_load=--help", "--out-dir=-h"}, "-h", "--help"},
      {{"--out-dir", "-1", "--ssm_load", "-0.5"}, "-1", "-0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Demo d;
    std::vector<std::string> args = {"--data", "a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Parsed p = parse(d, args);
    ASSERT_FALSE(p.status.has_value()) << p.err;
    EXPECT_EQ(d.out_dir, c.out_dir);
    // Comparing the optionals checks presence as well as text: in the first case the field must
    // still be empty, not hold an empty string.
    EXPECT_EQ(d.load, c.load);
  }
}

TEST(OptionParser, BoundaryValuesAreAccepted) {
  Demo d;
  // Each number sits on the edge of its range: 1 for --epochs, 2^32 - 1 for --seed and the closed
  // upper end 1e4 for --lr. The spaces and the plus sign in " +1 " are accepted as part of a whole
  // number.
  const Parsed p = parse(d, {"--data", "a", "--epochs", " +1 ", "--seed", "4294967295", "--lr", "1e4"});
  ASSERT_FALSE(p.status.has_value()) << p.err;
  EXPECT_EQ(d.epochs, 1);
  EXPECT_EQ(d.seed, 4294967295);
  EXPECT_EQ(d.lr, 1e4);
}

// Continuation lines are indented by 12, the length of "usage: demo ". The first line is 68
// characters long, and " [--seed SEED]" would add 14 and make it 82, so the break comes before
// --seed. The required option stands without brackets, and the dash in --out-dir becomes an
// underscore in OUT_DIR.
TEST(OptionParser, UsageWrapsAt80ColumnsUnderTheFirstOption) {
  Demo d;
  EXPECT_EQ(d.parser.usage("demo"),
            "usage: demo [-h] --data DATA [--ssm_load SSM_LOAD] [--epochs EPOCHS]\n"
            "            [--seed SEED] [--lr LR] [--routing {hybrid,forest,soft}] [--fp16]\n"
            "            [--out-dir OUT_DIR]\n");
}

TEST(OptionParser, HelpGoesToStandardOutputWithStatusZero) {
  Demo d;
  // Help wins over a missing required option, as in argparse.
  const Parsed p = parse(d, {"--help"});
  ASSERT_TRUE(p.status.has_value());
  EXPECT_EQ(*p.status, 0);
  EXPECT_EQ(p.err, "");
  // Options added without a help text show only their name and value. Help texts begin in one
  // common column, and an option too wide for it, such as --routing with its choices, has its line
  // to itself.
  EXPECT_EQ(p.out,
            "Demo \u2014 Tool\n\n" + d.parser.usage("demo") +
                "\noptions:\n"
                "  -h, --help            show this help message and exit\n"
                "  --data DATA           Path to data\n"
                "  --ssm_load SSM_LOAD\n"
                "  --epochs EPOCHS       Epochs (default: 300)\n"
                "  --seed SEED\n"
                "  --lr LR               Learning rate\n"
                "  --routing {hybrid,forest,soft}\n"
                "  --fp16                Mixed precision\n"
                "  --out-dir OUT_DIR\n");
  EXPECT_EQ(*parse(d, {"-h"}).status, 0);
}

// ---------------------------------------------------------------------------
// Exit handling.

TEST(RunProgram, ErrorsBecomeOneLineAndStatusOne) {
  // One body to run, with the exit status and the complete standard error text expected from it.
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  // Advice for the memory cases only: the expected texts of the other errors do not contain it.
  const std::string hint = "use fewer filters";
  // The bodies that only throw state "-> int", since their return type would otherwise be deduced
  // as void and not fit std::function<int()>. Only the first line of a message is printed, so
  // "second line" is dropped. In the last case 2^50 floats of 4 bytes make 2^52 bytes, and divided
  // by 2^30 that gives the 4194304.0 GB of the message.
  const std::vector<Case> cases = {
      {"status_passed_through", [] { return 3; }, 3, ""},
      {"value_error", []() -> int { throw ValueError("bad thing\nsecond line"); }, 1, "Error: bad thing\n"},
      {"torch_error", []() -> int { TORCH_CHECK(false, "tensor trouble"); }, 1, "Error: tensor trouble\n"},
      {"bad_alloc", []() -> int { throw std::bad_alloc(); }, 1, "Error: not enough memory; use fewer filters\n"},
      {"torch_allocation",
       []() -> int {
         // What LibTorch's CPU allocator raises for an impossible size.
         return torch::empty({int64_t{1} << 50}, torch::kFloat).numel() > 0;
       },
       1, "Error: not enough memory (tried to allocate 4194304.0 GB); use fewer filters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    const int status = run_program(c.body, hint);
    const std::string err = testing::captured_stderr();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(err, c.err);
  }
}

// ---------------------------------------------------------------------------
// Memory.

TEST(CheckMemoryFor, RefusesWhatCannotFitWithOneLine) {
  // Within what the kernel reports as RAM and swap: a unit slip (kB read as
  // bytes, or the reverse) lands outside.
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // The kernel counts RAM and swap in units of mem_unit bytes, so the sum must be multiplied by it
  // to compare with a byte count.
  const double total = (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) * info.mem_unit;
  const std::optional<int64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, int64_t{1} << 20);
  EXPECT_LE(static_cast<double>(*available), total);

  EXPECT_NO_THROW(check_memory_for("a small step", 1 << 20, "use less"));
  try {
    // The largest int64_t, 2^63 - 1 bytes, divided by 2^30 rounds to the 8589934592.0 GB expected
    // below. No machine has that much, so the refusal does not depend on where the test runs.
    check_memory_for("a huge step", std::numeric_limits<int64_t>::max(), "use less");
    ADD_FAILURE() << "no refusal";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // Only the two ends of the message are compared, because the available amount between them
    // changes from one moment to the next.
    EXPECT_THAT(message, StartsWith("not enough memory for a huge step: it needs at least 8589934592.0 GB and "));
    EXPECT_THAT(message, ::testing::EndsWith(" GB are available; use less"));
    // The message must be a single line: the advice stands at its end, and run_program prints just
    // the first line of an error.
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
  // A CUDA device's memory is not the host's: no check there.
  EXPECT_NO_THROW(
      check_network_training_memory(83, 86, 204, std::numeric_limits<int64_t>::max(), torch::Device(torch::kCUDA)));
}

// An address-space limit (ulimit -v) caps what a run can take: the check
// counts what is left of it, so a test can show a refusal with a small limit.
TEST(CheckMemoryFor, CountsWhatIsLeftOfTheAddressSpaceLimit) {
  {
    // The cap is confined to this block, so the second half of the test runs after it is gone.
    // Under a limit of 256 MiB a request for 512 MiB has to be refused however much RAM is free.
    testing::AddressSpaceCap cap(int64_t{256} << 20);
    const std::optional<int64_t> available = available_memory_bytes();
    ASSERT_TRUE(available.has_value());
    EXPECT_LE(*available, int64_t{256} << 20);
    EXPECT_THROW(check_memory_for("a step", int64_t{512} << 20, "use less"), std::runtime_error);
  }
  const std::optional<int64_t> available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  // A machine with 512 MiB or less to spare would rightly refuse the request, so there the second
  // half is skipped and not failed.
  if (*available > (int64_t{512} << 20)) {
    EXPECT_NO_THROW(check_memory_for("a step", int64_t{512} << 20, "use less"));
  }
}

// The sparse-class rule: any ids up to 255 pass; past that the highest id
// may be at most four times the number of classes that occur.
TEST(SparseClassIds, RefusedWhenTheIdsRunFarPastTheClasses) {
  // Takes the ids by value, so the added 0 stays out of the caller's list, and shapes them as a
  // map of one row.
  const auto labels = [](std::vector<int64_t> ids) {
    ids.push_back(0);  // unlabelled pixels count for nothing
    return torch::tensor(ids, torch::kLong).reshape({1, -1});
  };
  // The ids 1 to 100, used to place one further id exactly on the limit and just past it.
  std::vector<int64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  // Works on a copy, so both cases built from the hundred ids start from the same list.
  const auto with = [](std::vector<int64_t> ids, int64_t extra) {
    ids.push_back(extra);
    return ids;
  };
  struct Case {
    std::string name;
    torch::Tensor labels;
    std::string error;  // empty: accepted
  };
  // With the hundred ids plus one more, 101 classes occur and the limit is 4 * 101 = 404: 404
  // passes and 405 is refused. The ids 1, 2 and 255 pass although 4 * 3 is only 12, because the
  // ratio does not matter up to 255. Repeated ids count once, so 1, 2, 3, 4, 4, 65535 are 5
  // classes.
  const std::vector<Case> cases = {
      {"dense", labels({1, 2, 3, 3}), ""},
      {"original ids of a crop", labels({1, 10, 11, 12, 13, 14}), ""},
      {"an 8-bit map's highest id", labels({1, 2, 255}), ""},
      {"four times the classes", labels(with(hundred, 404)), ""},
      {"past four times the classes", labels(with(hundred, 405)),
       "label map g.mat: class ids run up to 405 but only 101 classes occur: renumber the classes 1..101"},
      {"one stray pixel", labels({1, 2, 3, 4, 4, 65535}),
       "label map g.mat: class ids run up to 65535 but only 5 classes occur: renumber the classes 1..5"},
      {"just past 8 bits", labels({1, 256}),
       "label map g.mat: class ids run up to 256 but only 2 classes occur: renumber the classes 1..2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_class_ids_not_sparse(c.labels, "g.mat"));
      continue;
    }
    try {
      check_class_ids_not_sparse(c.labels, "g.mat");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.error.c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// Device and texts.

TEST(DeviceText, CpuAndCudaForms) {
  EXPECT_EQ(device_text(torch::Device(torch::kCPU)), "cpu");
  // On a machine with CUDA the picked device has a text that depends on the hardware, so the
  // choice is checked only where none is available.
  if (!torch::cuda::is_available()) {
    EXPECT_EQ(device_text(pick_device()), "cpu");
  }
  // GiB with no decimals, an exact half going to the even neighbour.
  const uint64_t gib = uint64_t{1} << 30;
  // Sizes are divided by 2^30: 24000000000 bytes are about 22.35 and give 22. The last two cases
  // settle the rounding of halves: 2.5 goes down to 2 and 1.5 goes up to 2, where rounding halves
  // up would give 3 for the first.
  EXPECT_EQ(cuda_device_text("Tesla T4", 8 * gib), "cuda (Tesla T4, 8 GB)");
  EXPECT_EQ(cuda_device_text("X", 24000000000ull), "cuda (X, 22 GB)");
  EXPECT_EQ(cuda_device_text("X", 5 * gib / 2), "cuda (X, 2 GB)");
  EXPECT_EQ(cuda_device_text("X", 3 * gib / 2), "cuda (X, 2 GB)");
}

TEST(ShapeText, TupleAndListBrackets) {
  struct Case {
    std::vector<int64_t> sizes;
    std::string tuple, list;
  };
  // A single size keeps a trailing comma in the tuple form, "(5,)", as Python writes it, but not
  // in the list form.
  const std::vector<Case> cases = {
      {{}, "()", "[]"},
      {{5}, "(5,)", "[5]"},
      {{2, 3}, "(2, 3)", "[2, 3]"},
      {{1, 0, 4}, "(1, 0, 4)", "[1, 0, 4]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape_text(c.sizes), c.tuple);
    EXPECT_EQ(shape_text(c.sizes, ShapeBrackets::List), c.list);
    // The sizes of a tensor must give the same text as a plain vector. With empty sizes
    // torch::zeros makes a scalar tensor, which has no axes and so reads "()". The temporary
    // tensor lives until the end of the statement, long enough for the view of its sizes.
    EXPECT_EQ(shape_text(torch::zeros(c.sizes).sizes()), c.tuple);
  }
}

TEST(LossText, GammaOnlyForFocalLosses) {
  // Gamma is written as Python writes a float: 2.0 keeps its decimal and 1e-5 gets a two-digit
  // exponent. For "ce" the gamma passed in is ignored.
  EXPECT_EQ(loss_text("focal", 2.0), "focal (gamma=2.0)");
  EXPECT_EQ(loss_text("focal", 1e-5), "focal (gamma=1e-05)");
  EXPECT_EQ(loss_text("ce", 3.0), "ce");
  EXPECT_EQ(saved_line("out/a.csv"), "  " + GREEN + "Saved \u2192" + RESET + " out/a.csv");
}

// ---------------------------------------------------------------------------
// Output paths.

using testing::snapshot;

// An output saved through a temporary file that then replaces the target. The cases that list a
// plain name and path stand for files written in place, for which other rules hold on long names
// and locked directories.
OutputFile atomic(const std::string& what, const std::string& path) {
  return OutputFile(what, path).replaced_atomically(true);
}

// Builds one directory tree with files, links and loops, then asks about many paths in it. The
// check only looks and reports, so the cases can share the tree and their order does not matter.
TEST(CheckOutputPaths, RefusesPathsThatCannotBeWrittenAndChangesNothing) {
  const std::string root = testing::make_temp_dir("velkor_command_paths");
  const std::string in = root + "/cube.mat";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before anything looks at it.
  std::ofstream(in) << "scene";
  const std::string out = root + "/out";
  fs::create_directories(out + "/sub");
  std::ofstream(out + "/old.pth") << "old weights";
  fs::create_symlink(in, out + "/link.mat");
  std::ofstream(root + "/plain_file") << "x";
  // A name of 250 bytes can be written in place, but "<name>.tmp.XXXXXX" is
  // longer than any file system allows, so an atomic save of it always fails.
  const std::string name_250(250, 'm');
  std::ofstream(out + "/" + name_250) << "old models";
  fs::create_directories(root + "/elsewhere");
  std::ofstream(root + "/elsewhere/" + name_250) << "old models";
  std::ofstream(root + "/elsewhere/m.pkl") << "old models";
  // A relative link target is resolved from the directory of the link, so this leads to elsewhere
  // beside out. The expected error shows that path as "/../elsewhere".
  fs::create_symlink("../elsewhere/" + name_250, out + "/to_long_name.pkl");
  // The reverse of the link above: the link's own name has 254 bytes, but it leads to the short
  // name m.pkl. The temporary file is made beside the target and named after it, so an atomic save
  // through this link is accepted.
  fs::create_symlink(root + "/elsewhere/m.pkl", out + "/" + name_250 + ".lnk");
  // Neither of these two targets exists. Here the directory of the target does, so the file could
  // be created through the link; for the next link even the directory is absent, and writing must
  // be refused.
  fs::create_symlink(root + "/elsewhere/new.pkl", out + "/dangling.pkl");
  fs::create_symlink(root + "/nowhere/new.pkl", out + "/dangling_nowhere.pkl");
  fs::create_symlink("loop_b", out + "/loop_a");
  fs::create_symlink("loop_a", out + "/loop_b");
  fs::create_symlink(root + "/nowhere/dir", out + "/dangling_dir");
  fs::create_symlink("sub", out + "/to_sub");
  // The target holds an escape sequence and a carriage return, which would act on the terminal if
  // printed raw. The error has to show them as the visible texts \x1b and \x0d.
  fs::create_symlink(root + "/nowhere/\x1b[2J\rfake", out + "/escape.csv");
  fs::create_symlink("/proc/self/fd/1", out + "/to_stdout");
  fs::create_symlink("/proc/self/cwd", out + "/to_cwd");
  // A pipe this process has open, and a descriptor number it has not.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string pipe_in_proc = "/proc/self/fd/" + std::to_string(pipe_fds[1]);
  // F_GETFD fails for a number that is not open, so the search stops at the first unused one from
  // 1000 up. New descriptors get the lowest free number, so files opened during the test are
  // unlikely to take it.
  int closed_fd = 1000;
  while (::fcntl(closed_fd, F_GETFD) != -1) ++closed_fd;
  const std::string closed = std::to_string(closed_fd);
  // This process's standard output and error: a pipe or a file (the file
  // behind a stream), or a terminal (a device, refused as such); error may
  // go where output goes.
  const auto stream_refusal = [](int fd) -> std::string {
    // The expected reason depends on how the test itself was started, so it is worked out from the
    // open descriptor. Two descriptors are open on the same file when device and inode both agree;
    // with standard error redirected into standard output the reason therefore names the output.
    struct stat info, output;
    if (::fstat(fd, &info) != 0 || S_ISCHR(info.st_mode)) return "it exists and is not a regular file";
    const bool to_output = ::fstat(STDOUT_FILENO, &output) == 0 && output.st_dev == info.st_dev &&
                           output.st_ino == info.st_ino;
    return std::string("it is where the standard ") + (to_output ? "output" : "error") + " goes";
  };
  const std::string stdout_refusal = stream_refusal(STDOUT_FILENO);

  struct Case {
    const char* name;
    std::vector<OutputFile> outputs;
    std::string out_dir;
    // Any part of the error that is enough to identify it, since the comparison below looks for a
    // substring.
    std::string message;  // empty: accepted
  };
  // Linux file names are limited to 255 bytes, so 300 is too long even without the suffix of a
  // temporary file.
  const std::string long_name(300, 'n');
  // The suffix ".tmp.XXXXXX" has 11 bytes, which leaves 255 - 11 = 244 for the name in an atomic
  // save: 250 bytes work in place but not atomically. In an existing directory the refusal carries
  // the system's own "File name too long"; in one that is still to be created the message states
  // the byte limit instead.
  const std::vector<Case> cases = {
      {"existing_file_and_new_names", {{"weights", out + "/old.pth"}, {"log", out + "/log.csv"}}, out, ""},
      {"inside_missing_out_dir", {{"log", root + "/new/deeper/log.csv"}}, root + "/new/deeper", ""},
      {"dotted_spelling_of_out_dir", {{"log", root + "/new/./x.csv"}}, root + "/new", ""},
      {"input_itself", {{"weights", in}}, out, "Cannot write weights '" + in + "': it is the input file '" + in + "'"},
      {"input_by_other_spelling", {{"weights", out + "/../cube.mat"}}, out, "it is the input file"},
      {"input_through_symlink", {{"weights", out + "/link.mat"}}, out, "it is the input file"},
      {"two_outputs_one_file", {{"weights", out + "/x"}, {"log", out + "/./x"}}, out,
       "Cannot write log '" + out + "/./x': it is also where the weights goes"},
      {"device_file", {{"weights", "/dev/null"}}, out, "Cannot write weights '/dev/null': it exists and is not a regular file"},
      // What a standard stream is open on, by any path, is never written
      // (standard error may go where standard output goes).
      {"standard_output", {{"log", "/dev/stdout"}}, out, "Cannot write log '/dev/stdout': " + stdout_refusal},
      {"standard_output_by_descriptor", {atomic("weights", "/dev/fd/1")}, out, stdout_refusal},
      {"standard_output_in_proc", {atomic("weights", "/proc/self/fd/1")}, out, stdout_refusal},
      {"link_to_standard_output", {{"log", out + "/to_stdout"}}, out, stdout_refusal},
      {"standard_error", {{"log", "/dev/stderr"}}, out,
       "Cannot write log '/dev/stderr': " + stream_refusal(STDERR_FILENO)},
      {"pipe_in_proc", {{"log", pipe_in_proc}}, out,
       "Cannot write log '" + pipe_in_proc + "': it exists and is not a regular file"},
      // Nor is anything reached through /proc, whose links stand for open files.
      {"closed_descriptor", {atomic("weights", "/dev/fd/" + closed)}, out,
       "Cannot write weights '/dev/fd/" + closed + "': it leads to '/proc/self/fd/" + closed +
           "' in the process file system, which the run does not write into"},
      {"file_in_proc", {{"log", "/proc/self/environ"}}, out,
       "it leads to '/proc/self/environ' in the process file system"},
      {"through_a_link_into_proc", {{"log", out + "/to_cwd/log.csv"}}, out,
       "it leads to '/proc/self/cwd/log.csv' in the process file system"},
      {"directory", {{"weights", out + "/sub"}}, out, "it is a directory"},
      {"dot", {{"weights", out + "/."}}, out, "it names a directory, not a file"},
      {"empty", {{"weights", ""}}, out, "Cannot write weights '': the file name is empty"},
      {"missing_sub_directory", {{"weights", out + "/no/w.pth"}}, out, "the directory '" + out + "/no' does not exist"},
      {"overlong_name", {{"weights", out + "/" + long_name}}, out, "cannot create it: File name too long"},
      {"overlong_name_in_missing_dir", {{"weights", root + "/new/" + long_name}}, root + "/new",
       "the file name is longer than"},
      {"parent_is_a_file", {{"weights", root + "/plain_file/w"}}, "", "'" + root + "/plain_file' is not a directory"},
      {"out_dir_is_a_file", {{"weights", root + "/plain_file/w"}}, root + "/plain_file",
       "Cannot create output directory '" + root + "/plain_file': it exists and is not a directory"},
      {"out_dir_below_a_file", {{"weights", root + "/plain_file/a/w"}}, root + "/plain_file/a",
       "Cannot create output directory '" + root + "/plain_file/a': '" + root + "/plain_file' is not a directory"},
      {"out_dir_overlong", {{"weights", root + "/" + long_name + "/w"}}, root + "/" + long_name,
       "is longer than"},
      // Atomic saves make "<file>.tmp.XXXXXX" beside the file the path leads to.
      {"atomic_existing_and_new", {atomic("weights", out + "/old.pth"), atomic("models", out + "/m.pkl")}, out, ""},
      {"atomic_inside_missing_out_dir", {atomic("models", root + "/new/m.pkl")}, root + "/new", ""},
      {"in_place_250_byte_name", {{"log", out + "/" + name_250}}, out, ""},
      {"atomic_250_byte_name", {atomic("models", out + "/" + name_250)}, out,
       "Cannot write models '" + out + "/" + name_250 + "': cannot create the temporary file of its save in '" + out +
           "': File name too long"},
      {"atomic_new_250_byte_name", {atomic("models", out + "/n" + name_250.substr(1))}, out, "File name too long"},
      {"atomic_250_byte_name_in_missing_out_dir", {atomic("models", root + "/new/" + name_250)}, root + "/new",
       "the file name is longer than 244 bytes, too long for the temporary file of its save"},
      {"atomic_link_to_250_byte_name", {atomic("models", out + "/to_long_name.pkl")}, out,
       "in '" + out + "/../elsewhere': File name too long"},
      {"atomic_250_byte_link_to_short_name", {atomic("models", out + "/" + name_250 + ".lnk")}, out, ""},
      {"atomic_dangling_link", {atomic("models", out + "/dangling.pkl")}, out, ""},
      {"atomic_dangling_link_to_missing_dir", {atomic("models", out + "/dangling_nowhere.pkl")}, out,
       "Cannot write models '" + out + "/dangling_nowhere.pkl': it is a symbolic link to '" + root +
           "/nowhere/new.pkl', and the directory '" + root + "/nowhere' does not exist"},
      {"atomic_link_loop", {atomic("models", out + "/loop_a")}, out, "Too many levels of symbolic links"},
      // Appending follows links as saves do: the file is made where the link leads.
      {"dangling_link", {{"history", out + "/dangling.pkl"}}, out, ""},
      {"dangling_link_to_missing_dir", {{"history", out + "/dangling_nowhere.pkl"}}, out,
       "Cannot write history '" + out + "/dangling_nowhere.pkl': it is a symbolic link to '" + root +
           "/nowhere/new.pkl', and the directory '" + root + "/nowhere' does not exist"},
      {"link_loop", {{"history", out + "/loop_a"}}, out, "Too many levels of symbolic links"},
      {"link_text_shown_safe", {{"history", out + "/escape.csv"}}, out,
       "it is a symbolic link to '" + root + "/nowhere/\\x1b[2J\\x0dfake', and the directory '" + root +
           "/nowhere' does not exist"},
      // "../" out of a missing output directory leads where the directory will be.
      {"parent_of_missing_out_dir", {atomic("models", root + "/new/d/../m.pkl"), {"log", root + "/new/d/../l.csv"}},
       root + "/new/d", ""},
      {"parent_of_new_out_dir_in_existing", {atomic("models", out + "/new/../m2.pkl"), {"log", out + "/new/../l.csv"}},
       out + "/new", ""},
      {"parent_of_other_missing_dir", {atomic("models", root + "/new/e/../m.pkl")}, root + "/new/d",
       "Cannot write models '" + root + "/new/e/../m.pkl': the directory '" + root + "/new/e' does not exist"},
      {"out_dir_through_link", {{"log", out + "/to_sub/log.csv"}}, out + "/to_sub", ""},
      {"out_dir_dangling_link", {{"log", out + "/dangling_dir/log.csv"}}, out + "/dangling_dir",
       "Cannot create output directory '" + out + "/dangling_dir': it is a symbolic link to '" + root +
           "/nowhere/dir', which leads nowhere"},
      {"out_dir_below_dangling_link", {{"log", out + "/dangling_dir/a/log.csv"}}, out + "/dangling_dir/a",
       "Cannot create output directory '" + out + "/dangling_dir/a': '" + out + "/dangling_dir' is a symbolic link to '" +
           root + "/nowhere/dir', which leads nowhere"},
      {"out_dir_link_loop", {{"log", out + "/loop_a/log.csv"}}, out + "/loop_a",
       "Cannot create output directory '" + out + "/loop_a': it is a symbolic link to 'loop_b': Too many levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is compared before and after accepted and refused cases alike: the check may not
    // create the output directory, truncate an old file or leave a trial file behind.
    const auto before = snapshot(root);
    if (c.message.empty()) {
      EXPECT_NO_THROW(check_output_paths({in}, c.outputs, c.out_dir));
    } else {
      try {
        check_output_paths({in}, c.outputs, c.out_dir);
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message));
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
      }
    }
    EXPECT_EQ(snapshot(root), before);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Makes a directory take no new entries while alive: by its mode bits, which
// root ignores, or by the immutable attribute (chattr +i), which binds root
// too but needs the privilege and a file system that has it. locked() says
// whether it worked.
class LockedDir {
 public:
  // With mode bits, read and execute remain for the owner, so files inside can still be reached
  // and rewritten while new names cannot be added. Root is not held by mode bits, so for it
  // nothing is changed and locked() stays false.
  LockedDir(std::string dir, bool immutable) : dir_(std::move(dir)), immutable_(immutable) {
    if (!immutable_) {
      locked_ = geteuid() != 0;
      if (locked_) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      return;
    }
    locked_ = set_immutable(true);
  }
  // Undoes only a lock that took hold, by the same means that set it. The mode becomes full access
  // for the owner, not the mode from before the lock. Without this step the directory could not be
  // emptied afterwards.
  ~LockedDir() {
    if (!locked_) return;
    if (immutable_)
      set_immutable(false);
    else
      fs::permissions(dir_, fs::perms::owner_all);
  }
  // Copying is ruled out because the destructor of a copy would unlock the directory while the
  // first object still reports it as locked.
  LockedDir(const LockedDir&) = delete;
  LockedDir& operator=(const LockedDir&) = delete;
  bool locked() const { return locked_; }

 private:
  // Reads the attribute flags, changes one bit and writes them back, so the directory's other
  // attributes survive. It returns false if opening, reading or writing fails, for example without
  // the privilege or on a file system that lacks these flags.
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string dir_;
  bool immutable_;
  // Stays false when locking failed; the destructor then leaves the directory alone.
  bool locked_ = false;
};

TEST(CheckOutputPaths, RefusesADirectoryWhereNothingCanBeCreated) {
  // /proc takes no new files, not even from root.
  EXPECT_THROW(check_output_paths({}, {{"log", "/proc/log.csv"}}, "/proc"), ValueError);
  EXPECT_THROW(check_output_paths({}, {{"log", "/proc/new/log.csv"}}, "/proc/new"), ValueError);

  // Each locked directory holds a writable file of an earlier run: it can be
  // rewritten in place, but an atomic save cannot make its temporary file.
  const std::string root = testing::make_temp_dir("velkor_command_readonly");
  for (const bool immutable : {false, true}) {
    const std::string dir = root + (immutable ? "/immutable" : "/read_only");
    SCOPED_TRACE(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/old.pth") << "old weights";
    {
      // The lock ends with this block, before the snapshot below is taken. When locking did not
      // work, continue moves on to the next kind of lock and skips the snapshot too.
      const LockedDir lock(dir, immutable);
      if (!lock.locked()) continue;  // root ignores mode bits; the attribute needs privilege
      EXPECT_THROW(check_output_paths({}, {{"log", dir + "/log.csv"}}, dir), ValueError);
      EXPECT_THROW(check_output_paths({}, {{"log", dir + "/new/log.csv"}}, dir + "/new"), ValueError);
      // Rewriting an existing file needs write access to the file, not to its directory, so this
      // output is accepted where a new name is refused.
      EXPECT_NO_THROW(check_output_paths({}, {{"log", dir + "/old.pth"}}, dir));
      try {
        check_output_paths({}, {atomic("weights", dir + "/old.pth")}, dir);
        ADD_FAILURE() << "not refused";
      } catch (const ValueError& e) {
        // The expected text stops before the system's reason, because that differs: "Permission
        // denied" for mode bits, "Operation not permitted" for the immutable attribute.
        EXPECT_THAT(e.what(), HasSubstr("Cannot write weights '" + dir +
                                        "/old.pth': cannot create the temporary file of its save in '" + dir + "': "));
      }
    }
    // The old file must keep its content and be the only entry, so no trial file was left. The
    // extra parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{dir + "/old.pth", "old weights"}}));
  }
}

// ---------------------------------------------------------------------------
// CSV files.

TEST(Csv, QuotesOnlyWhenNeededAndEndsRowsWithCrLf) {
  struct Case {
    std::vector<std::string> fields;
    std::string row;
  };
  // A comma, a quote, a line feed or a carriage return makes a field quoted, and a quote inside is
  // doubled. Empty fields stay bare among others, but a row of one empty field is written as "" so
  // that it differs from a row without fields.
  const std::vector<Case> cases = {
      {{"class_id", "IoU"}, "class_id,IoU\r\n"},
      {{"a,b", "c"}, "\"a,b\",c\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\"\r\n"},
      {{"", "x", ""}, ",x,\r\n"},
      {{""}, "\"\"\r\n"},
      {{}, "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_row(c.fields), c.row);

  const std::string dir = testing::make_temp_dir("velkor_command_csv");
  const std::string path = dir + "/r.csv";
  // The old content is longer than the new rows, so a write that failed to truncate would leave a
  // tail of it behind.
  std::ofstream(path) << "an older, longer file that must be replaced entirely";
  write_csv(path, {{"a", "b"}, {"1", "2,5"}});
  EXPECT_EQ(read_file(path), "a,b\r\n1,\"2,5\"\r\n");
  try {
    // The directory does not exist and write_csv does not create it. The third argument is the
    // name the error gives to the file.
    write_csv(dir + "/missing/r.csv", {{"a"}}, "summary report");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Cannot write summary report '" + dir + "/missing/r.csv': "));
  }
}

// ---------------------------------------------------------------------------
// Evaluation of the VUZE commands.

TEST(ClassReport, RowsCountTestPixelsOnly) {
  // Class 1: 40 test pixels, 36 predicted 1; 4 test pixels of class 2 predicted 1.
  // Class 2: 10 test pixels, 6 right. Class 3: 5 test pixels never predicted.
  // Unlabelled pixels predicted 1 or 2 must not count anywhere.
  std::vector<int64_t> labels, pred;
  // Appends n pixels with one label and one prediction. The counts below add up to 36 + 4 + 4 + 6
  // + 5 + 25 + 20 = 100, which the reshape to 10 by 10 relies on.
  auto add = [&](int64_t n, int64_t label, int64_t predicted) {
    for (int64_t i = 0; i < n; ++i) {
      labels.push_back(label);
      pred.push_back(predicted);
    }
  };
  add(36, 1, 1);
  add(4, 1, 2);
  add(4, 2, 1);
  add(6, 2, 2);
  add(5, 3, 0);
  add(25, 0, 1);
  add(20, 0, 2);
  const torch::Tensor label_map = torch::tensor(labels, torch::kLong).reshape({10, 10});
  const torch::Tensor final_pred = torch::tensor(pred, torch::kLong).reshape({10, 10});
  // The test split holds every labelled pixel; the labels outside it are what evaluation_labels drops.
  const torch::Tensor split_mask = label_map.clone();
  // Gives the 45 unlabelled pixels class 2, as labels outside the test split. evaluation_labels
  // must turn them back into 0, or class 2 would count 55 pixels instead of 10.
  const torch::Tensor full_labels = torch::where(label_map.eq(0), torch::full_like(label_map, 2), label_map);
  const torch::Tensor eval = evaluation_labels(split_mask, full_labels);
  EXPECT_TRUE(torch::equal(eval, label_map));

  // IoU is hits over hits, misses and false alarms: class 1 has 36 / (36 + 4 + 4) and class 2 has
  // 6 / (6 + 4 + 4). If the 25 unlabelled pixels predicted 1 counted, the precision of class 1
  // would be 36 / 65 and not the 0.9 expected in the report.
  const std::map<int64_t, double> ious = {{1, 36.0 / 44.0}, {2, 6.0 / 14.0}, {3, 0.0}};
  const std::string path = testing::make_temp_dir("velkor_command_report") + "/class_report_hybrid.csv";
  write_class_report(path, final_pred, eval, ious);
  EXPECT_EQ(read_file(path),
            "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n"
            "1,40,36,0.818182,0.900000,0.900000\r\n"
            "2,10,6,0.428571,0.600000,0.600000\r\n"
            "3,5,0,0.000000,0.000000,0.000000\r\n");
  EXPECT_EQ(class_pixel_counts(eval, ious), (PixelCounts{{1, 40}, {2, 10}, {3, 5}}));

  // The rows follow the classes in the IoU map, not the labels: with an empty map only the header
  // is written, although the labels hold three classes. The earlier report at the same path is
  // replaced.
  write_class_report(path, final_pred, eval, {});
  EXPECT_EQ(read_file(path), "class_id,total_test_pixels,correct_pixels,IoU,Precision,Recall\r\n");
}

TEST(ResultsRecord, KeysInBoxOrder) {
  // The metrics are filled in by position, so the order of the struct's fields matters here. Seven
  // different values make a swapped pair of keys show up.
  const MetricsRecord r = results_record(SegmentationMetrics{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7});
  EXPECT_EQ(r, (MetricsRecord{{"OA", 0.1}, {"mIoU", 0.2}, {"Dice", 0.3}, {"Precision", 0.4}, {"Recall", 0.5},
                              {"AA", 0.6}, {"kappa", 0.7}}));
}

}  // namespace
}  // namespace velkor
