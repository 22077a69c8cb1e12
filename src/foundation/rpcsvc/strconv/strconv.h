// Turns one text into a value of a given type: the conversion behind the binders that fill
// request records from URL paths and form values.
//
//   bool         "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE" "false" "False"
//   integers     decimal, optional sign for the signed ones, range of the width
//   floats       decimal floating-point text of the width
//   optional / shared_ptr / unique_ptr   a new value, filled by these same rules
//   bytes (std::vector<char> or of uint8_t)  the text's bytes; other lists: EINVAL
//   std::string  the text itself
//   a record with `base::Error ParseValue(std::string_view)`: that operation; else EINVAL
//
// A number or boolean that does not parse still stores the parser's value (0 or false for bad
// syntax, the nearest limit when out of range) and returns the parser's error, which names the
// text. Pure functions: safe from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vamu::strconv {

// Declared for callers that want to name them; ParseValue reports unsupported types as EINVAL.
const base::Error& ErrOmit();           // "omit"
const base::Error& ErrUnsupportType();  // "unsupport type"

// The parsers, each storing its result in *out even when it fails. bits is the width (8..64);
// the errors read like `strconv.ParseInt: parsing "300": value out of range`.
base::Error ParseBool(std::string_view s, bool* out);
base::Error ParseInt(std::string_view s, int bits, int64_t* out);
base::Error ParseUint(std::string_view s, int bits, uint64_t* out);
base::Error ParseFloat(std::string_view s, int bits, double* out);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
constexpr bool IsByte = std::is_same_v<T, char> || std::is_same_v<T, unsigned char> ||
                        std::is_same_v<T, signed char> || std::is_same_v<T, uint8_t>;
}  // namespace detail

// True for the lists the binders treat as bytes.
template <class T>
constexpr bool IsBytes() {
  if constexpr (detail::IsVector<T>::value) {
    return detail::IsByte<typename T::value_type>;
  } else {
    return false;
  }
}

// Stores str into *v by v's type (see the table above).
template <class T>
base::Error ParseValue(T* v, std::string_view str) {
  if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(str, v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t n = 0;
    base::Error err = ParseInt(str, static_cast<int>(sizeof(T) * 8), &n);
    *v = static_cast<T>(n);
    return err;
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t n = 0;
    base::Error err = ParseUint(str, static_cast<int>(sizeof(T) * 8), &n);
    *v = static_cast<T>(n);
    return err;
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    base::Error err = ParseFloat(str, sizeof(T) == 4 ? 32 : 64, &d);
    *v = static_cast<T>(d);
    return err;
  } else if constexpr (std::is_same_v<T, std::string>) {
    *v = std::string(str);
    return nullptr;
  } else if constexpr (detail::IsOptional<T>::value) {
    v->emplace();
    return ParseValue(&**v, str);
  } else if constexpr (detail::IsSmartPtr<T>::value) {
    using E = typename T::element_type;
    if constexpr (std::is_default_constructible_v<E>) {
      *v = T(new E());
      return ParseValue(v->get(), str);
    } else {
      return base::Errno(EINVAL);
    }
  } else if constexpr (IsBytes<T>()) {
    v->assign(str.begin(), str.end());
    return nullptr;
  } else if constexpr (requires(T & r) { { r.ParseValue(str) } -> std::convertible_to<base::Error>; }) {
    return v->ParseValue(str);
  } else {
    return base::Errno(EINVAL);
  }
}

}  // namespace vamu::strconv
