/*
 * Keeps one process-wide text behind a mutex; the getter copies it out under the lock, so no
 * caller holds a reference into it.
 */
#include "rpc/rpc/user_agent.h"

#include <mutex>

namespace vamu::rpc {

namespace {

struct UserAgentValue {
  std::mutex mu;
  std::string text = "vamu-rpc/1.0";
};

UserAgentValue& Value() {
  static UserAgentValue v;
  return v;
}

}  // namespace

std::string GetUserAgent() {
  auto& v = Value();
  std::lock_guard g(v.mu);
  return v.text;
}

void SetUserAgent(std::string ua) {
  auto& v = Value();
  std::lock_guard g(v.mu);
  v.text = std::move(ua);
}

}  // namespace vamu::rpc
