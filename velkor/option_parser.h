#pragma once

// The argparse-style option parser of the three programs. Options are listed
// in help and usage in the order added. Errors print "usage: prog [-h] ..."
// and "prog: error: <problem>" on standard error (exit status 2); --help
// prints the help on standard output (status 0). A repeated option keeps its
// last value, and an option name is never taken as another option's value
// ("--save --routing" lacks the value of --save; "--save=--routing" gives
// it), as argparse does.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

class OptionParser {
 public:
  explicit OptionParser(std::string description);
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;

  // Options taking one value. `help` may be empty (no help text).
  void add(const std::string& name, std::string& target, const std::string& help = "",
           bool required = false);
  void add(const std::string& name, std::optional<std::string>& target, const std::string& help = "");
  void add(const std::string& name, int64_t& target, const std::string& help = "");
  void add(const std::string& name, double& target, const std::string& help = "");
  // A text option limited to `choices`.
  void add_choice(const std::string& name, std::string& target, const std::vector<std::string>& choices,
                  const std::string& help = "");
  // An on/off flag that takes no value ("--fp16=1" is an option error).
  void add_flag(const std::string& name, bool& target, const std::string& help = "");

  // Checks run after parsing, in the order added; the first that fails is an
  // option error naming the option and what it accepts.
  void require_at_least(const std::string& name, const int64_t& value, int64_t minimum);
  // A whole number within [low, high].
  void require_between(const std::string& name, const int64_t& value, int64_t low, int64_t high);
  // A finite value within [low, high] (the bounds themselves allowed or not).
  void require_range(const std::string& name, const double& value, double low, double high,
                     bool low_inclusive = true, bool high_inclusive = true);
  // A text that `accepts` allows; `accepted` says in words what that is, for
  // the message "argument <name>: must be <accepted> (got '<value>')".
  void require_text(const std::string& name, const std::string& value,
                    std::function<bool(const std::string&)> accepts, const std::string& accepted);
  // The checks the three programs share. Split ratios: each in [0, 1], their
  // sum at most 1 (with a little slack, so 0.7 + 0.3 counts as 1); past that
  // the test split loses whole classes. Seeds: 0 .. 2^32 - 1, the seeds of
  // the NumPy-style generator. Learning rates: above 0 and at most 1e4 (past
  // that AdamW's weight decay flips every weight's sign at each step).
  // Focal gamma: finite and at least 0, checked only when `loss` is a focal
  // loss (no other loss reads it).
  void require_split_ratios(const double& train_ratio, const double& val_ratio);
  void require_seed(const int64_t& seed);
  void require_learning_rate(const std::string& name, const double& value);
  void require_focal_gamma(const std::string& loss, const double& focal_gamma);
  // Any other check: returns the problem text, or "" when the values are fine.
  void add_check(std::function<std::string()> check);

  // Returns std::nullopt when the run should go on; otherwise the exit status.
  std::optional<int> parse(int argc, const char* const* argv);

  // The argparse-style usage line(s) for program name `prog`.
  std::string usage(const std::string& prog) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velkor
