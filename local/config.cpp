/*
 * Loads the configuration from templates.json and account.json in one directory, decoding each
 * with json::Reader. Templates must form a non-empty list of named entries. The account must list
 * at least one compute class with a name and a parseable price. Its default class, taken from the
 * first class when unset, must exist. Budget limits are decimal texts turned into Micros by
 * parseMoney, and an absent limit counts as zero. Errors carry the file's path as a prefix.
 */
#include "config.h"

#include <fstream>
#include <sstream>

#include "json/json.h"
#include "json/reader.h"

namespace zz::local {
namespace {

// Reads the whole file in binary mode and parses it; a parse error is wrapped with the path so
// that the message names the file.
Expected<json::Value> readJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::plain("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = json::parse(ss.str());
  if (!v.ok()) return v.error().wrap(path + ": ");
  return v;
}

Status decodeTemplate(const json::Value& v, Template& t) {
  json::Reader r(v, "template");
  r.text("name", t.name).text("image", t.image).integer("vcpu", t.vcpu).integer("mem_mb", t.memMb);
  r.boolean("snapshot", t.snapshot);
  // Of the decoded fields, only the name is required here.
  if (t.name.empty()) r.fail("a template without a name");
  return r.status();
}

// An absent key yields zero. A value that is not a string, such as the JSON number 0.05, or a
// string that parseMoney rejects, is an error.
Expected<Micros> money(const json::Reader& r, std::string_view key, const std::string& file) {
  const json::Value* v = r.find(key);
  if (!v) return Micros{0};
  if (v->is_string()) {
    if (auto m = parseMoney(std::string_view(v->as_string().data(), v->as_string().size()))) return *m;
  }
  return Error::plain(file + ": " + std::string(key) + " must be a decimal text such as \"0.05\"");
}

}  // namespace

const Template* Config::findTemplate(std::string_view name) const {
  for (const auto& t : templates) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

const ComputeClass* Config::findClass(std::string_view name) const {
  for (const auto& c : classes) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Config::templateNames() const {
  std::string out;
  // The separator is added only once out is non-empty, so the templates "base" and "python" give
  // "base, python".
  for (const auto& t : templates) out += (out.empty() ? "" : ", ") + t.name;
  return out;
}

std::string Config::classNames() const {
  std::string out;
  for (const auto& c : classes) out += (out.empty() ? "" : ", ") + c.name;
  return out;
}

Expected<Config> loadConfig(const std::string& dir) {
  Config cfg;
  std::string tplPath = dir + "/templates.json";
  auto tpl = readJsonFile(tplPath);
  if (!tpl.ok()) return tpl.error();
  if (Status s = json::readList(*tpl, cfg.templates, &decodeTemplate); !s.ok()) return s.error().wrap(tplPath + ": ");
  if (cfg.templates.empty()) return Error::plain(tplPath + ": no templates");

  std::string accPath = dir + "/account.json";
  auto acc = readJsonFile(accPath);
  if (!acc.ok()) return acc.error();
  json::Reader r(*acc, "account");
  r.text("currency", cfg.currency).text("default_class", cfg.defaultClass);
  r.nested("classes", [&](const json::Value& v) -> Status {
    if (!v.is_array()) return Error::plain("classes must be a list");
    for (const auto& item : v.as_array()) {
      ComputeClass c;
      json::Reader cr(item, "class");
      std::string price;
      cr.text("name", c.name).text("price_per_hour", price).boolean("available", c.available);
      // relative_price is optional and taken only when it is a JSON number; otherwise the default
      // of 1 stays.
      if (const json::Value* rp = cr.find("relative_price"); rp && json::isNumber(*rp)) c.relativePrice = json::toDouble(*rp);
      if (!cr.status().ok()) return cr.status();
      auto m = parseMoney(price);
      // A class without a name, or whose price_per_hour parseMoney rejects, fails the whole list,
      // and with it the file.
      if (c.name.empty() || !m) return Error::plain("every class needs a name and a price_per_hour such as \"0.05\"");
      c.pricePerHour = *m;
      cfg.classes.push_back(c);
    }
    return okStatus();
  });
  r.nested("budget", [&](const json::Value& v) -> Status {
    json::Reader br(v, "budget");
    auto monthly = money(br, "monthly_limit", accPath);
    if (!monthly.ok()) return monthly.error();
    auto daily = money(br, "daily_limit", accPath);
    if (!daily.ok()) return daily.error();
    cfg.monthlyLimit = *monthly;
    cfg.dailyLimit = *daily;
    return okStatus();
  });
  if (!r.status().ok()) return r.status().error().wrap(accPath + ": ");
  if (cfg.classes.empty()) return Error::plain(accPath + ": no compute classes");
  // An unset default_class falls back to the first class and must then name an existing class, so
  // findClass(defaultClass) is non-null for every Config returned.
  if (cfg.defaultClass.empty()) cfg.defaultClass = cfg.classes.front().name;
  if (!cfg.findClass(cfg.defaultClass)) return Error::plain(accPath + ": default_class names no class");
  return cfg;
}

}  // namespace zz::local
