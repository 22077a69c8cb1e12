/*
 * Builds the default host URL and maintains the RPC client's user agent: SetUser checks the user
 * text, ClientUserAgent formats it with the build's system and toolchain, and the RPC layer
 * receives the result. Startup installs the form with an empty user.
 */
#include "storage/conf/conf.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/build_info.h"
#include "rpc/rpc/user_agent.h"

#ifndef VAMU_DEFAULT_RS_HOST
#error "VAMU_DEFAULT_RS_HOST must be set by the build"
#endif

namespace vamu::conf {

const std::string& RS_HOST() {
  static const std::string host = std::string("http://") + VAMU_DEFAULT_RS_HOST;
  return host;
}

std::string ClientUserAgent(std::string_view libVersion, std::string_view user) {
  return fmt::format("TovixGo/{} ({}; {}; {}) {}", libVersion, base::BuildOs(), base::BuildArch(), user,
                     base::ToolchainVersion());
}

namespace {

// The whole text matches ^[a-zA-Z0-9_.-]*$.
bool ValidUser(std::string_view user) {
  // all_of is true for an empty range, which is why the empty user passed by Startup is accepted.
  return std::all_of(user.begin(), user.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace

base::Error SetUser(std::string_view user) {
  if (!ValidUser(user)) return base::NewError("invalid user format");
  rpc::SetUserAgent(ClientUserAgent(version, user));
  return nullptr;
}

void Startup() { SetUser(""); }

}  // namespace vamu::conf
