/*
 * Registers flags as typed pointers into the caller's variables, each remembering the text of its
 * value at registration as the default that usage shows. parse walks the arguments left to right,
 * writing each value into its target as soon as it is read, and keeps the arguments after the last
 * flag in rest_. A failing parse leaves earlier targets already written and rest_ empty, and
 * appends the complaint and then usage to err.
 */
#include "util/flags.h"

#include <algorithm>
#include <cstdlib>

#include "util/intscan.h"
#include "util/quote.h"

namespace zz::util {
namespace {

// The spellings of true and false that flag values accept.
bool parseBool(const std::string& s, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    // The comma expression stores the value, then reports a match.
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

void FlagSet::text(std::string name, std::string* target, std::string help, bool secret) {
  // The default text is the target's value at this call; assigning the target afterwards does not
  // change what usage shows.
  flags_.push_back({std::move(name), Kind::Text, target, std::move(help), *target, secret});
}

void FlagSet::integer(std::string name, std::int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Integer, target, std::move(help), std::to_string(*target), false});
}

void FlagSet::boolean(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Boolean, target, std::move(help), *target ? "true" : "false", false});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    // The first flag registered under a name wins.
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& err) {
  rest_.clear();
  const auto fail = [&](const std::string& complaint) {
    err += complaint;
    err += '\n';
    err += usage();
    return Outcome::Error;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is shorter than two characters, so it counts as a non-flag and stays in rest().
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // a lone "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    ++i;
    std::string name = s.substr(dashes);
    // Refuses three dashes ("---x") and an empty name before "=" ("-=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    std::string value;
    bool hasValue = false;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // A flag given twice keeps the last value, since each occurrence writes its target.
    const Flag* f = find(name);
    if (f == nullptr) {
      // -h and -help only ask for usage when no flag of that name is registered.
      if (name == "help" || name == "h") {
        err += usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->kind == Kind::Boolean) {
      // A boolean never takes the next argument: "-v false" sets v and then "false" ends the
      // flags.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      *static_cast<bool*>(f->target) = b;
      continue;
    }
    if (!hasValue) {
      // The next argument is the value, whatever it looks like.
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->kind == Kind::Text) {
      *static_cast<std::string*>(f->target) = value;
      continue;
    }
    bool outOfRange = false;
    const auto n = parseIntLiteral(value, &outOfRange);
    if (!n) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " +
                  (outOfRange ? "value out of range" : "parse error"));
    }
    *static_cast<std::int64_t*>(f->target) = *n;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Pointers are sorted so usage lists names alphabetically without reordering flags_.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->kind) {
      case Kind::Text: line += " string"; break;
      case Kind::Integer: line += " int"; break;
      case Kind::Boolean: break;
    }
    // A one-letter boolean keeps its help on the same line; otherwise the
    // help goes indented on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help is followed by the same indent, keeping multi-line help aligned.
    for (const char c : f->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // The default shown is the one in force at this start (it may come from
    // the environment), except for a secret, whose value must never leak.
    const bool zero = f->defaultText.empty() || f->defaultText == "0" || f->defaultText == "false";
    if (!zero && !f->secret) {
      line += " (default " + (f->kind == Kind::Text ? quote(f->defaultText) : f->defaultText) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace zz::util
