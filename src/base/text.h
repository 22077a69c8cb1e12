// Text forms shared by log lines, error details and messages.
//
//  - Quote: a text in double quotes with escapes (the "%q" form); invalid UTF-8 is escaped as
//    \x.. and never throws.
//  - ToText: a value's default text form (the "%v" form): strings as they are, numbers in
//    decimal, errors by their text ("<nil>" for none), lists as their elements between square
//    brackets separated by blanks.
//  - Line: every argument's default form, one blank between any two, and a newline at the end.
//  - Plain: the default forms joined, with one blank between two neighbours only when neither of
//    them is a string; no newline.
//  - CutText, LogCut: a text held to a number of bytes, cut at a character boundary.
// All functions are pure and safe from any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vamu::base {

std::string Quote(std::string_view s);

// text whole when it has at most max bytes (max >= 3), else its first bytes and "..." in max
// bytes at most; never cut within a UTF-8 sequence.
std::string CutText(std::string_view text, size_t max);

// The longest text a log line shows of one record (a task, a key-file line).
inline constexpr size_t kLogTextBytes = 1024;
// For log lines: text whole when it has at most max bytes, else its first bytes (cut as by
// CutText) and a note of its whole length: "...(1048576 bytes)".
std::string LogCut(std::string_view text, size_t max = kLogTextBytes);

// Decodes the UTF-8 sequence at s[i] into *rune; returns its length, or 0 when it is invalid
// (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);
// Whether s is valid UTF-8 throughout; when it is not and badAt is given, *badAt is the offset of
// the first invalid sequence.
bool ValidUtf8(std::string_view s, size_t* badAt = nullptr);

namespace text_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
}  // namespace text_detail

template <class T>
constexpr bool IsStringLike() {
  using D = std::decay_t<T>;
  return std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
         std::is_same_v<D, const char*> || std::is_same_v<D, char*>;
}

template <class T>
std::string ToText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (IsStringLike<T>()) {
    return std::string(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, Error>) {
    return ErrText(v);
  } else if constexpr (text_detail::IsVector<D>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += ToText(v[i]);
    }
    return out + "]";
  } else if constexpr (text_detail::IsMap<D>::value) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += ToText(k) + ":" + ToText(val);
    }
    return out + "]";
  } else {
    return fmt::format("{}", v);
  }
}

// A character array literal is a string.
inline std::string ToText(const char* v) { return v ? std::string(v) : std::string(); }

template <class... A>
std::string Line(const A&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ToText(args), first = false), ...);
  out += '\n';
  return out;
}

template <class... A>
std::string Plain(const A&... args) {
  std::string out;
  bool prevNonString = false, first = true;
  auto add = [&](const auto& a) {
    bool isString = IsStringLike<decltype(a)>();
    if (!first && prevNonString && !isString) out += ' ';
    out += ToText(a);
    prevNonString = !isString;
    first = false;
  };
  (add(args), ...);
  return out;
}

// A list of values of any type, kept as their text forms and whether each was a string; used
// where a list of words must be stored and printed later (command words of an error-info).
struct Word {
  std::string text;
  bool isString = false;
};
using Words = std::vector<Word>;

template <class... A>
Words MakeWords(const A&... args) {
  Words w;
  (w.push_back(Word{ToText(args), IsStringLike<decltype(args)>()}), ...);
  return w;
}
// The plain form of stored words.
std::string PlainWords(const Words& w);

}  // namespace vamu::base
