#pragma once
// Command-line option sets that behave like Go's flag package, so the program's options read the
// same way on every command:
//
//   - an option is "-name" or "--name"; its value follows as the next argument or after "="
//     ("-port 7000", "--port=7000"); a yes/no option takes no value but accepts "-x=true" /
//     "-x=false" (also 1, 0, t, f, T, F, TRUE, FALSE, True, False);
//   - "--" or the first argument that is not an option ("-" alone counts as one) ends the options;
//     the rest is left in args();
//   - "-h", "-help", "--h" or "--help" asks for the option list unless the set defines that name.
//
// parse() prints nothing; parseOrExit() is the command-line form: it writes the error and the
// option list, and returns an exit request (code 2 on a bad option, 0 after help) that the entry
// point turns into the process's exit code.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavo {

// Returned by FlagSet::parse when the arguments ask for help.
extern const Error errHelp;

// An error without a message that asks the entry point to end the process with `code`: whoever
// returns it has already told the user what went wrong.
struct ExitRequest {
  int code = 0;
};
Error exitWith(int code);
// The exit code `e` (or an error it wraps) asks for, if any.
std::optional<int> requestedExit(const Error& e);

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition binds an option to the caller's variable, which must outlive parsing, and
  // sets the variable to the default now. Defining a name twice is a programming error and aborts.
  void stringVar(std::string& target, std::string name, std::string def, std::string usage);
  void uintVar(uint64_t& target, std::string name, uint64_t def, std::string usage);
  void intVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void boolVar(bool& target, std::string name, bool def, std::string usage);

  // Parses the arguments that follow the command word. Returns errHelp on a request for help and
  // the parse error otherwise; options parsed before an error keep their new values.
  Result<void> parse(std::span<const std::string> args);

  // parse() for a command line: on a bad option writes the error and usage() to output() and
  // returns exitWith(2); on help writes usage() and returns exitWith(0).
  Result<void> parseOrExit(std::span<const std::string> args);

  // The arguments left after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // True when the command line gave the option a value.
  bool isSet(std::string_view name) const;
  const std::string& name() const { return name_; }

  // Where parseOrExit writes; standard error unless changed.
  void setOutput(std::ostream& out) { out_ = &out; }
  std::ostream& output() const { return *out_; }

  // "Uso de NAME:" and the option list, laid out as Go's flag package lays them out.
  std::string usage() const;
  // The option list alone: in name order, "  -name", then the help text on a line indented by
  // four blanks and a tab, ending with " (por defecto: …)" when the default is not the zero value.
  // No type word: a value's name, where the help gives one in back quotes, follows the option.
  std::string defaults() const;

 private:
  enum class Kind { text, uint, integer, yesNo };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defValue;  // the default in the option list's form
    std::function<Result<void>(std::string_view)> set;
  };

  void define(std::string name, Flag flag);
  // Parses the option at the front of pending_; false when the options have ended.
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name, as the list prints them
  std::span<const std::string> pending_;            // during parse(): arguments not yet looked at
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  std::ostream* out_;
};

}  // namespace kavo
