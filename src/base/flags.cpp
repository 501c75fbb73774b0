#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/text.h"

namespace kavo {

const Error errHelp("se pidió la ayuda de las opciones");

Error exitWith(int code) {
  return Error::withDetail(ExitRequest{code}, "");
}

std::optional<int> requestedExit(const Error& e) {
  if (const auto* request = errorAs<ExitRequest>(e)) return request->code;
  return std::nullopt;
}

namespace {

// The two causes a number or yes/no value can fail with, as Go's flag package reports them.
constexpr std::string_view kParseError = "formato incorrecto";
constexpr std::string_view kRangeError = "valor fuera de rango";

enum class NumError { none, syntax, range };

char lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Go's rule for "_" in a number with a base prefix: only between digits (a prefix counts as one).
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// An unsigned number as Go's strconv.ParseUint(s, 0, 64) reads it: decimal, or with a prefix
// 0x (hex), 0o or a bare leading 0 (octal), 0b (binary); "_" may separate digits.
NumError parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return NumError::syntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumError::syntax;
    }
    if (d >= base) return NumError::syntax;
    if (n > (kMax - d) / base) return NumError::range;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(whole)) return NumError::syntax;
  out = n;
  return NumError::none;
}

// A signed number as Go's strconv.ParseInt(s, 0, 64) reads it: an optional sign, then as above.
NumError parseSigned(std::string_view s, int64_t& out) {
  if (s.empty()) return NumError::syntax;
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  uint64_t magnitude = 0;
  if (auto err = parseUnsigned(s, magnitude); err != NumError::none) return err;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative ? magnitude > kLimit : magnitude >= kLimit) return NumError::range;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return NumError::none;
}

Result<void> numberError(NumError err) {
  if (err == NumError::none) return ok();
  return Error(std::string(err == NumError::range ? kRangeError : kParseError));
}

// Go's strconv.ParseBool spellings.
std::optional<bool> parseYesNo(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == yes) return true;
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == no) return false;
  return std::nullopt;
}

// The option list names no type: a word in back quotes in the help text names the value instead
// (and the quotes are dropped), as Go's UnquoteUsage does; otherwise the name stands alone.
std::pair<std::string, std::string> valueAndHelp(const std::string& usage) {
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      std::string help = usage.substr(0, open) + word + usage.substr(close + 1);
      return {word, help};
    }
  }
  return {"", usage};
}

// A default as the option list shows it: as it is typed, in double quotes only when it holds a
// blank (so that a Windows path keeps its single backslashes); yes/no as "sí" or "no".
std::string shownDefault(std::string_view value, bool yesNo) {
  if (yesNo) return value == "true" ? "sí" : "no";
  if (value.find_first_of(" \t") != std::string_view::npos) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start)).append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void FlagSet::define(std::string name, Flag flag) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s: opción definida dos veces: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::stringVar(std::string& target, std::string name, std::string def, std::string usage) {
  target = def;
  define(std::move(name), {Kind::text, std::move(usage), std::move(def), [&target](std::string_view v) {
                             target = std::string(v);
                             return ok();
                           }});
}

void FlagSet::uintVar(uint64_t& target, std::string name, uint64_t def, std::string usage) {
  target = def;
  define(std::move(name), {Kind::uint, std::move(usage), std::to_string(def),
                           [&target](std::string_view v) { return numberError(parseUnsigned(v, target)); }});
}

void FlagSet::intVar(int64_t& target, std::string name, int64_t def, std::string usage) {
  target = def;
  define(std::move(name), {Kind::integer, std::move(usage), std::to_string(def),
                           [&target](std::string_view v) { return numberError(parseSigned(v, target)); }});
}

void FlagSet::boolVar(bool& target, std::string name, bool def, std::string usage) {
  target = def;
  define(std::move(name),
         {Kind::yesNo, std::move(usage), def ? "true" : "false", [&target](std::string_view v) {
            auto value = parseYesNo(v);
            if (!value) return Result<void>(Error(std::string(kParseError)));
            target = *value;
            return ok();
          }});
}

bool FlagSet::isSet(std::string_view name) const {
  for (const auto& n : set_)
    if (n == name) return true;
  return false;
}

Result<void> FlagSet::parse(std::span<const std::string> args) {
  pending_ = args;
  Result<void> outcome = ok();
  while (true) {
    auto more = parseOne();
    if (!more) {
      outcome = more.error();
      break;
    }
    if (!*more) break;
  }
  rest_.assign(pending_.begin(), pending_.end());
  pending_ = {};
  return outcome;
}

Result<bool> FlagSet::parseOne() {
  if (pending_.empty()) return false;
  const std::string& arg = pending_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      pending_ = pending_.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return errorf("sintaxis de opción incorrecta: {}", arg);
  pending_ = pending_.subspan(1);

  std::optional<std::string_view> value;
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return errHelp;
    return errorf("opción no definida: -{}", name);
  }
  Flag& flag = it->second;
  if (flag.kind == Kind::yesNo) {
    if (auto r = flag.set(value.value_or("true")); !r)
      return errorf("valor booleano no válido {} para -{}: {}", quote(*value), name, r.error());
  } else {
    if (!value) {
      if (pending_.empty()) return errorf("la opción necesita un valor: -{}", name);
      value = pending_.front();
      pending_ = pending_.subspan(1);
    }
    if (auto r = flag.set(*value); !r)
      return errorf("valor no válido {} para la opción -{}: {}", quote(*value), name, r.error());
  }
  if (!isSet(name)) set_.emplace_back(name);
  return true;
}

Result<void> FlagSet::parseOrExit(std::span<const std::string> args) {
  auto parsed = parse(args);
  if (parsed) return ok();
  if (errorIs(parsed.error(), errHelp)) {
    output() << usage() << std::flush;
    return exitWith(0);
  }
  output() << parsed.error().message() << '\n' << usage() << std::flush;
  return exitWith(2);
}

std::string FlagSet::usage() const {
  std::string head = name_.empty() ? "Uso:\n" : "Uso de " + name_ + ":\n";
  return head + defaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string_view zero = flag.kind == Kind::text ? "" : flag.kind == Kind::yesNo ? "false" : "0";
    auto [value, help] = valueAndHelp(flag.usage);
    std::string line = "  -" + name;
    if (!value.empty()) line += " " + value;
    // A one-byte yes/no name keeps its help on the same line, as Go prints it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(help, "\n", "\n    \t");
    if (flag.defValue != zero)
      line += " (por defecto: " + shownDefault(flag.defValue, flag.kind == Kind::yesNo) + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace kavo
