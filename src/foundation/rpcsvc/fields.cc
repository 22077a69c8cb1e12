/*
 * Finds the value of one key in a tag of the form name:"value" name:"value", and splits a
 * comma-separated tag into a name and its options. TagLookup consumes the tag from the front, one
 * pair at a time.
 */
#include "foundation/rpcsvc/fields.h"

namespace vamu::rpcsvc {

std::optional<std::string> TagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    // The name: bytes above the blank other than ':', '"' and DEL, then ':' and '"'.
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' && tag[i] != '"' &&
           tag[i] != 0x7f)
      ++i;
    // A malformed pair ends the whole search, so keys after it are not found.
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 2);
    // The quoted value, with backslash escapes.
    std::string value;
    i = 0;
    bool closed = false;
    while (i < tag.size()) {
      char c = tag[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\' && i + 1 < tag.size()) {
        // An escaped quote is taken here and so does not close the value.
        char n = tag[++i];
        value += n == 'n' ? '\n' : n == 't' ? '\t' : n;
      } else {
        value += c;
      }
      ++i;
    }
    if (!closed) break;
    tag.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

base::Result<std::pair<std::string, std::vector<std::string>>> SplitTag(std::string_view tag1) {
  if (tag1.empty()) return base::NewError("Struct field has no tag");
  size_t comma = tag1.find(',');
  std::pair<std::string, std::vector<std::string>> out{std::string(tag1.substr(0, comma)), {}};
  while (comma != std::string_view::npos) {
    tag1.remove_prefix(comma + 1);
    comma = tag1.find(',');
    // When no comma is left, substr takes the rest: "id,a," gives "id" with the options "a" and
    // "".
    out.second.emplace_back(tag1.substr(0, comma));
  }
  return out;
}

}  // namespace vamu::rpcsvc
