// Fills a request record from the segments of a URL path (the command routes): the path
// "/op/main/k1/v1/k2/v2" gives the segments op, main, k1, v1, k2, v2; a field tagged "_" takes
// the main argument (the second segment), and from the third segment on the segments are pairs
// of a name and a value. Fields are chosen by their "flag" tag (fields.h) with the options
// "base64" (URL-safe Base64, padding optional), "default" (keep the field when the argument is
// missing) and "has" (set the boolean field Has<Name> to whether it was present).
//
// Failures are error-infos whose innermost cause is the reason (the number parser's error, a bad
// tag); a binder stops at the first failing field. Pure functions: safe from any thread.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/error.h"
#include "foundation/errors/errors.h"
#include "foundation/rpcsvc/fields.h"
#include "foundation/rpcsvc/strconv/strconv.h"

namespace vamu::flag {

struct tagOpts {
  bool fbase64 = false;
  bool fdefault = false;
  bool fhas = false;
};

// Splits a tag value into its name and options; "Struct field has no tag" for an empty one,
// "Unknown tag option: <opt>" for an option other than base64, default and has.
base::Result<std::pair<std::string, tagOpts>> parseTag(std::string_view tag1);
// The argument named tag: s[1] for "_", else the value after the first name segment (from s[2]
// on, in pairs) equal to tag.
std::pair<std::string, bool> findArg(const std::vector<std::string>& query, std::string_view tag);
// The error of a missing Has<name> field.
base::Error ErrNoHasField(std::string_view name);
// URL-safe Base64 with the padding added back; the error of a bad text.
base::Result<std::string> DecodeArg(std::string_view arg);
// The two errors of a value that is no reference to a record.
base::Error ErrNotPointer();
base::Error ErrNotStruct();

namespace detail {

template <class T>
base::Error setHas(T& rec, std::string_view name, bool has) {
  if (!rpcsvc::SetHasField(rec, name, has)) return ErrNoHasField(name);
  return nullptr;
}

template <class C, class M>
base::Error parseField(C& rec, const rpcsvc::FieldDef<C, M>& f, const std::vector<std::string>& query,
                       std::string_view cate) {
  auto tag1 = rpcsvc::TagLookup(f.tag, cate);
  if (!tag1 || tag1->empty()) return nullptr;
  auto [parsed, err] = parseTag(*tag1);
  if (err) return errors::Info(err, "Parse struct field:", std::string(f.name)).Detail(err);
  const auto& [tag, opts] = parsed;
  auto [arg, found] = findArg(query, tag);
  if (opts.fhas) {
    if (base::Error e = setHas(rec, f.name, found)) return e;
  }
  M& field = rec.*(f.member);
  if (!found) {
    if (!opts.fdefault) field = M{};
    return nullptr;
  }
  if (opts.fbase64) {
    auto [bytes, derr] = DecodeArg(arg);
    if (derr) return errors::Info(derr, "http/flag.ParseValue: parse param", tag).Detail(derr);
    if constexpr (strconv::IsBytes<M>()) {
      field.assign(bytes.begin(), bytes.end());
      return nullptr;
    } else if constexpr (strconv::detail::IsVector<M>::value) {
      return errors::Info(base::Errno(EINVAL), "http/flag.ParseValue: parse param", tag);
    } else {
      arg = std::move(bytes);
    }
  }
  if (base::Error e = strconv::ParseValue(&field, arg)) {
    return errors::Info(e, "http/flag.ParseValue: parse param", tag).Detail(e);
  }
  return nullptr;
}

}  // namespace detail

// Fills the record v points to from the path segments, by the tag name cate ("flag").
template <class P>
base::Error ParseValue(P v, const std::vector<std::string>& query, std::string_view cate) {
  if constexpr (!std::is_pointer_v<P>) {
    return ErrNotPointer();
  } else if constexpr (!rpcsvc::BindRecord<std::remove_cv_t<std::remove_pointer_t<P>>>) {
    return ErrNotStruct();
  } else {
    using T = std::remove_pointer_t<P>;
    base::Error err;
    std::apply([&](const auto&... f) { ((err = err ? err : detail::parseField(*v, f, query, cate)), ...); },
               BindFields(static_cast<const T*>(nullptr)));
    return err;
  }
}

}  // namespace vamu::flag
