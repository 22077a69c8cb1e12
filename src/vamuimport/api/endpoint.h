// Endpoint helper of the bucket-configuration client: gives a bare host the scheme that the
// configuration asks for. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vamu::api {

// An empty host, or one that begins with "http://" or "https://" (exactly, lower case), is
// returned unchanged; any other host gets "https://" (useHttps) or "http://" in front.
std::string CreateEndPoint(bool useHttps, std::string_view host);

}  // namespace vamu::api
