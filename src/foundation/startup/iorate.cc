/*
 * Provides the rate limiter's default settings, its limit error and the Redis token-bucket script
 * with the script's SHA-1. Init builds them and logs the digest.
 */
#include "foundation/startup/iorate.h"

#include "base/base64.h"
#include "base/digest.h"
#include "foundation/log/log.h"

namespace vamu::iorate {

namespace concurrent {
const base::Error& ErrLimit() {
  static const base::Error e = base::NewError("limit exceeded");
  return e;
}
}  // namespace concurrent

const std::map<std::string, std::string>& defaultRemoteConfMap() {
  static const std::map<std::string, std::string> m = {{"concurrent_quota/switch_on", "true"},
                                                       {"req_rate_quota/switch_on", "true"},
                                                       {"req_rate_quota/period_secs", "10"},
                                                       {"flow_rate_quota/switch_on", "true"},
                                                       {"flow_rate_quota/period_secs", "10"}};
  return m;
}

namespace bucket {

std::string_view tokenBucketLua() {
  // Redis runs a script atomically, so reading, refilling and writing back the bucket cannot
  // interleave with another caller. A request may overdraw: with 2 tokens, count 5, quantum 1, a
  // fill interval of 100 and now at the start time, 3 are missing, so the wait is 300. If maxWait
  // allows it, the balance is stored as -3 and later ticks repay it; otherwise -1 is returned and
  // no tokens are taken. A key unused for 600 seconds expires, and the next request begins with a
  // full bucket.
  static constexpr std::string_view kScript = R"lua(-- token bucket kept in a hash under KEYS[1]
local key = KEYS[1]
local now = tonumber(ARGV[1])
local count = tonumber(ARGV[2])
local maxWait = tonumber(ARGV[3])
local fillInterval = tonumber(ARGV[4])
local quantum = tonumber(ARGV[5])
local capacity = tonumber(ARGV[6])
if count <= 0 then
  return 0
end
local b = redis.call('HMGET', key, 'startTime', 'capacity', 'availableTokens', 'latestTick')
local startTime = tonumber(b[1])
local available = tonumber(b[3])
local latestTick = tonumber(b[4])
if startTime == nil then
  startTime = now
  available = capacity
  latestTick = 0
end
local tick = math.floor((now - startTime) / fillInterval)
if available < capacity then
  available = math.min(capacity, available + (tick - latestTick) * quantum)
end
latestTick = tick
local result = 0
if available >= count then
  available = available - count
else
  local need = count - available
  local endTick = tick + math.ceil(need / quantum)
  local wait = startTime + endTick * fillInterval - now
  if wait > maxWait then
    result = -1
  else
    available = available - count
    result = wait
  end
end
redis.call('HMSET', key, 'startTime', startTime, 'capacity', capacity, 'availableTokens', available,
  'latestTick', latestTick)
redis.call('EXPIRE', key, 600)
return result
)lua";
  return kScript;
}

const std::string& tokenBucketLuaSha() {
  // Redis looks up a cached script by the SHA-1 of its exact bytes, so changing even the Lua
  // comment changes this value.
  static const std::string hex = base::Hex(base::Sha1(tokenBucketLua()));
  return hex;
}

}  // namespace bucket

void Init() {
  concurrent::ErrLimit();
  defaultRemoteConfMap();
  log::Infof("tokenBucketLuaSha finish. tokenBucketLuaSha[{}]", bucket::tokenBucketLuaSha());
}

}  // namespace vamu::iorate
