// Fills a request record from form values (the form routes): the values of the query and of an
// "application/x-www-form-urlencoded" body, chosen by each field's "json" tag (fields.h) with the
// options "has" (set the boolean field Has<Name> to whether the name was present) and "default"
// (keep the field when the name is absent); "omitempty" is accepted and means nothing here. A
// list field takes every value of its name, any other field the first. An embedded record with no
// tag at all is filled from the same values.
//
// Failures are error-infos whose innermost cause is the reason; a binder stops at the first
// failing field. Pure functions, but ParseForm reads the request's body: one thread per request.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/http/request.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/rpcsvc/fields.h"
#include "foundation/rpcsvc/flag/flag.h"
#include "foundation/rpcsvc/strconv/strconv.h"

namespace vamu::formutil {

struct tagParseOpts {
  bool fhas = false;
  bool fdefault = false;
};

// A body larger than this is refused ("http: POST too large").
inline constexpr int64_t kMaxFormBody = 10 << 20;

// The form values of a request: the body's alone, and the body's followed by the query's.
struct Forms {
  base::url::Values post;
  base::url::Values all;
};
// Reads the query and, for a POST, PUT or PATCH with a form content type, the body (at most
// kMaxFormBody bytes). A malformed escape fails.
base::Result<Forms> ReadForms(base::http::Request& req);

// "Struct field has no tag" for an empty tag value; "Unknown tag option: <opt>" for an option
// other than has, default and omitempty.
base::Result<std::pair<std::string, tagParseOpts>> parseTag(std::string_view tag1);

namespace detail {

template <class T>
base::Error ParseRecord(T& rec, const base::url::Values& form, std::string_view cate);

template <class C, class M>
base::Error parseField(C& rec, const rpcsvc::FieldDef<C, M>& f, const base::url::Values& form,
                       std::string_view cate) {
  M& field = rec.*(f.member);
  if (f.tag.empty()) {
    if constexpr (rpcsvc::BindRecord<M>) {
      if (f.embedded) return ParseRecord(field, form, cate);
    }
    return nullptr;
  }
  auto tag1 = rpcsvc::TagLookup(f.tag, cate);
  if (!tag1 || tag1->empty()) return nullptr;
  auto [parsed, err] = parseTag(*tag1);
  if (err) return errors::Info(err, "Parse struct field:", std::string(f.name)).Detail(err);
  const auto& [tag, opts] = parsed;
  const std::vector<std::string>* values = form.Find(tag);
  if (opts.fhas && !rpcsvc::SetHasField(rec, f.name, values != nullptr)) return flag::ErrNoHasField(f.name);
  if (!values) {
    if (!opts.fdefault) field = M{};
    return nullptr;
  }
  if (values->empty()) {
    field = M{};
    return nullptr;
  }
  if constexpr (strconv::detail::IsVector<M>::value) {
    M list(values->size());
    for (size_t i = 0; i < values->size(); ++i) {
      if (base::Error e = strconv::ParseValue(&list[i], (*values)[i])) {
        field = std::move(list);
        return errors::Info(e, "formutil.ParseValue: parse slice field -", std::string(f.name), i).Detail(e);
      }
    }
    field = std::move(list);
  } else if (base::Error e = strconv::ParseValue(&field, values->front())) {
    return errors::Info(e, "formutil.ParseValue: parse struct field -", std::string(f.name)).Detail(e);
  }
  return nullptr;
}

template <class T>
base::Error ParseRecord(T& rec, const base::url::Values& form, std::string_view cate) {
  base::Error err;
  std::apply([&](const auto&... f) { ((err = err ? err : parseField(rec, f, form, cate)), ...); },
             BindFields(static_cast<const T*>(nullptr)));
  return err;
}

}  // namespace detail

// Fills the record v points to from form, by the tag name cate ("json").
template <class P>
base::Error ParseValue(P v, const base::url::Values& form, std::string_view cate) {
  if constexpr (!std::is_pointer_v<P>) {
    return flag::ErrNotPointer();
  } else if constexpr (!rpcsvc::BindRecord<std::remove_cv_t<std::remove_pointer_t<P>>>) {
    return flag::ErrNotStruct();
  } else {
    return detail::ParseRecord(*v, form, cate);
  }
}

// Reads the request's form values and fills the record ret points to with the tag name "json":
// from the body's values alone when postOnly, else from the body's and the query's.
template <class P>
base::Error ParseForm(P ret, base::http::Request& req, bool postOnly) {
  auto [forms, err] = ReadForms(req);
  if (err) return errors::Info(err, "formutil.ParseForm failed").Detail(err);
  return ParseValue(ret, postOnly ? forms.post : forms.all, "json");
}

}  // namespace vamu::formutil
