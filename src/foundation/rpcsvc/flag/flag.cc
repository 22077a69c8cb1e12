/*
 * Splits a field's tag value into a name and option bits, and finds that name's argument among the
 * path segments. The binder in flag.h runs parseTag first, passes the name to findArg, and calls
 * DecodeArg only for a found argument with the base64 option.
 */
#include "foundation/rpcsvc/flag/flag.h"

namespace vamu::flag {

base::Result<std::pair<std::string, tagOpts>> parseTag(std::string_view tag1) {
  auto [split, err] = rpcsvc::SplitTag(tag1);
  if (err) return err;
  std::pair<std::string, tagOpts> out{std::move(split.first), {}};
  for (const auto& opt : split.second) {
    if (opt == "base64") {
      out.second.fbase64 = true;
    } else if (opt == "default") {
      out.second.fdefault = true;
    } else if (opt == "has") {
      out.second.fhas = true;
    } else {
      return base::NewError("Unknown tag option: " + opt);
    }
  }
  return out;
}

std::pair<std::string, bool> findArg(const std::vector<std::string>& query, std::string_view tag) {
  if (tag == "_") {
    if (query.size() >= 2) return {query[1], true};
    return {"", false};
  }
  // Steps by pairs, so a value equal to the tag is not taken for a name. In op, main, k1, v1, k2
  // the trailing k2 has no value and never matches.
  for (size_t i = 2; i + 1 < query.size(); i += 2) {
    if (query[i] == tag) return {query[i + 1], true};
  }
  return {"", false};
}

base::Error ErrNoHasField(std::string_view name) {
  return base::NewError("Struct filed `Has" + std::string(name) + "` not found or not bool");
}

base::Result<std::string> DecodeArg(std::string_view arg) {
  std::string padded(arg);
  // A length of 6 gains "==" and 7 gains "="; a multiple of 4, such as padded input, passes
  // unchanged.
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";
  auto out = base::Base64Decode(padded, base::B64::kUrl);
  if (!out) return base::NewError("illegal base64 data");
  return std::move(*out);
}

base::Error ErrNotPointer() {
  return errors::Info(base::Errno(EINVAL), "formutil.ParseValue: ret.type != pointer");
}

base::Error ErrNotStruct() {
  return errors::Info(base::Errno(EINVAL), "formutil.ParseValue: ret.type != struct");
}

}  // namespace vamu::flag
