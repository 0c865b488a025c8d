// A command-line flag parser with the usual conventions: -name value,
// -name=value, two leading dashes alike, booleans alone or as -name=true /
// -name=false; parsing stops at the first non-flag argument or after a lone
// "--".  -h and -help ask for the flag list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zz::util {

// The value of an environment variable, or fallback when it is unset or
// empty (an empty variable counts as absent).
std::string envOr(const char* name, std::string fallback);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The pointers must outlive parse().  The current value is the default.
  // A secret flag never shows its default in the usage text.
  void text(std::string name, std::string* target, std::string help, bool secret = false);
  void integer(std::string name, std::int64_t* target, std::string help);
  void boolean(std::string name, bool* target, std::string help);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name).  On Help and Error the usage
  // (and for Error the complaint first) has been written to err.
  Outcome parse(const std::vector<std::string>& args, std::string& err);

  // The remaining arguments after parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

  std::string usage() const;

 private:
  enum class Kind { Text, Integer, Boolean };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;
    bool secret;
  };
  const Flag* find(const std::string& name) const;
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace zz::util
