// Loads a configuration file into a record: line comments ("#" or "//" outside strings) are
// stripped, an object that repeats a key is refused ("Duplicate a/b"), the first JSON value is
// decoded strictly through the record's field table (unknown keys and wrong types refused), and
// fields that name a validation rule in their table entry are checked. Each failure is logged at
// error level and returned; decode errors never echo a value. Loading keeps no shared state and
// may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "foundation/log/log.h"

namespace vamu::config {

// Line separator of configuration files.
inline constexpr char NL = '\n';

std::string trimCommentsLine(std::string_view line);
std::string trimComments(std::string_view data);

// Reads the whole file; logs "Load conf failed:" on error.
base::Result<std::string> ReadConfFile(const std::string& name);
// Steps 1 and 2: trimmed text parsed with duplicate keys refused; logs "Cannot parse config: ".
base::Result<base::json::Value> ParseConf(std::string_view data);

// The three validation rules (by the names used in field tables).
bool ValidHeaderName(std::string_view text);
bool ValidHeaderValue(std::string_view text);
base::Error ValidationError(std::string_view field, std::string_view rule);

// Start-up: registers the gauge vector "remote_reload_cfg_status" (label "conf_name") in the
// process-wide metrics registry. Nothing sets it.
void RegisterMetrics();

namespace detail {

template <class T>
struct IsRecordList : std::false_type {};
template <class T, class A>
struct IsRecordList<std::vector<T, A>> : base::json::IsRecord<T> {};

template <class T>
base::Error ValidateRecord(const T& rec, std::string_view path);

template <class C, class M>
base::Error ValidateOne(const C& rec, const base::json::FieldDef<C, M>& f, std::string_view path) {
  const M& v = rec.*(f.member);
  std::string name = base::json::JoinPath(path, f.name);
  if (!f.validate.empty()) {
    bool ok = true;
    if (f.validate == "required_with_parent") {
      ok = base::json::IsZero(rec) || !base::json::IsZero(v);
    } else if constexpr (std::is_convertible_v<const M&, std::string_view> || std::is_arithmetic_v<M>) {
      if (f.validate == "http_header_name") ok = ValidHeaderName(base::ToText(v));
      if (f.validate == "http_header_value") ok = ValidHeaderValue(base::ToText(v));
    }
    if (!ok) return ValidationError(name, f.validate);
  }
  if constexpr (base::json::IsRecord<M>::value) {
    return ValidateRecord(v, name);
  } else if constexpr (IsRecordList<M>::value) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (base::Error err = ValidateRecord(v[i], name + "[" + std::to_string(i) + "]")) return err;
    }
  }
  return nullptr;
}
template <class C, class M>
base::Error ValidateOne(const C& rec, const base::json::EmbedDef<C, M>& f, std::string_view path) {
  return ValidateRecord(rec.*(f.member), path);
}
template <class T>
base::Error ValidateRecord(const T& rec, std::string_view path) {
  base::Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : ValidateOne(rec, f, path)), ...); },
             JsonFields(static_cast<const T*>(nullptr)));
  return err;
}

}  // namespace detail

// Validates a record by the rules its field table names.
template <class T>
base::Error Validate(const T& rec) {
  if constexpr (base::json::IsRecord<T>::value) return detail::ValidateRecord(rec, "");
  return nullptr;  // not a record: nothing to validate
}

template <class T>
base::Error LoadDataWithoutDecrypt(T& rec, std::string_view data) {
  auto [value, err] = ParseConf(data);
  if (err) return err;
  if ((err = base::json::DecodeValue(value, rec, true))) {
    log::Error("Parse conf failed:", err);
    return err;
  }
  if (base::Error verr = Validate(rec)) {
    err = base::NewError("validate failed: " + verr->text());
    log::Error("config.LoadData failed:", err);
    return err;
  }
  return nullptr;
}

template <class T>
base::Error LoadExWithoutDecrypt(T& rec, const std::string& name) {
  auto [data, err] = ReadConfFile(name);
  if (err) return err;
  return LoadDataWithoutDecrypt(rec, data);
}

}  // namespace vamu::config
