// HTTP header maps and the standard reason phrases.
//
// A Header maps names to lists of values. Names are stored in canonical form ("x-reqid" becomes
// "X-Reqid": the first letter and every letter after a hyphen upper case, the rest lower case);
// look-ups ignore case. Iteration goes in name order.
//
// A Header is a value type: one thread at a time may change it; const access is safe from many.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vamu::base::http {

// The canonical form of a header name. A name holding a blank or another character that may
// not appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True for a valid header name (an HTTP token) and a valid header value (no CR, LF or NUL).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// True when a and b are equal but for ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, CaseInsensitiveLess>;

  // The first value of name, or empty.
  std::string Get(std::string_view name) const;
  // Every value of name, in the order added (null when absent).
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // Appends value to the values of name.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }

  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  const Map& map() const { return m_; }

  bool operator==(const Header& o) const = default;

 private:
  Map m_;
};

// The standard reason phrase of a status ("Not Found" for 404), or empty when the status has
// none.
std::string_view StatusText(int code);

}  // namespace vamu::base::http
