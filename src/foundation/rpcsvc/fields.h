// Field tables of request records, for the binders that fill them from URL paths (flag) and
// form values (formutil). A record that a route binds declares its fields once, in order:
//
//   struct Args { std::string Key; bool HasKey = false; int64_t Size = 0; Common common; };
//   inline auto BindFields(const Args*) {
//     using namespace vamu::rpcsvc;
//     return std::make_tuple(Field("Key", &Args::Key, R"(flag:"key,has" json:"key")"),
//                            Field("HasKey", &Args::HasKey), Field("Size", &Args::Size, R"(flag:"size")"),
//                            Embed("Common", &Args::common));
//   }
//
// A tag holds `name:"value"` pairs separated by blanks; a binder reads the value under its own
// tag name. Embed marks an embedded record, which the form binder fills from the same values when
// it carries no tag at all. Pure declarations: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vamu::rpcsvc {

template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
  std::string_view tag;
  bool embedded = false;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view name, M C::*m, std::string_view tag = {}) {
  return FieldDef<C, M>{name, m, tag, false};
}
template <class C, class M>
constexpr FieldDef<C, M> Embed(std::string_view name, M C::*m, std::string_view tag = {}) {
  return FieldDef<C, M>{name, m, tag, true};
}

// True for a type that declares a field table.
template <class T>
concept BindRecord = requires { BindFields(static_cast<const T*>(nullptr)); };

// The value under key in a tag (`flag:"_" json:"key,omitempty"`), unquoted; nullopt when the tag
// has no such key or is malformed from there on.
std::optional<std::string> TagLookup(std::string_view tag, std::string_view key);

// A binder's tag value split into its name (before the first ",") and its options; the error
// "Struct field has no tag" for an empty value.
base::Result<std::pair<std::string, std::vector<std::string>>> SplitTag(std::string_view tag1);

// Sets the boolean field named "Has" + name of rec to has; false when the record has no such
// boolean field.
template <BindRecord T>
bool SetHasField(T& rec, std::string_view name, bool has) {
  bool done = false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          using M = std::remove_cvref_t<decltype(rec.*(fd.member))>;
          if constexpr (std::is_same_v<M, bool>) {
            if (!done && fd.name.size() == name.size() + 3 && fd.name.substr(0, 3) == "Has" &&
                fd.name.substr(3) == name) {
              rec.*(fd.member) = has;
              done = true;
            }
          }
        };
        (one(f), ...);
      },
      BindFields(static_cast<const T*>(nullptr)));
  return done;
}

}  // namespace vamu::rpcsvc
