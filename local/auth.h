// The service's API key.
#pragma once

#include <string>
#include <string_view>

#include "util/expected.h"

namespace zz::local {

// Compares two secrets in time that depends on their lengths only.
bool sameSecret(std::string_view given, std::string_view expected);

struct KeySource {
  std::string key;
  bool generated = false;  // made now and stored in path
  bool fromFile = false;   // read from path, stored by an earlier run
  std::string path;
};

// The key given on the command line or in the environment; else the key
// stored in <dataDir>/api_key by an earlier run; else a new random key,
// stored there with mode 0600.
Expected<KeySource> resolveKey(const std::string& given, const std::string& dataDir);

}  // namespace zz::local
