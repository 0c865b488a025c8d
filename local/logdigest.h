// Short readings of a job's log for a language model: the recognised test
// results, the error lines with some context, and the end of the log, all
// within a character budget.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"

namespace zz::local {

struct LogDigest {
  std::string text;
  json::Array tests;  // one object per recognised summary line
};

// mode is "summary", "errors" or "tail"; maxChars bounds text.
LogDigest digestLog(std::string_view log, std::string_view mode, std::size_t maxChars);

// Summary lines of pytest, go test, cargo test and Jest/Vitest.
json::Array findTestResults(std::string_view log);

// Replaces every occurrence of each secret with "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace zz::local
