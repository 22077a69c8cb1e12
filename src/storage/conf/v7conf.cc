/*
 * Checks an application name and writes this library's user agent into the RPC client, replacing
 * the same value that conf::SetUser sets, so the later call wins.
 */
#include "storage/conf/v7conf.h"

#include <algorithm>
#include <cerrno>

#include "rpc/rpc/user_agent.h"
#include "storage/conf/conf.h"

namespace vamu::v7conf {

std::string ACCESS_KEY;
std::string SECRET_KEY;

base::Error SetAppName(std::string_view appName) {
  bool ok = std::all_of(appName.begin(), appName.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ' ';
  });
  if (!ok) return base::Errno(EINVAL);
  rpc::SetUserAgent(conf::ClientUserAgent(version, appName));
  return nullptr;
}

void Startup() { SetAppName(""); }

}  // namespace vamu::v7conf
