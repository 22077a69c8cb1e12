#include "vamuimport/api/endpoint.h"

#include <fmt/format.h>

namespace vamu::api {

std::string CreateEndPoint(bool useHttps, std::string_view host) {
  if (host.empty() || host.starts_with("http://") || host.starts_with("https://")) return std::string(host);
  return fmt::format("{}://{}", useHttps ? "https" : "http", host);
}

}  // namespace vamu::api
