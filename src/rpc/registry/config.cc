/*
 * Turns registry text into typed settings by walking the field lists that JsonFields declares, so
 * a field added to such a list is read without a change here. ParseFields hands each field to a
 * ParseOne overload, which looks up its key and lets ParseInto convert the text by the member's
 * type, or descends into an embedded record. The retry codes have a parser of their own, whose
 * result ShouldRetryWithCodes turns into a retry rule. The other functions compare instances, sort
 * their hosts by tag and render a record for the log.
 */
#include "rpc/registry/config.h"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>

#include "base/url/url.h"
#include "foundation/rpcsvc/strconv/strconv.h"

namespace vamu::registry {

namespace {

Error BadValue(std::string_view word, const std::string& v, std::string_view key, const Error& err) {
  return base::NewError(fmt::format("{} config val :{} of key:{}, err: {}", word, v, key, base::ErrText(err)));
}

// Stores the text v of key into out by out's type.
template <class M>
Error ParseInto(std::string_view key, const std::string& v, M& out) {
  // The width of M goes to the number parsers, and the casts below rely on them to refuse what
  // does not fit. A 4-byte int gives 32, where 2147483648 is already one too many.
  constexpr int bits = static_cast<int>(sizeof(M) * 8);
  // bool must be tested first: it also counts as an unsigned integral type, so a later branch
  // would read "true" as a number.
  if constexpr (std::is_same_v<M, bool>) {
    bool b = false;
    // As in the other parsing branches, the text is read into a local and stored only on success,
    // so a bad value leaves out as it was.
    if (Error err = strconv::ParseBool(v, &b)) return BadValue("invald", v, key, err);
    out = b;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    int64_t n = 0;
    if (Error err = strconv::ParseInt(v, bits, &n)) return BadValue("invald", v, key, err);
    out = static_cast<M>(n);
  } else if constexpr (std::is_integral_v<M>) {
    uint64_t n = 0;
    if (Error err = strconv::ParseUint(v, bits, &n)) return BadValue("invald", v, key, err);
    out = static_cast<M>(n);
  } else if constexpr (std::is_floating_point_v<M>) {
    double d = 0;
    if (Error err = strconv::ParseFloat(v, bits, &d)) return BadValue("invalid", v, key, err);
    out = static_cast<M>(d);
  } else if constexpr (std::is_same_v<M, std::string>) {
    out = v;
  } else {
    // Decoding into a fresh value makes the text replace the old one instead of merging with it.
    M fresh{};
    if (Error err = base::json::DecodeLenient(v, fresh)) {
      return base::NewError(fmt::format("json decode value of key:{}, err: {}", key, base::ErrText(err)));
    }
    out = std::move(fresh);
  }
  return nullptr;
}

// Declared ahead because the ParseOne for embedded records calls it, while its body calls
// ParseOne.
template <class C>
Error ParseFields(const KVPairs& pairs, const std::string& prefix, C& rec);

template <class C, class M>
Error ParseOne(const KVPairs& pairs, const std::string& prefix, C& rec, const base::json::FieldDef<C, M>& f) {
  if (f.name.empty() || f.name == "-") return nullptr;
  auto it = pairs.find(prefix + "/" + std::string(f.name));
  // The field is left untouched, so it is zero only if the caller's record started out zero.
  if (it == pairs.end() || it->second.empty()) return nullptr;
  return ParseInto(f.name, it->second, rec.*(f.member));
}
template <class C, class M>
Error ParseOne(const KVPairs& pairs, const std::string& prefix, C& rec, const base::json::EmbedDef<C, M>& f) {
  // The prefix stays the same: fields of an embedded record lie at the same key level as those of
  // the outer one.
  return ParseFields(pairs, prefix, rec.*(f.member));
}

template <class C>
Error ParseFields(const KVPairs& pairs, const std::string& prefix, C& rec) {
  Error err;
  // The fold visits the fields in declared order, and once err is set the remaining ones are
  // skipped, so the first error is returned. The typed null pointer serves to select the
  // JsonFields overload.
  std::apply([&](const auto&... f) { ((err = err ? err : ParseOne(pairs, prefix, rec, f)), ...); },
             JsonFields(static_cast<const C*>(nullptr)));
  return err;
}

}  // namespace

std::string Service::GetHost() const { return fmt::format("http://{}:{}", IP, Port); }

// On an error cfg keeps the fields stored before the bad one; pass a scratch record when the old
// settings must survive.
Error ParseGeneralField(const KVPairs& pairs, const std::string& prefix, lb::Config& cfg) {
  return ParseFields(pairs, prefix, cfg);
}

Result<std::vector<int>> ParseShouldRetryCodes(const KVPairs& pairs, const std::string& prefix) {
  std::vector<int> codes;
  auto it = pairs.find(prefix + "/should_retry_codes");
  if (it == pairs.end() || it->second.empty()) return codes;
  std::string_view rest = it->second;
  for (;;) {
    size_t comma = rest.find(',');
    int64_t n = 0;
    // "500,503" has its comma at 3: "500" is parsed and "503" remains. The next search finds no
    // comma, so substr takes the whole rest and the loop ends. Blanks are not trimmed here, and an
    // error drops the codes already read.
    if (Error err = strconv::ParseInt(rest.substr(0, comma), 32, &n)) return err;
    codes.push_back(static_cast<int>(n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return codes;
}

lb::CodeErrFunc ShouldRetryWithCodes(std::vector<int> codes, lb::CodeErrFunc def) {
  return [codes = std::move(codes), def = std::move(def)](int code, const Error& err) {
    // A listed code is retried whatever err says and before def is asked, so the list can add
    // retries but not forbid any. With 500 and 503 listed, 404 goes to def.
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) return true;
    return def ? def(code, err) : lb::ShouldRetry(code, err);
  };
}

bool Changed(const std::optional<Services>& old, const std::optional<Services>& now) {
  // No answer yet and an empty list are different states: a first answer without instances counts
  // as a change, while none against none does not.
  if (!old) return now.has_value();
  if (!now) return true;
  return *old != *now;
}

std::pair<std::vector<std::string>, std::vector<std::string>> GetHostsByTag(const Services& services,
                                                                          const std::string& tag) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& s : services) {
    // Tags must match as a whole, so "blue" does not select "blue2". Each instance lands in
    // exactly one list, in the order of services.
    bool match = tag.empty() || std::find(s.Tags.begin(), s.Tags.end(), tag) != s.Tags.end();
    (match ? out.first : out.second).push_back(s.GetHost());
  }
  return out;
}

std::string LogText(const Config& cfg) {
  // Hosts are rewritten in a copy, because the caller's record still needs the full URLs to
  // connect.
  Config shown = cfg;
  for (auto& h : shown.LbCfg.Hosts) h = base::url::LoggableUrl(h);
  if (shown.LbCfg.Transport) {
    for (auto& p : shown.LbCfg.Transport->Proxys) p = base::url::LoggableUrl(p);
  }
  return base::json::Encode(shown);
}

}  // namespace vamu::registry
