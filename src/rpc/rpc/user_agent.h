// The user agent that every RPC call sends when its request names none. It starts as this
// library's own identification text and is replaced at start-up by the program's text.
//
// Read and replaced as one value under a lock: a reader on any thread sees the old or the new
// text whole.
#pragma once

#include <string>

namespace vamu::rpc {

std::string GetUserAgent();
void SetUserAgent(std::string ua);

}  // namespace vamu::rpc
