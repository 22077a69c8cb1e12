// Media-type maps built at start-up from the embedded table: file extension -> media type and
// media type -> its first extension. Built once by Init on the start-up thread; read-only after.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vamu::mime {

// The embedded JSON object from media type to its list of extensions.
std::string_view embeddedTable();

// Builds both maps from the embedded table; a parse error stops the program.
void Init();

const std::map<std::string, std::string>& mimes();   // ".ogg" -> "application/ogg"
const std::map<std::string, std::string>& rmimes();  // "audio/ogg" -> ".oga"

// Builds the maps from a table text; false when it does not parse as the table's shape.
bool Build(std::string_view table, std::map<std::string, std::string>& mimes,
           std::map<std::string, std::string>& rmimes);

}  // namespace vamu::mime
