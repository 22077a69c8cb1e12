// Reading a JSON object one member at a time. ObjectMembers splits the object that is a text
// into its members without building any of them: each key comes decoded, each value as its
// text, for the caller to parse (with limits of its own) and decode one after another. So a
// reader can refuse an object of too many members before it builds anything, and the memory it
// needs follows the member it is reading rather than the whole document. Reentrant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vamu::base::json {

struct MemberText {
  std::string key;         // decoded
  std::string_view value;  // the value's text, a view into the text given, without white space
};

// The members of the JSON object that is the text (white space around it and a byte-order mark
// before it are skipped, as Parse skips them; anything else after its closing brace is a fault),
// in text order; "null" has none. More than maxMembers members is the error "json: more than N
// members", returned as soon as the scan meets member N+1. A value is only scanned for where it
// ends: a fault inside it is found by the caller's Parse of its text, so the members all parse
// exactly when Parse takes the whole text for an object (or null), and then hold its members.
// Other errors: "json: cannot unmarshal K into value of type object" for a text that is another
// kind of value, "json: nested deeper than 512 levels" for a value nested deeper than Parse
// allows within the object, and the parser's wording for a syntax fault ("invalid character at
// line L, column C", "unexpected end of JSON input").
Result<std::vector<MemberText>> ObjectMembers(std::string_view text, size_t maxMembers);

}  // namespace vamu::base::json
