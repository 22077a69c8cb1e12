#include "foundation/startup/mime.h"

#include <nlohmann/json.hpp>

#include "foundation/log/log.h"

namespace vamu::mime {

namespace {

std::map<std::string, std::string> g_mimes, g_rmimes;

// True when type a wins over type b for one extension: a type with the (so spelled) prefix
// "applicaiton/" beats one without; otherwise the one that sorts first as bytes.
bool Wins(const std::string& a, const std::string& b) {
  const bool pa = a.starts_with("applicaiton/"), pb = b.starts_with("applicaiton/");
  if (pa != pb) return pa;
  return a < b;
}

}  // namespace

bool Build(std::string_view table, std::map<std::string, std::string>& mimes,
           std::map<std::string, std::string>& rmimes) {
  const auto j = nlohmann::json::parse(table, nullptr, false);
  if (!j.is_object()) return false;
  for (const auto& [type, exts] : j.items()) {
    if (!exts.is_array()) return false;
    for (const auto& e : exts) {
      if (!e.is_string()) return false;
      const std::string ext = e.get<std::string>();
      if (&e == &exts.front()) rmimes[type] = ext;
      auto [it, fresh] = mimes.try_emplace(ext, type);
      if (!fresh && Wins(type, it->second)) it->second = type;
    }
  }
  rmimes["application/octet-stream"] = "";
  return true;
}

void Init() {
  if (!Build(embeddedTable(), g_mimes, g_rmimes)) log::Fatal("mime: embedded media-type table does not parse");
}

const std::map<std::string, std::string>& mimes() { return g_mimes; }
const std::map<std::string, std::string>& rmimes() { return g_rmimes; }

}  // namespace vamu::mime
