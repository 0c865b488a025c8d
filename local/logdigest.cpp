/*
 * Turns a job log into text that fits a character budget, and into a list of test-run summaries.
 * digestLog always gathers test results with findTestResults, then builds its text in one of three
 * modes: the tail of the log, the numbered error lines with their context, or a summary that joins
 * test lines, errors and tail under one budget. Any mode other than "tail" or "errors" takes the
 * summary path. maskSecrets is separate and replaces given strings in any text.
 */
#include "logdigest.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <vector>

#include "process.h"

namespace zz::local {
namespace {

// Appended where text was cut short; in errors mode its byte length is taken off the budget first.
constexpr const char* kCut = "… (cut)\n";
// Lines kept on each side of an error line.
constexpr std::size_t kContext = 2;

// Splits on '\n' only, so a '\r' stays at the end of a line. A final newline adds no empty line,
// and an empty log yields none: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> splitLines(std::string_view log) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t nl = log.find('\n', start);
    if (nl == std::string_view::npos) nl = log.size();
    lines.push_back(log.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// ASCII letters only, so digits, '_' and non-ASCII bytes all count as word boundaries.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether word occurs in the lower-cased line with no letter after it, and
// with no letter before it when wholeWord is set.
bool hasWord(const std::string& lower, std::string_view word, bool wholeWord) {
  for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
    bool before = at == 0 || !isLetter(lower[at - 1]);
    bool after = at + word.size() >= lower.size() || !isLetter(lower[at + word.size()]);
    // With wholeWord unset, "runtimeerror:" matches "error" but "errors" does not, because an 's'
    // follows; with it set, "unfailed" does not match "failed".
    if (after && (before || !wholeWord)) return true;
  }
  return false;
}

// Plain searches rather than a regular expression: the log view runs this
// on every line of logs of many megabytes.
bool isErrorLine(std::string_view line) {
  // These prefix tests are case-sensitive and run before the lower-cased copy is made.
  if (line.rfind("FAIL", 0) == 0 || line.rfind("--- FAIL", 0) == 0 || line.rfind("E ", 0) == 0) return true;
  std::string lower(line);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view w : {"traceback", "fatal", "panic", "failed", "failure"}) {
    if (hasWord(lower, w, true)) return true;
  }
  // A letter may come before these two words, so names such as "RuntimeError" count.
  return hasWord(lower, "error", false) || hasWord(lower, "exception", false);
}

// Cheap tests that let most lines skip the regular expressions.
bool mayBeTestSummary(std::string_view line) {
  // Every regex in findTestResults needs one of these substrings or prefixes, so no line skipped
  // here could have matched.
  return line.find("passed") != std::string_view::npos || line.find("failed") != std::string_view::npos ||
         line.find("error") != std::string_view::npos || line.find("Tests") != std::string_view::npos ||
         line.rfind("test result: ", 0) == 0 || line.rfind("ok", 0) == 0 || line.rfind("FAIL", 0) == 0;
}

// Returns the number just before the first occurrence of the word, or 0 if there is none: ("3
// passed, 1 failed", "failed") gives 1. Nothing bounds the end, so "error" also counts "2 errors".
std::int64_t countOf(const std::string& s, const char* word) {
  std::regex re(std::string(R"((\d+) )") + word);
  std::smatch m;
  if (std::regex_search(s, m, re)) return std::stoll(m[1]);
  return 0;
}

json::Object result(const char* framework, std::int64_t passed, std::int64_t failed, std::int64_t skipped,
                    std::string_view line) {
  json::Object o;
  o["framework"] = framework;
  o["passed"] = passed;
  o["failed"] = failed;
  o["skipped"] = skipped;
  o["line"] = std::string(line);
  return o;
}

// The last characters of text that fit in budget, starting at a line.
std::string tailOf(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  std::size_t from = text.size() - budget;
  std::size_t nl = text.find('\n', from);
  // With 100 chars, budget 30 and a newline at 75, the tail starts at 76 and is 24 chars long.
  // With no later newline it starts mid-line.
  if (nl != std::string_view::npos && nl + 1 < text.size()) from = nl + 1;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return std::string(text.substr(from));
}

std::string headOf(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return std::string(text);
  return std::string(text.substr(0, cutPoint(text, budget)));
}

std::string errorBlock(const std::vector<std::string_view>& lines) {
  std::vector<bool> keep(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!isErrorLine(lines[i])) continue;
    // An error at index 5 keeps indexes 3 to 7, printed with 1-based numbers 4 to 8.
    std::size_t lo = i >= kContext ? i - kContext : 0;
    std::size_t hi = std::min(lines.size() - 1, i + kContext);
    for (std::size_t j = lo; j <= hi; ++j) keep[j] = true;
  }
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) {
      gap = true;
      continue;
    }
    // The marker goes between runs that are not adjacent, never before the first.
    if (gap && !out.empty()) out += "…\n";
    gap = false;
    out += std::to_string(i + 1) + ": ";
    out.append(lines[i]);
    out += '\n';
  }
  return out;
}

}  // namespace

json::Array findTestResults(std::string_view log) {
  // Static, so each pattern is compiled once.
  static const std::regex pytest(R"(^=+ (.*(passed|failed|error).*) in [0-9.]+s.* =+$)");
  static const std::regex goOk(R"(^ok\s+\S+\s)");
  static const std::regex goFail(R"(^FAIL\s+\S+\s)");
  static const std::regex cargo(R"(^test result: (ok|FAILED)\. )");
  static const std::regex jest(R"(^Tests:\s+.*\d+ total)");
  static const std::regex vitest(R"(^\s*Tests\s+.*\(\d+\)\s*$)");
  json::Array out;
  std::int64_t goPassed = 0, goFailed = 0;
  std::string goLast;
  for (std::string_view lv : splitLines(log)) {
    if (!mayBeTestSummary(lv)) continue;
    std::string line(lv);
    // Stripped so the '$' anchors also match lines with CRLF endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    // Tested in this order, so each line yields at most one record; jest's "Tests:" is tried
    // before vitest.
    if (std::regex_search(line, m, pytest)) {
      std::string s = m[1];
      out.push_back(result("pytest", countOf(s, "passed"), countOf(s, "failed") + countOf(s, "error"),
                           countOf(s, "skipped"), line));
    } else if (std::regex_search(line, cargo)) {
      out.push_back(result("cargo test", countOf(line, "passed"), countOf(line, "failed"),
                           countOf(line, "ignored"), line));
    } else if (std::regex_search(line, jest)) {
      out.push_back(result("jest", countOf(line, "passed"), countOf(line, "failed"), countOf(line, "skipped"), line));
    } else if (std::regex_search(line, vitest)) {
      out.push_back(
          result("vitest", countOf(line, "passed"), countOf(line, "failed"), countOf(line, "skipped"), line));
    } else if (std::regex_search(line, goOk)) {
      // Go lines count packages, one per ok or FAIL line. They are reported as one record after
      // the loop, with the last such line.
      ++goPassed;
      goLast = line;
    } else if (std::regex_search(line, goFail)) {
      ++goFailed;
      goLast = line;
    }
  }
  if (goPassed + goFailed > 0) {
    json::Object o = result("go test", goPassed, goFailed, 0, goLast);
    o["unit"] = "packages";
    out.push_back(std::move(o));
  }
  return out;
}

LogDigest digestLog(std::string_view log, std::string_view mode, std::size_t maxChars) {
  LogDigest d;
  // Test results come from the whole log in every mode.
  d.tests = findTestResults(log);
  auto lines = splitLines(log);
  if (mode == "tail") {
    d.text = tailOf(log, maxChars);
    return d;
  }
  std::string errors = errorBlock(lines);
  if (mode == "errors") {
    // Over budget, the errors are cut to leave room for kCut, so the result stays within maxChars
    // when maxChars is at least kCut's length.
    d.text = errors.size() <= maxChars ? errors : headOf(errors, maxChars - std::min(maxChars, std::strlen(kCut))) + kCut;
    if (d.text.empty()) d.text = "(no error lines found)\n";
    return d;
  }
  // summary: the whole log when it fits, else test results, errors (at most
  // half of the budget) and the end of the log.
  if (log.size() <= maxChars) {
    d.text = std::string(log);
    return d;
  }
  std::string head;
  for (const auto& t : d.tests) head += "[tests] " + std::string(t.as_object().at("line").as_string().c_str()) + "\n";
  if (!errors.empty()) {
    // Errors get what is left of half the budget after the test lines: maxChars 4000 with 100
    // bytes of tests leaves 1900.
    std::size_t room = maxChars / 2 > head.size() ? maxChars / 2 - head.size() : 0;
    head += "[errors]\n";
    head += errors.size() <= room ? errors : headOf(errors, room) + kCut;
  }
  // The "[errors]" label and kCut are not counted in room, so this cap bounds the whole head at
  // half the budget plus 64, or at maxChars for small budgets.
  head = headOf(head, maxChars / 2 + 64 < maxChars ? maxChars / 2 + 64 : maxChars);
  std::string endLabel = "[end of log]\n";
  std::size_t used = head.size() + endLabel.size();
  // The tail of the log fills whatever budget the head and label leave.
  std::size_t room = maxChars > used ? maxChars - used : 0;
  d.text = head + endLabel + tailOf(log, room);
  return d;
}

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would match at every position, and the loop would keep inserting masks
    // without end.
    if (s.empty()) continue;
    std::size_t at = 0;
    while ((at = text.find(s, at)) != std::string::npos) {
      text.replace(at, s.size(), "***");
      // Searching resumes after the mask, so the inserted "***" is never searched again.
      at += 3;
    }
  }
  return text;
}

}  // namespace zz::local
