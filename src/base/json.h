// JSON records: each record declares its fields once in a table, and that table gives
//  - Encode: compact JSON, members in declaration order, omit-when-empty honoured, map keys
//    sorted, strings escaped safely for HTML (<, >, & as \u003c...) and invalid UTF-8 written as
//    U+FFFD (never throws); Marshal is the same and fails on a NaN or an infinity, which JSON
//    cannot carry (Encode writes null for them);
//  - DecodeStrict: keys the record lacks refused, types exact (configuration files);
//  - DecodeLenient: unknown keys ignored (replies, key files).
// Decode errors name keys and types but never echo a value (configuration holds secrets).
// Parsing refuses documents nested deeper than kMaxDepth; values of any depth are destroyed and
// written without recursion.
//
// A record declares its table with a function found by argument-dependent lookup:
//
//   struct Src { std::string type; int64_t size = 0; };
//   inline auto JsonFields(const Src*) {
//     using namespace vamu::base::json;
//     return std::make_tuple(F("type", &Src::type), F("size", &Src::size, kOmitEmpty));
//   }
//
// Embed(&Outer::inner) flattens an inner record's fields into the outer object. Other value
// types plug in by specialising Codec<T>. All functions are reentrant.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vamu::base::json {

// ---- parsed values ----------------------------------------------------------------------

struct Member;

// The deepest nesting of arrays and objects Parse accepts.
inline constexpr size_t kMaxDepth = 512;

// A parsed JSON value. Objects keep their members in text order, duplicates included.
struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();  // without recursion, whatever the depth

  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;  // string value, or the raw text of a number
  std::vector<Value> items;
  std::vector<Member> members;

  bool isNull() const { return kind == Kind::kNull; }
  bool isNumber() const { return kind == Kind::kInt || kind == Kind::kUint || kind == Kind::kDouble; }
  // The first member named key, or null.
  const Value* Find(std::string_view key) const;
};

// One member of an object: its key and its value.
struct Member {
  std::string first;
  Value second;
};

const char* KindName(Value::Kind k);

struct ParseOptions {
  bool firstValueOnly = false;  // ignore whatever follows the first value
  bool refuseDuplicates = false;  // "Duplicate a/b" for a repeated key, with its path
  // The most values (scalars, arrays and objects, at any depth) the document may hold; 0 for no
  // limit. More is the error "json: more than N values", met before the tree grows beyond N.
  size_t maxValues = 0;
  // Text that is not Unicode (invalid UTF-8, an escaped surrogate without its other half) is an
  // error; by default it is read as U+FFFD, as a lenient reader reads it.
  bool strictUnicode = false;
};
// Parses JSON text. Errors say where, never what ("syntax error at line 3, column 7").
Result<Value> Parse(std::string_view text, ParseOptions opts = {});

// ---- writing ----------------------------------------------------------------------------

class Writer {
 public:
  void String(std::string_view s);  // quoted and escaped
  void Raw(std::string_view s) { out_.append(s); }
  void Char(char c) { out_ += c; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Null() { out_ += "null"; }
  void WriteValue(const Value& v);  // without recursion, whatever the depth
  std::string& str() { return out_; }
  // The first value written that JSON cannot carry (a NaN or an infinity, written as null).
  const Error& err() const { return err_; }

 private:
  std::string out_;
  Error err_;
};

// ---- codecs -----------------------------------------------------------------------------

enum Omit { kKeep = 0, kOmitEmpty = 1 };

struct DecodeOptions {
  bool strict = false;
};

// Error for a value of the wrong kind; names the field path and the expected type only.
Error TypeError(std::string_view path, const Value& v, std::string_view want);
Error UnknownFieldError(std::string_view path, std::string_view key);
inline std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

template <class T, class Enable = void>
struct Codec;  // Encode(Writer&, const T&), Decode(const Value&, T&, path, opts) -> Error,
               // Empty(const T&) -> bool

template <class C, class M>
struct FieldDef {
  std::string_view name;
  M C::*member;
  Omit omit = kKeep;
  std::string_view validate;  // validation rule name, for the configuration loader
};
template <class C, class M>
struct EmbedDef {
  M C::*member;
};

template <class C, class M>
constexpr FieldDef<C, M> F(std::string_view name, M C::*m, Omit o = kKeep,
                           std::string_view validate = {}) {
  return FieldDef<C, M>{name, m, o, validate};
}
template <class C, class M>
constexpr EmbedDef<C, M> Embed(M C::*m) {
  return EmbedDef<C, M>{m};
}

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(JsonFields(static_cast<const T*>(nullptr)))>>
    : std::true_type {};

namespace detail {

bool KeyEqualFold(std::string_view a, std::string_view b);

template <class T>
bool EncodeMembers(Writer& w, const T& rec, bool first);

template <class C, class M>
bool EncodeOne(Writer& w, const C& rec, const FieldDef<C, M>& f, bool first) {
  const M& v = rec.*(f.member);
  if (f.omit == kOmitEmpty && Codec<M>::Empty(v)) return first;
  if (!first) w.Char(',');
  w.String(f.name);
  w.Char(':');
  Codec<M>::Encode(w, v);
  return false;
}
template <class C, class M>
bool EncodeOne(Writer& w, const C& rec, const EmbedDef<C, M>& f, bool first) {
  return EncodeMembers(w, rec.*(f.member), first);
}

template <class T>
bool EncodeMembers(Writer& w, const T& rec, bool first) {
  auto fields = JsonFields(static_cast<const T*>(nullptr));
  std::apply([&](const auto&... f) { ((first = EncodeOne(w, rec, f, first)), ...); }, fields);
  return first;
}

// A field path ("a.b") joined on the stack when it is short: the path is read only by the
// errors a decode returns, so building it should cost no allocation.
class FieldPath {
 public:
  FieldPath(std::string_view path, std::string_view key) {
    if (path.empty()) {
      view_ = key;
    } else if (path.size() + 1 + key.size() <= sizeof buf_) {
      path.copy(buf_, path.size());
      buf_[path.size()] = '.';
      key.copy(buf_ + path.size() + 1, key.size());
      view_ = std::string_view(buf_, path.size() + 1 + key.size());
    } else {
      long_ = JoinPath(path, key);
      view_ = long_;
    }
  }
  FieldPath(const FieldPath&) = delete;
  FieldPath& operator=(const FieldPath&) = delete;
  operator std::string_view() const { return view_; }

 private:
  char buf_[128];
  std::string long_;
  std::string_view view_;
};

// A record's fields as decoding finds them by key: the table's fields in declaration order,
// with an embedded record's fields flattened in at its place. A slot names the table entry
// (index) and, for an embedded record, the slot within that record's own table (sub).
struct FieldSlot {
  std::string_view name;
  uint32_t index;
  uint32_t sub;
  bool firstOfName = true;  // no field declared before it has the same name
};

template <class T>
using FieldsOf = decltype(JsonFields(static_cast<const T*>(nullptr)));

template <class T>
struct DecodeTable {
  std::vector<FieldSlot> slots;   // declaration order
  std::vector<uint32_t> byName;   // slots sorted by name; of equal names only the first declared

  // The field a key decodes into: the first declared with exactly that name, else the first
  // whose name equals the key ignoring ASCII case; null when none does. *next is the slot tried
  // first (keys mostly come in declaration order, as Encode writes them) and is moved past the
  // field found.
  const FieldSlot* Find(std::string_view key, uint32_t* next) const;
  static const DecodeTable& Get();
};

template <class T>
Error DecodeSlot(T& rec, const FieldSlot& s, const Value& v, std::string_view path, const DecodeOptions& o);

template <class C, class M>
void AddSlots(std::vector<FieldSlot>& out, uint32_t index, const FieldDef<C, M>& f) {
  out.push_back(FieldSlot{f.name, index, 0, true});
}
template <class C, class M>
void AddSlots(std::vector<FieldSlot>& out, uint32_t index, const EmbedDef<C, M>&) {
  const auto& inner = DecodeTable<M>::Get().slots;
  for (uint32_t j = 0; j < inner.size(); ++j) out.push_back(FieldSlot{inner[j].name, index, j, true});
}

template <class C, class M>
Error DecodeField(C& rec, const FieldDef<C, M>& f, uint32_t, const Value& v, std::string_view path,
                  const DecodeOptions& o) {
  if (v.isNull()) return nullptr;  // null leaves the member as it is
  return Codec<M>::Decode(v, rec.*(f.member), FieldPath(path, f.name), o);
}
template <class C, class M>
Error DecodeField(C& rec, const EmbedDef<C, M>& f, uint32_t sub, const Value& v, std::string_view path,
                  const DecodeOptions& o) {
  return DecodeSlot(rec.*(f.member), DecodeTable<M>::Get().slots[sub], v, path, o);
}

template <class T, size_t I>
Error DecodeAt(T& rec, uint32_t sub, const Value& v, std::string_view path, const DecodeOptions& o) {
  static const FieldsOf<T> fields = JsonFields(static_cast<const T*>(nullptr));
  return DecodeField(rec, std::get<I>(fields), sub, v, path, o);
}

template <class T, size_t... I>
constexpr auto SlotDecoders(std::index_sequence<I...>) {
  using Fn = Error (*)(T&, uint32_t, const Value&, std::string_view, const DecodeOptions&);
  return std::array<Fn, sizeof...(I)>{&DecodeAt<T, I>...};
}

template <class T>
Error DecodeSlot(T& rec, const FieldSlot& s, const Value& v, std::string_view path, const DecodeOptions& o) {
  static constexpr auto kDecoders = SlotDecoders<T>(std::make_index_sequence<std::tuple_size_v<FieldsOf<T>>>());
  return kDecoders[s.index](rec, s.sub, v, path, o);
}

template <class T>
const DecodeTable<T>& DecodeTable<T>::Get() {
  static const DecodeTable table = [] {
    DecodeTable t;
    const auto fields = JsonFields(static_cast<const T*>(nullptr));
    uint32_t index = 0;
    std::apply([&](const auto&... f) { (AddSlots(t.slots, index++, f), ...); }, fields);
    for (uint32_t i = 0; i < t.slots.size(); ++i) t.byName.push_back(i);
    std::stable_sort(t.byName.begin(), t.byName.end(),
                     [&](uint32_t a, uint32_t b) { return t.slots[a].name < t.slots[b].name; });
    t.byName.erase(std::unique(t.byName.begin(), t.byName.end(),
                               [&](uint32_t a, uint32_t b) { return t.slots[a].name == t.slots[b].name; }),
                   t.byName.end());
    for (uint32_t i = 0; i < t.slots.size(); ++i) {
      t.slots[i].firstOfName = *std::lower_bound(t.byName.begin(), t.byName.end(), t.slots[i].name,
                                                 [&](uint32_t a, std::string_view k) { return t.slots[a].name < k; }) == i;
    }
    return t;
  }();
  return table;
}

template <class T>
const FieldSlot* DecodeTable<T>::Find(std::string_view key, uint32_t* next) const {
  if (*next < slots.size() && slots[*next].firstOfName && slots[*next].name == key) return &slots[(*next)++];
  const FieldSlot* found = nullptr;
  auto it = std::lower_bound(byName.begin(), byName.end(), key,
                             [&](uint32_t a, std::string_view k) { return slots[a].name < k; });
  if (it != byName.end() && slots[*it].name == key) {
    found = &slots[*it];
  } else {
    for (const FieldSlot& s : slots) {
      if (KeyEqualFold(s.name, key)) {
        found = &s;
        break;
      }
    }
  }
  if (found) *next = static_cast<uint32_t>(found - slots.data()) + 1;
  return found;
}

template <class T>
bool AllEmpty(const T& rec);

template <class C, class M>
bool EmptyOne(const C& rec, const FieldDef<C, M>& f) {
  if constexpr (IsRecord<M>::value) {
    return AllEmpty(rec.*(f.member));
  } else {
    return Codec<M>::Empty(rec.*(f.member));
  }
}
template <class C, class M>
bool EmptyOne(const C& rec, const EmbedDef<C, M>& f) {
  return AllEmpty(rec.*(f.member));
}
template <class T>
bool AllEmpty(const T& rec) {
  auto fields = JsonFields(static_cast<const T*>(nullptr));
  return std::apply([&](const auto&... f) { return (EmptyOne(rec, f) && ...); }, fields);
}

}  // namespace detail

// Records.
template <class T>
struct Codec<T, std::enable_if_t<IsRecord<T>::value>> {
  static void Encode(Writer& w, const T& v) {
    w.Char('{');
    detail::EncodeMembers(w, v, true);
    w.Char('}');
  }
  static Error Decode(const Value& v, T& out, std::string_view path, const DecodeOptions& o) {
    if (v.kind != Value::Kind::kObject) return TypeError(path, v, "object");
    const auto& table = detail::DecodeTable<T>::Get();
    uint32_t next = 0;
    for (const auto& [key, val] : v.members) {
      const detail::FieldSlot* slot = table.Find(key, &next);
      if (!slot) {
        if (o.strict) return UnknownFieldError(path, key);
        continue;
      }
      if (Error err = detail::DecodeSlot(out, *slot, val, path, o)) return err;
    }
    return nullptr;
  }
  // A record is never left out for being empty (as a struct value).
  static bool Empty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static Error Decode(const Value& v, std::string& out, std::string_view path, const DecodeOptions&) {
    if (v.kind != Value::Kind::kString) return TypeError(path, v, "string");
    out = v.s;
    return nullptr;
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static Error Decode(const Value& v, bool& out, std::string_view path, const DecodeOptions&) {
    if (v.kind != Value::Kind::kBool) return TypeError(path, v, "bool");
    out = v.b;
    return nullptr;
  }
  static bool Empty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static Error Decode(const Value& v, T& out, std::string_view path, const DecodeOptions&) {
    const char* want = std::is_signed_v<T> ? (sizeof(T) == 8 ? "int64" : "int") : "uint";
    if (v.kind == Value::Kind::kInt) {
      if (v.i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (v.i > 0 && static_cast<uint64_t>(v.i) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return TypeError(path, v, want);
      out = static_cast<T>(v.i);
      return nullptr;
    }
    if (v.kind == Value::Kind::kUint) {
      if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeError(path, v, want);
      out = static_cast<T>(v.u);
      return nullptr;
    }
    return TypeError(path, v, want);
  }
  static bool Empty(T v) { return v == 0; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(Writer& w, T v) { w.Double(static_cast<double>(v)); }
  static Error Decode(const Value& v, T& out, std::string_view path, const DecodeOptions&) {
    switch (v.kind) {
      case Value::Kind::kInt: out = static_cast<T>(v.i); return nullptr;
      case Value::Kind::kUint: out = static_cast<T>(v.u); return nullptr;
      case Value::Kind::kDouble: out = static_cast<T>(v.d); return nullptr;
      default: return TypeError(path, v, "float64");
    }
  }
  static bool Empty(T v) { return v == 0; }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void Encode(Writer& w, const std::vector<T, A>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.Char(',');
      Codec<T>::Encode(w, v[i]);
    }
    w.Char(']');
  }
  static Error Decode(const Value& v, std::vector<T, A>& out, std::string_view path,
                      const DecodeOptions& o) {
    if (v.kind != Value::Kind::kArray) return TypeError(path, v, "array");
    out.clear();
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (v.items[i].isNull()) continue;
      if (Error e = Codec<T>::Decode(v.items[i], out[i], path, o)) return e;
    }
    return nullptr;
  }
  static bool Empty(const std::vector<T, A>& v) { return v.empty(); }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using M = std::map<std::string, T, C, A>;
  static void Encode(Writer& w, const M& v) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, val] : v) {  // std::map: keys in byte order
      if (!first) w.Char(',');
      first = false;
      w.String(k);
      w.Char(':');
      Codec<T>::Encode(w, val);
    }
    w.Char('}');
  }
  static Error Decode(const Value& v, M& out, std::string_view path, const DecodeOptions& o) {
    if (v.kind != Value::Kind::kObject) return TypeError(path, v, "object");
    for (const auto& [k, val] : v.members) {
      T item{};
      if (!val.isNull()) {
        if (Error e = Codec<T>::Decode(val, item, detail::FieldPath(path, k), o)) return e;
      }
      out[k] = std::move(item);
    }
    return nullptr;
  }
  static bool Empty(const M& v) { return v.empty(); }
};

// An optional value stands for a pointer: absent is null, and is empty.
template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    Codec<T>::Encode(w, *v);
  }
  static Error Decode(const Value& v, std::optional<T>& out, std::string_view path,
                      const DecodeOptions& o) {
    if (v.isNull()) {
      out.reset();
      return nullptr;
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, path, o);
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Any JSON value, kept as parsed.
template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v) { w.WriteValue(v); }
  static Error Decode(const Value& v, Value& out, std::string_view, const DecodeOptions&) {
    out = v;
    return nullptr;
  }
  static bool Empty(const Value& v) { return v.isNull(); }
};

// ---- entry points -----------------------------------------------------------------------

template <class T>
std::string Encode(const T& v) {
  Writer w;
  Codec<T>::Encode(w, v);
  return std::move(w.str());
}

// As Encode, but a value JSON cannot carry (a NaN or an infinity) is an error.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  Codec<T>::Encode(w, v);
  if (w.err()) return w.err();
  return std::move(w.str());
}

template <class T>
Error DecodeValue(const Value& v, T& out, bool strict) {
  if (v.isNull()) return nullptr;
  return Codec<T>::Decode(v, out, "", DecodeOptions{strict});
}

// Decodes one JSON text (nothing but whitespace may follow the value).
template <class T>
Error DecodeLenient(std::string_view text, T& out) {
  auto [v, err] = Parse(text);
  if (err) return err;
  return DecodeValue(v, out, false);
}
template <class T>
Error DecodeStrict(std::string_view text, T& out) {
  auto [v, err] = Parse(text);
  if (err) return err;
  return DecodeValue(v, out, true);
}

// Zero test of a value: a record is zero when every field is; others when Empty.
template <class T>
bool IsZero(const T& v) {
  if constexpr (IsRecord<T>::value) {
    return detail::AllEmpty(v);
  } else {
    return Codec<T>::Empty(v);
  }
}

}  // namespace vamu::base::json
