// The service's configuration: templates, compute classes with their
// prices, and the account's budget.  Read once at start-up from two JSON
// files in the configuration directory (templates.json, account.json).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "money.h"
#include "util/expected.h"

namespace zz::local {

struct Template {
  std::string name;
  std::string image;
  std::int64_t vcpu = 0;
  std::int64_t memMb = 0;
  bool snapshot = false;
};

struct ComputeClass {
  std::string name;
  double relativePrice = 1;  // to the account's plan
  Micros pricePerHour = 0;
  bool available = true;
};

struct Config {
  std::vector<Template> templates;  // the first one is the default
  std::string currency = "EUR";
  std::string defaultClass;
  std::vector<ComputeClass> classes;
  Micros monthlyLimit = 0;
  Micros dailyLimit = 0;

  const Template* findTemplate(std::string_view name) const;
  const ComputeClass* findClass(std::string_view name) const;
  std::string templateNames() const;  // "base, python"
  std::string classNames() const;
};

Expected<Config> loadConfig(const std::string& dir);

}  // namespace zz::local
