/*
 * Turns a program's command line into values written straight into the variables registered for
 * them, with messages in argparse's style. The add functions fill one shared State with options,
 * and the require functions queue checks that hold pointers to those variables, so the variables
 * must outlive parse. Both have to be called before parse, which screens the raw arguments, lets
 * CLI11 split them as plain text, converts that text itself, then looks for missing and unknown
 * arguments and runs the checks last. Problems found on the way travel as an OptionError to the
 * end of parse, which prints the usage text and gives exit code 2.
 */
#include "velkor/option_parser.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "velkor/utils/display.h"

namespace velkor {

namespace fs = std::filesystem;

namespace {

// Decides which target pointer of an Option is set and how parse converts the option's text; Text
// and Choice share the same pointer.
enum class Kind { Text, OptionalText, Integer, Real, Choice, Flag };

// An option error: the text after "prog: error: ".
struct OptionError {
  // Without the program's name, because the helpers that throw it don't know it; parse adds the
  // prefix when it catches the error.
  std::string message;
};

// A number as a person would write it in a message: 0, 0.5, 1e-05, 10000, nan.
std::string number_text(double value) {
  std::string text = format_real(value);
  // Cuts a trailing ".0", so "10000.0" becomes "10000" while "0.5" stays as it is.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// A value quoted for a message; very long values are cut (a number of
// thousands of digits says nothing more than its first few).
std::string quoted(const std::string& value) {
  // A value of 40 characters is still shown whole; one of 41 shows its first 20 and the count.
  if (value.size() <= 40) return "'" + value + "'";
  return "'" + value.substr(0, 20) + "...' (" + std::to_string(value.size()) + " characters)";
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n\r\f\v");
  // A text of blanks only has no first character to start from, so it becomes empty here, and the
  // number readers refuse it as invalid.
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

// Reads a whole number the way Python's int() does (surrounding blanks and a
// leading "+" allowed); a value beyond int64 is an error, never clamped.
int64_t to_integer(const std::string& name, const std::string& raw) {
  std::string text = trimmed(raw);
  // std::from_chars accepts a leading "-" but neither blanks nor a "+", so both are removed before
  // it runs.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be used up: "12a" stops at the "a" and is invalid. On overflow from_chars
  // still moves past all the digits, so a number of thirty digits passes this test and gets the
  // range message below, while the same digits followed by "x" are invalid.
  if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw OptionError{"argument " + name + ": invalid int value: " + quoted(raw)};
  // from_chars leaves value untouched on overflow, so without this test the result would be a
  // silent 0.
  if (ec == std::errc::result_out_of_range)
    throw OptionError{"argument " + name + ": " + quoted(raw) + " is out of range (from " +
                      std::to_string(std::numeric_limits<int64_t>::min()) + " to " +
                      std::to_string(std::numeric_limits<int64_t>::max()) + ")"};
  return value;
}

// Reads a real number the way Python's float() does: "nan", "inf" and
// overflowing exponents (giving inf) read; hexadecimal does not.
double to_real(const std::string& name, const std::string& raw) {
  const std::string text = trimmed(raw);
  // std::strtod would read "0x10" as 16, so any "x" is refused before it is called.
  if (text.empty() || text.find_first_of("xX") != std::string::npos)
    throw OptionError{"argument " + name + ": invalid float value: " + quoted(raw)};
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it can't use; "1.5abc" ends at the "a" and is refused.
  if (end != text.c_str() + text.size())
    throw OptionError{"argument " + name + ": invalid float value: " + quoted(raw)};
  return value;
}

}  // namespace

// Holds what was registered, in order of registration. Help, usage and parse all walk the options
// in that order, and parse pairs each one with its raw text by index.
struct OptionParser::State {
  struct Option {
    std::string name;
    std::string help;
    Kind kind = Kind::Text;
    bool required = false;
    std::vector<std::string> choices;
    // Only the pointer that matches kind is set, the others stay null. They point at the caller's
    // variables and own nothing.
    std::string* text = nullptr;
    std::optional<std::string>* optional_text = nullptr;
    int64_t* integer = nullptr;
    double* real = nullptr;
    bool* flag = nullptr;
  };

  std::string description;
  std::vector<Option> options;
  // Each check returns an empty string when satisfied, otherwise the message to show. They run in
  // the order they were added.
  std::vector<std::function<std::string()>> checks;

  // The returned reference points into the vector and is good only until the next add, so callers
  // finish setting up the option at once. A name registered twice is a programming error and
  // throws std::logic_error, which parse doesn't turn into a message.
  Option& add(const std::string& name, Kind kind, const std::string& help) {
    for (const Option& o : options)
      if (o.name == name) throw std::logic_error("OptionParser: option " + name + " added twice");
    Option o;
    o.name = name;
    o.kind = kind;
    o.help = help;
    options.push_back(std::move(o));
    return options.back();
  }

  // "--out-dir" -> "OUT_DIR"; a choice shows its values as argparse does.
  static std::string metavar(const Option& o) {
    if (o.kind == Kind::Choice) {
      std::string text = "{";
      for (size_t i = 0; i < o.choices.size(); ++i) text += (i ? "," : "") + o.choices[i];
      return text + "}";
    }
    std::string text = o.name.substr(o.name.find_first_not_of('-'));
    for (char& ch : text) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  }

  // Whether `arg` is an option given alone that needs a value after it.
  bool takes_value(const std::string& arg) const {
    // Compares the whole argument, so "--name=value" gives false: it already carries its value.
    for (const Option& o : options)
      if (o.name == arg) return o.kind != Kind::Flag;
    return false;
  }

  // Whether `arg` is an option of the program (alone or as "--name=value"),
  // or help: never the value of another option, as in argparse.
  bool names_option(const std::string& arg) const {
    auto names = [&arg](const std::string& name) {
      // The "=" is part of the prefix, so "--database" doesn't count as "--data". A negative
      // number such as "-5" matches nothing unless registered, and can therefore follow an option
      // as its value.
      return arg == name || arg.rfind(name + "=", 0) == 0;
    };
    if (arg == "-h" || names("--help")) return true;
    for (const Option& o : options)
      if (names(o.name)) return true;
    return false;
  }

  static std::string invocation(const Option& o) {
    return o.kind == Kind::Flag ? o.name : o.name + " " + metavar(o);
  }

  std::string help_text(const std::string& prog, const std::string& usage) const {
    // Help texts start in column 24; a longer invocation puts its help on the next line.
    const size_t column = 24;
    auto line = [&](const std::string& invocation, const std::string& help) {
      std::string text = "  " + invocation;
      if (help.empty()) return text + "\n";
      // Asks for at least two blanks before the help: an invocation of 22 characters, indent
      // included, stays on the line, one of 23 does not.
      if (text.size() + 2 > column) return text + "\n" + std::string(column, ' ') + help + "\n";
      return text + std::string(column - text.size(), ' ') + help + "\n";
    };
    // The usage text ends with its own line break, so the one before "options:" leaves an empty
    // line between them.
    std::string text = description + "\n\n" + usage + "\noptions:\n";
    text += line("-h, --help", "show this help message and exit");
    for (const Option& o : options) text += line(invocation(o), o.help);
    (void)prog;
    return text;
  }
};

OptionParser::OptionParser(std::string description) : state_(std::make_unique<State>()) {
  state_->description = std::move(description);
}

// Defined here, where State is a complete type, because the unique_ptr needs that to delete it.
OptionParser::~OptionParser() = default;

// Stores the target's address. parse writes to it only when the option is given, so the value it
// holds beforehand is the default.
void OptionParser::add(const std::string& name, std::string& target, const std::string& help, bool required) {
  State::Option& o = state_->add(name, Kind::Text, help);
  o.text = &target;
  o.required = required;
}

void OptionParser::add(const std::string& name, std::optional<std::string>& target, const std::string& help) {
  state_->add(name, Kind::OptionalText, help).optional_text = &target;
}

void OptionParser::add(const std::string& name, int64_t& target, const std::string& help) {
  state_->add(name, Kind::Integer, help).integer = &target;
}

void OptionParser::add(const std::string& name, double& target, const std::string& help) {
  state_->add(name, Kind::Real, help).real = &target;
}

void OptionParser::add_choice(const std::string& name, std::string& target, const std::vector<std::string>& choices,
                              const std::string& help) {
  State::Option& o = state_->add(name, Kind::Choice, help);
  o.text = &target;
  o.choices = choices;
}

void OptionParser::add_flag(const std::string& name, bool& target, const std::string& help) {
  state_->add(name, Kind::Flag, help).flag = &target;
}

// Keeps the address of value, not its present content, so the check sees the number after parsing.
// A default is checked too when the option is absent. Passing a temporary would leave the pointer
// dangling.
void OptionParser::require_at_least(const std::string& name, const int64_t& value, int64_t minimum) {
  const int64_t* v = &value;
  add_check([name, v, minimum]() -> std::string {
    if (*v >= minimum) return "";
    return "argument " + name + ": must be at least " + std::to_string(minimum) + " (got " + std::to_string(*v) +
           ")";
  });
}

void OptionParser::require_between(const std::string& name, const int64_t& value, int64_t low, int64_t high) {
  const int64_t* v = &value;
  add_check([name, v, low, high]() -> std::string {
    if (*v >= low && *v <= high) return "";
    return "argument " + name + ": must be a whole number from " + std::to_string(low) + " to " +
           std::to_string(high) + " (got " + std::to_string(*v) + ")";
  });
}

// An infinite bound means no limit on that side, but the value itself must be finite in every
// case. The wording is built once from the bounds: low 0 exclusive with high 10000 inclusive reads
// "a number greater than 0 and at most 10000".
void OptionParser::require_range(const std::string& name, const double& value, double low, double high,
                                 bool low_inclusive, bool high_inclusive) {
  const double* v = &value;
  std::string accepted = "a finite number";
  const std::string low_text = (low_inclusive ? "at least " : "greater than ") + number_text(low);
  const std::string high_text = (high_inclusive ? "at most " : "less than ") + number_text(high);
  if (std::isfinite(low) && std::isfinite(high) && low_inclusive && high_inclusive)
    accepted = "a number from " + number_text(low) + " to " + number_text(high);
  else if (std::isfinite(low) && std::isfinite(high))
    accepted = "a number " + low_text + " and " + high_text;
  else if (std::isfinite(low))
    accepted = "a finite number " + low_text;
  else if (std::isfinite(high))
    accepted = "a finite number " + high_text;
  add_check([name, v, low, high, low_inclusive, high_inclusive, accepted]() -> std::string {
    const double x = *v;
    // The finite test is needed besides the comparisons: with an infinite inclusive upper bound,
    // infinity would otherwise pass.
    const bool fits = std::isfinite(x) && (low_inclusive ? x >= low : x > low) &&
                      (high_inclusive ? x <= high : x < high);
    if (fits) return "";
    return "argument " + name + ": must be " + accepted + " (got " + number_text(x) + ")";
  });
}

// The predicate is stored in the check and called during parse, so whatever it captures must live
// until then.
void OptionParser::require_text(const std::string& name, const std::string& value,
                                std::function<bool(const std::string&)> accepts, const std::string& accepted) {
  const std::string* v = &value;
  add_check([name, v, accepts = std::move(accepts), accepted]() -> std::string {
    if (accepts(*v)) return "";
    return "argument " + name + ": must be " + accepted + " (got " + quoted(*v) + ")";
  });
}

// The two range checks are queued first, so the sum is only reached with both ratios finite and
// within 0 to 1.
void OptionParser::require_split_ratios(const double& train_ratio, const double& val_ratio) {
  require_range("--train_ratio", train_ratio, 0.0, 1.0);
  require_range("--val_ratio", val_ratio, 0.0, 1.0);
  const double* train = &train_ratio;
  const double* val = &val_ratio;
  add_check([train, val]() -> std::string {
    // The small allowance absorbs floating-point rounding in ratios meant to sum to exactly 1; 0.8
    // and 0.3 are still refused.
    if (*train + *val <= 1.0 + 1e-9) return "";
    return "arguments --train_ratio and --val_ratio: must sum to at most 1 (got " + format_real(*train) + " + " +
           format_real(*val) + ")";
  });
}

void OptionParser::require_seed(const int64_t& seed) {
  // The upper bound is 4294967295, the largest unsigned 32-bit number. The shift is done in 64
  // bits because shifting a 32-bit int by 32 is undefined.
  require_between("--seed", seed, 0, (int64_t{1} << 32) - 1);
}

void OptionParser::require_learning_rate(const std::string& name, const double& value) {
  // Zero is refused, 10000 itself is accepted.
  require_range(name, value, 0.0, 1e4, /*low_inclusive=*/false);
}

void OptionParser::require_focal_gamma(const std::string& loss, const double& focal_gamma) {
  const std::string* loss_name = &loss;
  const double* gamma = &focal_gamma;
  add_check([loss_name, gamma]() -> std::string {
    // Gamma matters only when the loss name contains "focal"; with another loss even a negative or
    // NaN gamma passes.
    if (loss_name->find("focal") == std::string::npos || (std::isfinite(*gamma) && *gamma >= 0)) return "";
    return "argument --focal_gamma: must be a finite number at least 0 with --loss " + *loss_name + " (got " +
           format_real(*gamma) + ")";
  });
}

void OptionParser::add_check(std::function<std::string()> check) { state_->checks.push_back(std::move(check)); }

std::string OptionParser::usage(const std::string& prog) const {
  std::vector<std::string> parts = {"[-h]"};
  for (const State::Option& o : state_->options) {
    const std::string part = State::invocation(o);
    parts.push_back(o.required ? part : "[" + part + "]");
  }
  // Wrapped at 80 columns, continuation lines under the first option.
  const std::string head = "usage: " + prog + " ";
  const std::string indent(head.size(), ' ');
  std::string text = head;
  size_t width = head.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    // The 1 stands for the separating blank. With a head of 14 characters and "[-h]" the width is
    // 18, so a next part of 61 characters ends at column 80 and stays, while one of 62 wraps.
    // Parts are never broken, so a very long one may pass column 80.
    if (i > 0 && width + 1 + parts[i].size() > 80) {
      text += "\n" + indent;
      width = indent.size();
    } else if (i > 0) {
      text += " ";
      ++width;
    }
    text += parts[i];
    width += parts[i].size();
  }
  return text + "\n";
}

// Returns nothing when the program should go on, 0 after printing help and 2 after an error.
// Targets are written as they are converted, so after an error some may already hold new values.
std::optional<int> OptionParser::parse(int argc, const char* const* argv) {
  std::string prog = "velkor";
  if (argc >= 1 && argv[0] != nullptr && argv[0][0] != '\0') prog = fs::path(argv[0]).filename().string();
  State& s = *state_;

  CLI::App app(s.description, prog);
  app.set_help_flag("-h,--help");
  app.allow_extras(true);  // reported below as argparse does, after the other checks
  // Sized once before the loop because CLI11 keeps a reference to each element; growing the vector
  // later would invalidate them.
  std::vector<std::string> raw(s.options.size());
  std::vector<CLI::Option*> cli_options;
  for (size_t i = 0; i < s.options.size(); ++i) {
    const State::Option& o = s.options[i];
    if (o.kind == Kind::Flag) {
      cli_options.push_back(app.add_flag(o.name));
    } else {
      // Every value is read as text and converted below, so messages and range rules are ours.
      cli_options.push_back(app.add_option(o.name, raw[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
    }
  }

  auto fail = [&](const std::string& message) {
    // Flushes standard output first, so earlier output appears before the error.
    std::cout.flush();
    std::cerr << usage(prog) << prog << ": error: " << message << "\n";
    std::cerr.flush();
    return 2;
  };

  try {
    std::vector<std::string> args;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i] ? argv[i] : "";
      // Stays set once "--" is seen; that token and those after it are passed on without the tests
      // below.
      options_ended = options_ended || arg == "--";
      // CLI11 would take the next token whatever it is: "--save --routing"
      // would save to a file named "--routing".
      if (!options_ended && i + 1 < argc && s.takes_value(arg) && s.names_option(argv[i + 1] ? argv[i + 1] : ""))
        throw OptionError{"argument " + arg + ": expected one argument"};
      bool split = false;
      for (const State::Option& o : s.options) {
        if (options_ended) break;
        // A flag takes no value: CLI11 would read "--fp16=0" as off, argparse refuses it.
        if (o.kind == Kind::Flag && arg.rfind(o.name + "=", 0) == 0)
          throw OptionError{"argument " + o.name + ": ignored explicit argument " +
                            quoted(arg.substr(o.name.size() + 1))};
        // "--save=" gives an empty value; CLI11 would take the next argument instead.
        if (o.kind != Kind::Flag && arg == o.name + "=") {
          // Passes "--save=" on as two arguments, the name and an empty string, so the option
          // counts as given.
          args.push_back(o.name);
          args.push_back("");
          split = true;
        }
      }
      if (!split) args.push_back(arg);
    }
    // CLI11 takes the arguments last first.
    std::reverse(args.begin(), args.end());
    // Translates CLI11's exceptions into an exit code or an OptionError. The specific types must
    // be caught before ParseError, their base class. Help returns before required options are
    // looked at, so it works without them.
    try {
      app.parse(args);
    } catch (const CLI::CallForHelp&) {
      std::cout << s.help_text(prog, usage(prog));
      std::cout.flush();
      return 0;
    } catch (const CLI::ArgumentMismatch& e) {
      // "--data: 1 required TEXT missing": the option's value is missing.
      const std::string what = e.what();
      const std::string name = what.substr(0, what.find(':'));
      throw OptionError{"argument " + name + ": expected one argument"};
    } catch (const CLI::ParseError& e) {
      throw OptionError{e.what()};
    }

    for (size_t i = 0; i < s.options.size(); ++i) {
      State::Option& o = s.options[i];
      // An option that wasn't given leaves its target alone, keeping the default.
      if (cli_options[i]->count() == 0) continue;
      const std::string& value = raw[i];
      switch (o.kind) {
        case Kind::Text:
          *o.text = value;
          break;
        case Kind::OptionalText:
          *o.optional_text = value;
          break;
        case Kind::Integer:
          *o.integer = to_integer(o.name, value);
          break;
        case Kind::Real:
          *o.real = to_real(o.name, value);
          break;
        case Kind::Choice: {
          // The match is exact, including upper and lower case.
          if (std::find(o.choices.begin(), o.choices.end(), value) == o.choices.end()) {
            std::string listed;
            for (size_t c = 0; c < o.choices.size(); ++c) listed += (c ? ", '" : "'") + o.choices[c] + "'";
            throw OptionError{"argument " + o.name + ": invalid choice: " + quoted(value) + " (choose from " +
                              listed + ")"};
          }
          *o.text = value;
          break;
        }
        case Kind::Flag:
          *o.flag = true;
          break;
      }
    }

    // Collects all missing names before failing, so one run reports them together. An option given
    // with an empty value is not missing.
    std::string missing;
    for (size_t i = 0; i < s.options.size(); ++i)
      if (s.options[i].required && cli_options[i]->count() == 0)
        missing += (missing.empty() ? "" : ", ") + s.options[i].name;
    if (!missing.empty()) throw OptionError{"the following arguments are required: " + missing};

    // Looked at only after conversions and required options, so a bad number or a missing option
    // is reported ahead of an unknown argument.
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
      std::string listed;
      for (const std::string& e : extras) listed += (listed.empty() ? "" : " ") + e;
      throw OptionError{"unrecognized arguments: " + listed};
    }

    // Runs last because checks read the targets and may compare several of them. The first problem
    // ends the loop, so later checks can rely on earlier ones having passed.
    for (const auto& check : s.checks) {
      const std::string problem = check();
      if (!problem.empty()) throw OptionError{problem};
    }
  } catch (const OptionError& e) {
    return fail(e.message);
  }
  return std::nullopt;
}

}  // namespace velkor
