// Terminal reporting: exact bytes of the printed lines, number formatting and
// the nvidia-smi query (with stand-in scripts put first on PATH).

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/utils/display.h"
#include "velkor/utils/errors.h"

namespace velkor {
namespace {

// The tests also negate both constants. Negating a NaN flips only its sign bit, and the formatting
// cases expect plain "nan" for either sign, while a negative infinity keeps its minus.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// A zero or negative count gives an empty string, so a bar row with 0 full or 0 light cells needs
// no special case.
std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Each of these block characters takes three bytes in UTF-8. The size of a bar string is therefore
// three times its cell count, and column checks have to go through text_width rather than size().
const std::string FULL = "\u2588";
const std::string LIGHT = "\u2591";

// Runs a printing function against a fresh in-memory stream and returns what it wrote. If the
// function throws, the exception passes through and the text is lost, so tests that check partial
// output hold their own stream instead.
std::string capture(const std::function<void(std::ostream&)>& print) {
  std::ostringstream out;
  print(out);
  return out.str();
}

// Splits on newlines and keeps the piece after the last one, even when it is empty: "a\nb\n" gives
// "a", "b" and "", and an empty text gives one empty string. Callers that count lines must allow
// for that extra piece.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    // When no newline is left, end is npos, so end - start is a huge count that substr cuts at the
    // end of the text. A start equal to the text size is still valid and yields the empty last
    // piece.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Colour codes and _c

TEST(DisplayColours, ConstantsAreTheAnsiCodes) {
  EXPECT_EQ(RESET, "\x1b[0m");
  EXPECT_EQ(BOLD, "\x1b[1m");
  EXPECT_EQ(DIM, "\x1b[2m");
  EXPECT_EQ(CYAN, "\x1b[96m");
  EXPECT_EQ(GREEN, "\x1b[92m");
  EXPECT_EQ(YELLOW, "\x1b[93m");
  EXPECT_EQ(BLUE, "\x1b[94m");
  EXPECT_EQ(MAGENTA, "\x1b[95m");
  EXPECT_EQ(RED, "\x1b[91m");
  EXPECT_EQ(WHITE, "\x1b[97m");
  EXPECT_EQ(GRAY, "\x1b[90m");
  EXPECT_EQ(BAR_WIDTH, 24);
}

TEST(DisplayColours, WrapKeepsCodeOrderAndEndsWithReset) {
  // With no codes the reset is still appended, so even an unstyled call ends by clearing colours.
  EXPECT_EQ(_c("x"), "x\x1b[0m");
  EXPECT_EQ(_c("text", GREEN, BOLD), "\x1b[92m\x1b[1mtext\x1b[0m");
  EXPECT_EQ(_c("text", BOLD, GREEN), "\x1b[1m\x1b[92mtext\x1b[0m");
  // Empty text is not a shortcut: the code and the reset are both still written.
  EXPECT_EQ(_c("", RED), "\x1b[91m\x1b[0m");
  EXPECT_EQ(_c("v", {CYAN, BOLD}), "\x1b[96m\x1b[1mv\x1b[0m");
  // A code is copied as plain text in front of the string and is not checked to be an escape
  // sequence.
  EXPECT_EQ(_c("v", "anything"), "anythingv\x1b[0m");
}

// ---------------------------------------------------------------------------
// Number and text formatting

TEST(DisplayFormat, FixedDecimalsAreCorrectlyRounded) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // The expected text follows from the exact binary value, with ties going to the even digit.
  // 0.03125 and 0.09375 are exact ties, so they end in 2 and 8. 2.675 is stored slightly below the
  // tie and gives 2.67. A negative value that rounds to zero keeps its sign, so -1e-5 becomes
  // -0.0000.
  const Case cases[] = {
      {0.71234, 4, "0.7123"},  {1.0, 4, "1.0000"},       {-0.05, 4, "-0.0500"},
      {0.123456, 4, "0.1235"}, {0.89996, 4, "0.9000"},   {0.04999, 4, "0.0500"},
      {-0.2, 4, "-0.2000"},    {1.3, 4, "1.3000"},       {0.03125, 4, "0.0312"},  // tie: to even
      {0.09375, 4, "0.0938"},  {1e-5, 4, "0.0000"},      {-1e-5, 4, "-0.0000"},
      {123456.789, 4, "123456.7890"},                     {0.1234567, 6, "0.123457"}, {2.675, 2, "2.67"},
      {0.5, 6, "0.500000"},    {2.5, 0, "2"},            {3.5, 0, "4"},
      {NaN, 4, "nan"},         {-NaN, 4, "nan"},         {Inf, 4, "inf"},
      {-Inf, 4, "-inf"},       {1e20, 4, "100000000000000000000.0000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value << " with " << c.decimals;
  }
  // format_metric takes no precision; the result matches format_fixed with four decimals.
  EXPECT_EQ(format_metric(0.71234), "0.7123");
}

TEST(DisplayFormat, RealIsPythonRepr) {
  struct Case {
    double value;
    const char* text;
  };
  // Python's repr prints the fewest digits that read back as the same double, adds ".0" to whole
  // numbers, and switches to exponent form below 1e-4 and from 1e16 on. The pairs 0.0001 and
  // 1e-05, and 1e15 and 1e16, sit on either side of those switches.
  const Case cases[] = {
      {2.0, "2.0"},          {0.5, "0.5"},
      {2.25, "2.25"},        {1.5, "1.5"},
      {1e-05, "1e-05"},      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},                 {1.5e-7, "1.5e-07"},
      {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},   {1.2345e20, "1.2345e+20"},
      {0.1 + 0.2, "0.30000000000000004"},         {1e-4 * 3, "0.00030000000000000003"},
      {-0.0, "-0.0"},        {0.0, "0.0"},
      {-3.0, "-3.0"},        {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {NaN, "nan"},          {-NaN, "nan"},
      {Inf, "inf"},          {-Inf, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_real(c.value), c.text);
}

TEST(DisplayFormat, ThousandsSeparators) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The smallest int64_t is included because its magnitude is one more than the largest int64_t,
  // so negating it in the same type would overflow. -999 checks that no comma lands between the
  // sign and the first digit.
  const Case cases[] = {
      {0, "0"},          {7, "7"},          {999, "999"},
      {1000, "1,000"},   {8578637, "8,578,637"}, {123456, "123,456"},
      {-1234, "-1,234"}, {-999, "-999"},
      {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_thousands(c.value), c.text);
}

TEST(DisplayFormat, IntListAndWidthAndPadding) {
  EXPECT_EQ(format_int_list({3, 7, 12}), "[3, 7, 12]");
  EXPECT_EQ(format_int_list({}), "[]");
  EXPECT_EQ(format_int_list({-1}), "[-1]");

  EXPECT_EQ(text_width(""), 0u);
  EXPECT_EQ(text_width("abc"), 3u);
  EXPECT_EQ(text_width("\u2588\u2591\u03ba\u2192"), 4u);   // multi-byte characters
  EXPECT_EQ(text_width(_c("0.9500", GREEN, BOLD)), 6u);     // codes count for nothing
  // The emoji is four bytes and many terminals draw it two columns wide, but it counts as one
  // here. Width means characters outside colour codes, not terminal columns.
  EXPECT_EQ(text_width("\U0001F600x"), 2u);

  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_left("12345", 3), "12345");  // never cut
  // Padding goes by width, not bytes: the two-byte letter counts as 1, so a field of 3 gets two
  // spaces.
  EXPECT_EQ(pad_right("\u03ba", 3), "\u03ba  ");
  // The filler goes after the reset, so the added space is not coloured.
  EXPECT_EQ(pad_right(_c("x", RED), 2), _c("x", RED) + " ");
}

// ---------------------------------------------------------------------------
// Banners

TEST(DisplayBanners, LineCountsCodesAndPictureSizes) {
  // Each banner is one string laid out as a line of codes, the picture rows, a caption and a
  // reset. That makes printed_lines equal to rows + 3, for example 15 + 3 = 18 for the first case,
  // and both must change together when a picture does.
  struct Case {
    const char* name;
    void (*print)(std::ostream&);
    const std::string* text;
    std::string codes;
    int rows;
    int width;
    std::string caption;
    int printed_lines;
  };
  // U+2800 is the blank Braille pattern. It looks like a space but is a three-byte character, so
  // the captions built from it do not begin with an ordinary space; the last case uses plain
  // spaces.
  const std::string cell = "\u2800";
  const Case cases[] = {
      {"predict", print_predict_start, &VELKOR_PREDICT, CYAN + BOLD, 15, 28, cell + "  Predicting...", 18},
      {"flower", print_visualize_start, &VELKOR_FLOWER, CYAN, 16, 34, cell + "  Visualizing...", 19},
      {"training", print_training_start, &VELKOR_TRAINING, CYAN + BOLD, 7, 43,
       cell + "  Training initiated...", 10},
      {"done", print_training_done, &VELKOR_DONE, GREEN + BOLD, 8, 43, cell + "  Training complete!", 11},
      {"boo", nullptr, &VELKOR_BOO, CYAN + BOLD, 3, 81, "      B  O  O  !", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = *c.text;
    // The last case has no print function, so only its text is checked.
    if (c.print != nullptr) {
      EXPECT_EQ(capture(c.print), text + "\n");  // one newline added
    }

    // Adding the newline here rebuilds what the print functions write, which lets the same line
    // checks cover the case that has only a text.
    const std::vector<std::string> lines = split_lines(text + "\n");
    // This has to be a fatal check, because the fixed indexes below, up to rows + 2, would run
    // past the vector if lines were missing.
    ASSERT_EQ(static_cast<int>(lines.size()) - 1, c.printed_lines);  // last piece is after the final LF
    EXPECT_EQ(lines.front(), c.codes);
    EXPECT_EQ(lines[c.rows + 1], c.caption);
    EXPECT_EQ(lines[c.rows + 2], RESET);
    for (int r = 1; r <= c.rows; ++r) {
      const std::string& row = lines[r];
      EXPECT_EQ(text_width(row), static_cast<std::size_t>(c.width)) << "row " << r;
      // Only Braille patterns: three bytes E2 A0..A3 xx each, no blanks.
      ASSERT_EQ(row.size(), 3u * c.width) << "row " << r;
      for (std::size_t i = 0; i < row.size(); i += 3) {
        // Plain char may be signed, in which case the byte 0xE2 would compare as a negative
        // number. The cast makes the comparison work on the raw byte value.
        EXPECT_EQ(static_cast<unsigned char>(row[i]), 0xE2);
        EXPECT_GE(static_cast<unsigned char>(row[i + 1]), 0xA0);
        EXPECT_LE(static_cast<unsigned char>(row[i + 1]), 0xA3);
      }
    }
  }
  EXPECT_EQ(VELKOR_FLOWER.find(BOLD), std::string::npos);
  // The completion banner is left out of this list because green is its own colour; the other five
  // must not contain it.
  for (const std::string* other : {&VELKOR_LOGO, &VELKOR_PREDICT, &VELKOR_FLOWER, &VELKOR_TRAINING, &VELKOR_BOO}) {
    EXPECT_EQ(other->find(GREEN), std::string::npos);
  }
}

TEST(DisplayBanners, LogoLines) {
  const std::vector<std::string> lines = split_lines(capture(print_logo));
  ASSERT_EQ(lines.size(), 8u);  // 7 printed lines and the empty rest after the last newline
  EXPECT_EQ(lines[0], CYAN + BOLD);
  EXPECT_EQ(lines[1], "  .--.");
  EXPECT_EQ(lines[2], " (o  o)  V E L K O R");
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(lines[3].rfind(" | O  |  ", 0), 0u);
  // The prefix is exactly 9 bytes long, so this demands some text after it without fixing the
  // wording. The next line of the logo is checked the same way.
  EXPECT_GT(lines[3].size(), 9u);
  EXPECT_EQ(lines[4].rfind("  \\--/   ", 0), 0u);
  EXPECT_GT(lines[4].size(), 9u);
  EXPECT_EQ(lines[5], "  ~~~~");
  EXPECT_EQ(lines[6], RESET);
  EXPECT_EQ(lines[7], "");
}

// ---------------------------------------------------------------------------
// Epoch progress bar

TEST(DisplayEpochBar, WorkedExampleBytes) {
  const std::string text = capture([](std::ostream& out) {
    epoch_bar(10, 300, 0.123456, 10, EpochScores{0.95, 0.8, 0.6}, out);
  });
  // The numbers behind the bytes: 10/300 is 3.33 percent, shown as 3%, and 24 * 10/300 is 0.8,
  // which truncates to no full cells. Epoch 10 is a multiple of the interval 10, so the scores and
  // the newline appear. The leading carriage return lets each update overwrite the previous one on
  // the same terminal line.
  const std::string expected = "\r  \x1b[1mEpoch  10/300\x1b[0m | \x1b[93m" + repeat(LIGHT, 24) +
                               "\x1b[0m \x1b[90m  3%\x1b[0m | Loss \x1b[96m0.1235\x1b[0m | "
                               "OA \x1b[92m0.9500\x1b[0m | mIoU \x1b[93m0.8000\x1b[0m | "
                               "\u03ba \x1b[91m0.6000\x1b[0m\n";
  EXPECT_EQ(text, expected);
}

TEST(DisplayEpochBar, PercentCellsColourAndBoundary) {
  struct Case {
    int64_t epoch, total, interval;
    int full;    // full cells
    int light;   // light cells
    const char* pct;
    bool green;
    bool boundary;
  };
  // Percent and cells are both truncated, not rounded, and the percent depends on dividing before
  // multiplying by 100. 29/100 of 24 cells is 6.96, so 6 are full. Past the end the bar grows
  // instead of being capped: 36/24 fills 36 cells and leaves no light ones. Half way is already
  // green, while 149/300 is still yellow.
  const Case cases[] = {
      {29, 100, 20, 6, 18, " 28%", false, false},   // 29/100*100 = 28.999...
      {57, 100, 20, 13, 11, " 56%", true, false},
      {58, 100, 20, 13, 11, " 57%", true, false},
      {87, 300, 20, 6, 18, " 28%", false, false},
      {150, 300, 20, 12, 12, " 50%", true, false},
      {149, 300, 20, 11, 13, " 49%", false, false},
      {300, 300, 7, 24, 0, "100%", true, true},      // last epoch, whatever the interval
      {36, 24, 20, 36, 0, "150%", true, false},      // past the end: boundary only by interval
      {40, 24, 20, 40, 0, "166%", true, true},
      {0, 300, 20, 0, 24, "  0%", false, true},
      {20, 300, 20, 1, 23, "  6%", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.epoch) + "/" + std::to_string(c.total));
    const std::string text = capture([&](std::ostream& out) {
      epoch_bar(c.epoch, c.total, 0.5, c.interval, std::nullopt, out);
    });
    const std::string bar = (c.green ? GREEN : YELLOW) + repeat(FULL, c.full) + repeat(LIGHT, c.light) + RESET;
    const std::string pct = " " + GRAY + c.pct + RESET;
    // The surrounding separators are part of the searched text, so one extra or missing cell on
    // either side of the bar makes the match fail.
    EXPECT_NE(text.find(" | " + bar + pct + " | Loss "), std::string::npos) << text;
    EXPECT_EQ(text.front(), '\r');
    // Without scores, the trailing newline is what marks a boundary, so the last character is
    // enough to tell the two kinds of line apart.
    EXPECT_EQ(text.back() == '\n', c.boundary);
  }
}

TEST(DisplayEpochBar, MetricsOnlyAtBoundaryAndWideCounter) {
  // Scores are passed on every call, so whether they appear depends on the epoch alone.
  auto bar = [](int64_t epoch, int64_t total) {
    return capture(
        [&](std::ostream& out) { epoch_bar(epoch, total, 0.25, 10, EpochScores{0.9, 0.7, 0.6999}, out); });
  };
  // Not a boundary: no metric, no line end.
  const std::string between = bar(5, 300);
  EXPECT_EQ(between.find("OA "), std::string::npos);
  EXPECT_NE(between.back(), '\n');
  // Thresholds on the exact value: 0.9 green, 0.7 yellow, 0.6999 red.
  const std::string at = bar(10, 300);
  // All three scores share the limits 0.9 and 0.7 on this line. The results box uses different
  // ones: an mIoU of 0.7 is yellow here but would be green there.
  EXPECT_NE(at.find("OA " + GREEN + "0.9000" + RESET + " | mIoU " + YELLOW + "0.7000" + RESET +
                    " | \u03ba " + RED + "0.6999" + RESET + "\n"),
            std::string::npos);
  // A boundary without metrics ends after the loss.
  const std::string bare = capture([](std::ostream& out) { epoch_bar(20, 300, 0.25, 20, std::nullopt, out); });
  const std::string tail = " | Loss " + CYAN + "0.2500" + RESET + "\n";
  // Stops the test before the size subtraction below could wrap around on a short text.
  ASSERT_GE(bare.size(), tail.size());
  EXPECT_EQ(bare.substr(bare.size() - tail.size()), tail);
  // The width-3 counter grows; NaN shows as nan in red.
  const std::string wide = capture([](std::ostream& out) {
    // Comparisons with NaN are false, so a NaN score passes neither limit and falls through to
    // red. The loss has no limits and stays cyan.
    epoch_bar(1000, 1000, NaN, 20, EpochScores{NaN, 0.5, 0.5}, out);
  });
  EXPECT_EQ(wide.rfind("\r  " + BOLD + "Epoch 1000/1000" + RESET + " | ", 0), 0u);
  EXPECT_NE(wide.find("Loss " + CYAN + "nan" + RESET), std::string::npos);
  EXPECT_NE(wide.find("OA " + RED + "nan" + RESET), std::string::npos);
}

// ---------------------------------------------------------------------------
// Configuration and results boxes

TEST(DisplayBoxes, ConfigBoxBytes) {
  const std::string rule = BOLD + repeat("\u2550", 60) + RESET + "\n";
  const std::string text = capture([](std::ostream& out) {
    // Keys are padded to 14 characters before the colon. "Device" gets 8 spaces, a 14-character
    // key gets none, and the 16-character key is kept whole and pushes its colon out of line.
    print_config_box("VELKOR Predict",
                     {{"Device", "cpu"}, {"Exactly14chars", "v"}, {"Sixteen chars xx", "w"}, {"Model", "m.pkl"}},
                     out);
  });
  EXPECT_EQ(text, "\n" + rule + "  " + BOLD + CYAN + "VELKOR Predict" + RESET + "\n" +
                      "  Device        : cpu\n"
                      "  Exactly14chars: v\n"
                      "  Sixteen chars xx: w\n"
                      "  Model         : m.pkl\n" +
                      rule);
  // With no entries the title is followed directly by the closing rule, so the box still has both
  // rules.
  EXPECT_EQ(capture([](std::ostream& out) { print_config_box("T", {}, out); }),
            "\n" + rule + "  " + BOLD + CYAN + "T" + RESET + "\n" + rule);
}

TEST(DisplayBoxes, ResultsBoxBytes) {
  const std::string rule = BOLD + GREEN + repeat("\u2500", 42) + RESET + "\n";
  const std::string text = capture([](std::ostream& out) { print_results_box({{"OA", 0.9123}}, "soft", out); });
  // 0.9123 * 20 is 18.246, which gives 18 full and 2 light cells. This bar is 20 cells long,
  // unlike the 24 of the epoch bar.
  EXPECT_EQ(text, "\n" + rule + BOLD + GREEN + "  Test Results [soft]" + RESET + "\n" + rule +
                      "  OA           \x1b[92m\x1b[1m0.9123\x1b[0m  \x1b[92m" + repeat(FULL, 18) + repeat(LIGHT, 2) +
                      "\x1b[0m\n" + rule + "\n");
  // An empty mode drops the whole bracket, including the space before it. With no rows the last
  // two rules follow each other, and the blank line at the end remains.
  const std::string empty = capture([](std::ostream& out) { print_results_box({}, "", out); });
  EXPECT_EQ(empty, "\n" + rule + BOLD + GREEN + "  Test Results" + RESET + "\n" + rule + rule + "\n");
}

TEST(DisplayBoxes, ResultsColourRulesAndBars) {
  struct Case {
    const char* key;
    double value;
    std::string colour;
    const char* shown;
    int full;
    int light;
  };
  // Limits depend on the key: 0.9 and 0.75 for OA, 0.65 and 0.45 for mIoU, 0.85 and 0.65 for
  // kappa. Dice turns green at 0.7, Recall stays yellow even at 0, and F1 is white. Colour and bar
  // use the exact value, so 0.89996 prints as 0.9000 yet is yellow with 17 cells. Light cells are
  // 20 minus full: -0.2 gives -4 full, drawn as none, and 24 light.
  const Case cases[] = {
      {"OA", 0.9, GREEN, "0.9000", 18, 2},        {"OA", 0.8999, YELLOW, "0.8999", 17, 3},
      {"OA", 0.75, YELLOW, "0.7500", 15, 5},      {"OA", 0.7499, RED, "0.7499", 14, 6},
      {"OA", 0.89996, YELLOW, "0.9000", 17, 3},   {"mIoU", 0.65, GREEN, "0.6500", 13, 7},
      {"mIoU", 0.45, YELLOW, "0.4500", 9, 11},    {"AA", 0.4499, RED, "0.4499", 8, 12},
      {"kappa", 0.85, GREEN, "0.8500", 17, 3},    {"kappa", 0.65, YELLOW, "0.6500", 13, 7},
      {"kappa", 0.6499, RED, "0.6499", 12, 8},    {"kappa", -0.2, RED, "-0.2000", 0, 24},
      {"Dice", 0.7, GREEN, "0.7000", 14, 6},      {"Precision", 0.6999, YELLOW, "0.6999", 13, 7},
      {"Recall", 0.0, YELLOW, "0.0000", 0, 20},   {"F1", 0.99, WHITE, "0.9900", 19, 1},
      {"OA", 1.0, GREEN, "1.0000", 20, 0},        {"OA", 0.04999, RED, "0.0500", 0, 20},
      {"OA", 1.3, GREEN, "1.3000", 26, 0},        {"OA", 0.999, GREEN, "0.9990", 19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.shown);
    const std::string text = capture([&](std::ostream& out) { print_results_box({{c.key, c.value}}, "", out); });
    // The key is padded on its own before any colour is added, so the row can be built here
    // exactly as it should appear.
    const std::string row = "  " + pad_right(c.key, 12) + " " + c.colour + BOLD + c.shown + RESET + "  " +
                            c.colour + repeat(FULL, c.full) + repeat(LIGHT, c.light) + RESET + "\n";
    EXPECT_NE(text.find(row), std::string::npos) << text;
  }
}

TEST(DisplayBoxes, ResultsRowsKeepInsertionOrderAndLongKeys) {
  const std::string text = capture([](std::ostream& out) {
    // The keys are deliberately out of alphabetical order, which would put OA before kappa, so a
    // sorting container in the printing path would show up here.
    print_results_box({{"kappa", 0.5}, {"OA", 0.5}, {"AVeryLongMetricKey", 0.5}}, "", out);
  });
  const std::size_t kappa = text.find("  kappa ");
  const std::size_t oa = text.find("  OA ");
  ASSERT_NE(kappa, std::string::npos);
  ASSERT_NE(oa, std::string::npos);
  EXPECT_LT(kappa, oa);
  // A key longer than the 12-character column is printed whole with a single space after it. It
  // matches no colour rule and therefore gets white.
  EXPECT_NE(text.find("  AVeryLongMetricKey " + WHITE), std::string::npos);
}

TEST(DisplayBoxes, NonFiniteValueFailsAtItsRow) {
  for (double bad : {NaN, Inf, -Inf}) {
    // The stream lives outside the throwing call, so the rows written before the failure can still
    // be read afterwards.
    std::ostringstream out;
    // The two kinds of bad value raise different types, the same split Python makes when it
    // converts NaN or infinity to an integer. Callers that want to handle both must catch both.
    if (std::isnan(bad)) {
      EXPECT_THROW(print_results_box({{"OA", 0.5}, {"mIoU", bad}, {"AA", 0.5}}, "", out), ValueError);
    } else {
      EXPECT_THROW(print_results_box({{"OA", 0.5}, {"mIoU", bad}, {"AA", 0.5}}, "", out), std::overflow_error);
    }
    const std::string text = out.str();
    EXPECT_NE(text.find("  OA "), std::string::npos);       // earlier row written
    EXPECT_EQ(text.find("mIoU"), std::string::npos);        // failing row not
    EXPECT_EQ(text.find("  AA "), std::string::npos);
    // The output stops right after a complete line, which shows that a bad value is detected
    // before any part of its row is written.
    EXPECT_EQ(text.substr(text.size() - 1), "\n");
  }
}

// ---------------------------------------------------------------------------
// Per-class IoU table

TEST(DisplayPerClassIou, LineBytes) {
  const std::string head = "\n" + BOLD + "  Per-class IoU:" + RESET + "\n";
  const std::string with_counts = capture([](std::ostream& out) {
    print_per_class_iou(ClassIous{{3, 0.8123}, {1, 0.04}}, PixelCounts{{3, 412}, {1, 19}}, out);
  });
  // The bar is filled up to 20 columns with spaces, not light cells. 0.8123 * 20 gives 16 blocks
  // and 4 spaces; 0.04 * 20 is 0.8, so there is no block, just an empty colour pair and 20 spaces.
  // Rows follow the order given, 3 before 1, and counts are right-aligned in 5 places.
  EXPECT_EQ(with_counts, head +
                             "  Class  3  \x1b[92m0.8123\x1b[0m  \x1b[92m" + repeat(FULL, 16) + "\x1b[0m" +
                             "    " + "  \x1b[90m(  412 px)\x1b[0m\n" +
                             "  Class  1  \x1b[91m0.0400\x1b[0m  \x1b[91m\x1b[0m" + std::string(20, ' ') +
                             "  \x1b[90m(   19 px)\x1b[0m  \x1b[93m\u26a0 few pixels\x1b[0m\n" + "\n");
  const std::string plain = capture([](std::ostream& out) { print_per_class_iou(ClassIous{{12, 1.0}}, std::nullopt, out); });
  EXPECT_EQ(plain, head + "  Class 12  \x1b[92m1.0000\x1b[0m  \x1b[92m" + repeat(FULL, 20) + "\x1b[0m\n\n");
  // Absent counts and an empty count map must look the same when there are no classes: the heading
  // and the blank line that closes the table.
  for (const auto& counts : {std::optional<PixelCounts>(), std::optional<PixelCounts>(PixelCounts{})}) {
    EXPECT_EQ(capture([&](std::ostream& out) { print_per_class_iou(ClassIous{}, counts, out); }), head + "\n");
  }
}

TEST(DisplayPerClassIou, ColoursCountsAndAlignment) {
  const ClassIous ious = {{7, 0.8},   {8, 0.7999}, {9, 0.5},  {10, 0.4999},
                          {11, 0.79996}, {2, 0.0},  {123, 0.3}, {4, 0.95}};
  // Class 9 is left out on purpose. Classes 7 and 4, with 20 and 19 pixels, sit on either side of
  // the limit for the warning.
  const PixelCounts counts = {{7, 20}, {8, 1234567}, {10, 0}, {11, 5}, {2, 100}, {123, 40}, {4, 19}};
  const std::vector<std::string> lines = split_lines(capture([&](std::ostream& out) {
    print_per_class_iou(ious, counts, out);
  }));
  // The 4 extra pieces are the blank line and heading before the rows, and the closing blank line
  // and the empty rest after them. Rows therefore start at index 2.
  ASSERT_EQ(lines.size(), ious.size() + 4);
  struct Expect {
    std::string start;
    std::string count;
    bool flagged;
  };
  // Green starts at 0.8 and yellow at 0.5. A count wider than 5 digits, such as 1234567, is
  // printed in full and extends to the right, so the start of its column does not move.
  const Expect expect[] = {
      {"  Class  7  " + GREEN + "0.8000", "(   20 px)", false},
      {"  Class  8  " + YELLOW + "0.7999", "(1234567 px)", false},
      {"  Class  9  " + YELLOW + "0.5000", "(    0 px)", true},   // missing: counts 0
      {"  Class 10  " + RED + "0.4999", "(    0 px)", true},
      {"  Class 11  " + YELLOW + "0.8000", "(    5 px)", true},    // colour from the exact value
      {"  Class  2  " + RED + "0.0000", "(  100 px)", false},
      {"  Class 123  " + RED + "0.3000", "(   40 px)", false},
      {"  Class  4  " + GREEN + "0.9500", "(   19 px)", true},
  };
  std::size_t column = std::string::npos;
  for (std::size_t i = 0; i < ious.size(); ++i) {
    const std::string& line = lines[i + 2];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind(expect[i].start, 0), 0u);
    const std::size_t at = line.find(GRAY + expect[i].count + RESET);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(line.find("\u26a0 few pixels") != std::string::npos, expect[i].flagged);
    // The count column starts at the same screen position for ids of at
    // most two digits; id 123 shifts its line by one.
    const std::size_t screen = text_width(line.substr(0, at));
    if (ious[i].first < 100) {
      // The first row sets the reference column and the later ones are compared with it. This
      // relies on the first class having a short id.
      if (column == std::string::npos) column = screen;
      EXPECT_EQ(screen, column);
    } else {
      EXPECT_EQ(screen, column + 1);
    }
  }
}

TEST(DisplayPerClassIou, MapOverloadAndNonFinite) {
  // std::map iterates in key order, so class 1 is printed first although it is listed second here.
  const std::map<int64_t, double> ious = {{2, 0.5}, {1, 0.9}};
  const std::string text = capture([&](std::ostream& out) { print_per_class_iou(ious, std::nullopt, out); });
  EXPECT_LT(text.find("Class  1"), text.find("Class  2"));

  std::ostringstream out;
  EXPECT_THROW(print_per_class_iou(ClassIous{{1, 0.5}, {2, NaN}}, std::nullopt, out), ValueError);
  EXPECT_NE(out.str().find("Class  1"), std::string::npos);
  EXPECT_EQ(out.str().find("Class  2"), std::string::npos);
  EXPECT_THROW(print_per_class_iou(ClassIous{{1, Inf}}, PixelCounts{}, out), std::overflow_error);
}

// ---------------------------------------------------------------------------
// Node and forest lines, GPU statistics

// Puts a stand-in nvidia-smi (or none) first on PATH for one test.
class GpuToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    saved_path_ = path ? path : "";
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/velkor_display_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    // rmdir deletes only empty directories, so the script has to go first. If no script was
    // installed, the failed removal is ignored.
    std::remove((dir_ + "/nvidia-smi").c_str());
    rmdir(dir_.c_str());
  }
  // The stand-in: a shell script with `body`, first on PATH.
  void install_tool(const std::string& body, mode_t mode = 0755) {
    const std::string file = dir_ + "/nvidia-smi";
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing before it is made executable and run. Opening it also truncates
    // the script of an earlier case.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    chmod(file.c_str(), mode);
    // PATH is rebuilt from the saved value, which undoes any earlier isolation and lets scripts
    // find external commands such as sleep.
    setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
  }
  // PATH holds only the temporary directory.
  void isolate_path() { setenv("PATH", dir_.c_str(), 1); }
  // No tool anywhere on PATH.
  void remove_tool() {
    std::remove((dir_ + "/nvidia-smi").c_str());
    isolate_path();
  }

  std::string saved_path_;
  std::string dir_;
};

class DisplayGpuStats : public GpuToolFixture {};

TEST_F(DisplayGpuStats, StandInTools) {
  struct Case {
    const char* name;
    const char* script;  // nullptr: no tool on PATH
    const char* expected;
    mode_t mode;
  };
  // The tool reports temperature, utilisation, used and total memory, while the text shows
  // utilisation last: 45, 17, 1234, 8192 becomes 45°C, 1234 / 8192 MB, 17%. Fields stay text, so
  // [N/A] passes through. An answer without exactly four fields, and any failure of the tool
  // listed here, gives an empty string instead of an exception.
  const Case cases[] = {
      {"clean", "echo '45, 17, 1234, 8192'", "GPU 45\u00b0C | 1234 / 8192 MB | 17% util", 0755},
      {"messy whitespace", "printf '  45 ,\\t17,1234 ,  8192 \\n\\n'",
       "GPU 45\u00b0C | 1234 / 8192 MB | 17% util", 0755},
      {"[N/A] field", "echo '45, [N/A], 1234, 8192'", "GPU 45\u00b0C | 1234 / 8192 MB | [N/A]% util", 0755},
      {"exact arguments",
       "[ \"$#\" = 2 ] && [ \"$1\" = --query-gpu=temperature.gpu,utilization.gpu,memory.used,memory.total ] && "
       "[ \"$2\" = --format=csv,noheader,nounits ] && echo '1, 2, 3, 4'",
       "GPU 1\u00b0C | 3 / 4 MB | 2% util", 0755},
      {"error output ignored", "echo 'warning: noisy driver' >&2; echo '45, 17, 1234, 8192'",
       "GPU 45\u00b0C | 1234 / 8192 MB | 17% util", 0755},
      {"two GPUs", "echo '45, 17, 1234, 8192'; echo '50, 3, 10, 8192'", "", 0755},
      {"three fields", "echo '45, 17, 1234'", "", 0755},
      {"no output", "true", "", 0755},
      {"non-zero exit", "echo '45, 17, 1234, 8192'; exit 3", "", 0755},
      {"invalid UTF-8", "printf '45, 17, 1234, 8192\\377\\n'", "", 0755},
      {"not executable", "echo '45, 17, 1234, 8192'", "", 0644},
      {"missing tool", nullptr, "", 0755},
      // Output first, then hangs: killed at the 5-second limit, nothing shown.
      {"time-out", "echo '45, 17, 1234, 8192'; sleep 30", "", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script == nullptr) {
      remove_tool();
    } else {
      install_tool(c.script, c.mode);
      // A non-executable match is skipped by the PATH search; keep any real
      // tool out of reach.
      if (c.mode != 0755) isolate_path();
    }
    // The tool changes between iterations within one process, so gpu_stats has to query again on
    // each call; a cached answer would fail the later cases.
    EXPECT_EQ(gpu_stats(), c.expected);
  }
}

class DisplayForestLines : public GpuToolFixture {};

TEST_F(DisplayForestLines, DoneLineWithAndWithoutGpu) {
  // The forest index counts from 0 and is shown from 1. The third score, 0.89996, is printed as
  // 0.9000 but coloured yellow, because the limit of 0.9 is applied before rounding.
  const std::string first =
      "  \x1b[92m\u2713\x1b[0m Forest 1/5 done  Best @ epoch \x1b[1m120\x1b[0m"
      "  mIoU \x1b[92m0.7123\x1b[0m  OA \x1b[93m0.9000\x1b[0m  AA \x1b[93m0.7000\x1b[0m  \u03ba \x1b[91m-0.0500\x1b[0m";
  install_tool("echo '45, 17, 1234, 8192'");
  EXPECT_EQ(forest_done_line(0, 5, 0.71234, 120, 0.89996, 0.7, -0.05, "1m 23s"),
            first + "\n    \x1b[90m1m 23s elapsed | GPU 45\u00b0C | 1234 / 8192 MB | 17% util\x1b[0m");
  remove_tool();
  // Without a GPU text the separator disappears too, leaving only the elapsed time. The returned
  // text has no final newline in either case.
  EXPECT_EQ(forest_done_line(0, 5, 0.71234, 120, 0.89996, 0.7, -0.05, "1m 23s"),
            first + "\n    \x1b[90m1m 23s elapsed\x1b[0m");
}

TEST_F(DisplayForestLines, DoneLineThresholds) {
  // Keeps a real tool on the machine from being run for each case and from adding its output to
  // the line.
  remove_tool();
  struct Case {
    double miou, oa, aa, kappa;
    std::string miou_col, oa_col, aa_col, k_col;
  };
  // The first two rows sit exactly on the green and yellow limits and the third just below yellow.
  // OA turns yellow at 0.7 here, against 0.75 in the results box, so the two sets of limits cannot
  // be merged without changing output. NaN meets no limit and is red.
  const Case cases[] = {
      {0.65, 0.9, 0.9, 0.85, GREEN, GREEN, GREEN, GREEN},
      {0.45, 0.7, 0.7, 0.65, YELLOW, YELLOW, YELLOW, YELLOW},
      {0.4499, 0.6999, 0.6999, 0.6499, RED, RED, RED, RED},
      {NaN, NaN, NaN, NaN, RED, RED, RED, RED},
  };
  for (const Case& c : cases) {
    const std::string line = forest_done_line(2, 3, c.miou, 7, c.oa, c.aa, c.kappa, "5s");
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" Forest 3/3 done "), std::string::npos);
    EXPECT_NE(line.find("  mIoU " + c.miou_col), std::string::npos);
    EXPECT_NE(line.find("  OA " + c.oa_col), std::string::npos);
    EXPECT_NE(line.find("  AA " + c.aa_col), std::string::npos);
    EXPECT_NE(line.find("  \u03ba " + c.k_col), std::string::npos);
  }
}

TEST(DisplayNodeLines, NodeBannerBytes) {
  const std::string rule = "\x1b[1m\x1b[95m" + repeat("\u2550", 60) + "\x1b[0m";
  // The 3 after "Local classes" is the length of the class list; the argument 4 that follows the
  // list appears nowhere in the text. Pixel counts are printed without thousands separators, and
  // the text ends at the rule with no newline.
  EXPECT_EQ(node_banner("root", {2, 5, 9}, 4, 120, 5, "focal", 2.0, 123456, 6789),
            "\n" + rule + "\n  \x1b[1mNode\x1b[0m \x1b[96m'root'\x1b[0m\n" +
                "  Classes       : [2, 5, 9]\n"
                "  Local classes : 3   Epochs: 120   Forests: 5   Loss: focal \u03b3=2.0\n"
                "  Train pixels  : 123456   Val pixels: 6789\n" +
                rule);
  struct Case {
    const char* loss;
    double gamma;
    const char* shown;
  };
  // The gamma is shown when the loss name contains "focal" anywhere, in lower case only, so
  // "my_focal_v2" has it and "Focal" does not. It is written in the repr style of format_real,
  // hence 2.0 and 1e-05.
  const Case cases[] = {
      {"focal", 1.5, "focal \u03b3=1.5"}, {"focal", 1e-5, "focal \u03b3=1e-05"},
      {"my_focal_v2", 3.0, "my_focal_v2 \u03b3=3.0"}, {"Focal", 2.0, "Focal"},
      {"ce", 2.0, "ce"}, {"squared_ce", 1.5, "squared_ce"}, {"dice", 2.0, "dice"},
  };
  for (const Case& c : cases) {
    const std::string text = node_banner("root_L", {}, 1, 10, 3, c.loss, c.gamma, 0, 0);
    EXPECT_NE(text.find("  Local classes : 0   Epochs: 10   Forests: 3   Loss: " + std::string(c.shown) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  Classes       : []\n"), std::string::npos);
  }
}

TEST(DisplayNodeLines, ForestBannerBytes) {
  // Index 0 of 5 is shown as 1/5. The text starts with a newline for spacing but does not end with
  // one, so the caller has to finish the line.
  EXPECT_EQ(forest_banner(0, 5, 42, "root"), "\n  \x1b[1m\x1b[96m\u2500\u2500 Forest 1/5\x1b[0m  seed=42  node='root'");
  EXPECT_EQ(forest_banner(2, 3, 44, "root_L_R"),
            "\n  \x1b[1m\x1b[96m\u2500\u2500 Forest 3/3\x1b[0m  seed=44  node='root_L_R'");
}

// ---------------------------------------------------------------------------
// Save confirmation and next-command hints

TEST(DisplaySaveAndNext, Bytes) {
  const std::string text = capture([](std::ostream& out) {
    print_save_and_next("out/", "best_model.pth", "data dir/scene.mat", "gt.mat", 0.2, 0.1, out);
  });
  // Directory and file name are joined with a slash whatever the directory ends with, so "out/"
  // gives "out//best_model.pth". The --out-dir lines repeat the directory exactly as it was
  // passed.
  const std::string expected =
      "\n\x1b[92m\x1b[1m  Saved \u2192\x1b[0m out//best_model.pth\n"
      "\n\x1b[1m\x1b[96m  What's next?\x1b[0m\n"
      "\n\x1b[90m  # Evaluate all routing modes:\x1b[0m\n"
      "  velkor predict \\\n"
      "    --data  data dir/scene.mat \\\n"
      "    --gt    gt.mat \\\n"
      "    --model out//best_model.pth \\\n"
      "    --routing all --out-dir out/\n"
      "\n\x1b[90m  # Visualize predictions:\x1b[0m\n"
      "  velkor visualize \\\n"
      "    --data  data dir/scene.mat \\\n"
      "    --gt    gt.mat \\\n"
      "    --model out//best_model.pth \\\n"
      "    --out-dir out/\n"
      "\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(split_lines(text).size(), 20u);  // 19 lines and the empty rest
  // The ratios never change the output.
  EXPECT_EQ(capture([](std::ostream& out) {
              print_save_and_next("out/", "best_model.pth", "data dir/scene.mat", "gt.mat", 0.5, 0.3, out);
            }),
            text);
  const std::string dot = capture([](std::ostream& out) {
    print_save_and_next(".", "vuze_models.pkl", "d.mat", "g.mat", 0.2, 0.1, out);
  });
  // The leading space and trailing newline tie this match to the line that confirms the save,
  // since the --model lines end in a backslash. The next check covers the joined path in the
  // predict command, where --routing follows it.
  EXPECT_NE(dot.find(" ./vuze_models.pkl\n"), std::string::npos);
  EXPECT_NE(dot.find("--model ./vuze_models.pkl \\\n    --routing"), std::string::npos);
}

}  // namespace
}  // namespace velkor
