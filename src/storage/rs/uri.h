// The encoding of entry names (bucket, ":", key) in resource-service paths such as "/stat/":
// letters, digits and "-_.~*()$&+,:;=@" kept, "/" written as "!", every other byte as "'" and
// two upper-case hexadecimal digits, and a "!" put in front unless the name begins with "/" or
// ":" or has its ":" where a bucket name ends (byte 4 or 5 of a longer name, or byte 16).
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vamu::uri {

std::string Encode(std::string_view uri);

}  // namespace vamu::uri
