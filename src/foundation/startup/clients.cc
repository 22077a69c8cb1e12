/*
 * Holds the fixed tables and errors of several client packages and builds them at start-up.
 * InitClients checks the encryption key's length first, then calls the accessors so that their
 * function-local statics exist before other threads read them, and finally registers the cache
 * metrics. The accessors may be called repeatedly, but the registration may not, so InitClients
 * must run only once.
 */
#include "foundation/startup/clients.h"

#include <fmt/format.h>

#include "foundation/log/log.h"
#include "foundation/startup/metrics.h"

#ifndef VAMU_TEXT_ENCRYPT_KEY
#define VAMU_TEXT_ENCRYPT_KEY ""
#endif

namespace vamu {

namespace cctime {
const FixedZone& Location() {
  static const FixedZone z{"TZ", 8 * 3600};
  return z;
}
}  // namespace cctime

namespace consulconfig {
const base::Error& keysNotFound() {
  static const base::Error e = base::NewError("keys not found with provided prefix");
  return e;
}
}  // namespace consulconfig

namespace mq {
std::chrono::system_clock::time_point EarliestEventTime() {
  // Being static, the clock is read on the first call only, and later calls return that same
  // instant; InitClients calls this early so that the limit is tied to start-up.
  static const auto t = std::chrono::system_clock::now() - std::chrono::hours(24 * 7300);
  return t;
}
const std::map<std::string, std::string>& statusMessageCounterMap() {
  static const std::map<std::string, std::string> m = {{"Pending", "X-Pending-Message-Counter"},
                                                       {"Blocking", "X-Blocking-Message-Counter"},
                                                       {"Retrying", "X-Retrying-Message-Counter"},
                                                       {"Ready", "X-Ready-Message-Counter"},
                                                       {"Dead", "X-Dead-Message-Counter"}};
  return m;
}
}  // namespace mq

namespace kafka {
std::string KafkaVersion::String() const { return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]); }

const std::vector<KafkaVersion>& SupportedVersions() {
  // Must stay in ascending order, as MinVersion and MaxVersion simply take the first and last
  // entries.
  static const std::vector<KafkaVersion> vs = {
      {{0, 8, 2, 0}},  {{0, 8, 2, 1}},  {{0, 8, 2, 2}},  {{0, 9, 0, 0}},  {{0, 9, 0, 1}},  {{0, 10, 0, 0}},
      {{0, 10, 0, 1}}, {{0, 10, 1, 0}}, {{0, 10, 1, 1}}, {{0, 10, 2, 0}}, {{0, 10, 2, 1}}, {{0, 11, 0, 0}},
      {{0, 11, 0, 1}}, {{0, 11, 0, 2}}, {{1, 0, 0, 0}},  {{1, 1, 0, 0}},  {{1, 1, 1, 0}},  {{2, 0, 0, 0}},
      {{2, 0, 1, 0}},  {{2, 1, 0, 0}},  {{2, 2, 0, 0}}};
  return vs;
}

bool ValidClientID(std::string_view id) {
  // Compares byte ranges instead of using locale-dependent tests, so bytes outside ASCII are
  // refused. An empty id runs no iteration and is accepted.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const std::array<uint32_t, 256>& castagnoliTable() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> out{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      // Runs the byte through eight reversed CRC steps, low bit first, XORing in the polynomial
      // whenever a 1 is shifted out. For i = 128, seven plain shifts leave 1 and the eighth yields
      // 0x82F63B78.
      for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      out[i] = c;
    }
    return out;
  }();
  return t;
}
}  // namespace kafka

namespace mgo3 {
const std::map<std::string, int>& g_modes() {
  // Some modes have two spellings: "mono" equals "monotonic" and "strong" equals "primary". Keys
  // are lower case and the lookup is case-sensitive, so a name in another case has to be lowered
  // first.
  static const std::map<std::string, int> m = {{"eventual", 0}, {"monotonic", 1},        {"mono", 1},
                                               {"strong", 2},   {"primary", 2},          {"primarypreferred", 3},
                                               {"secondary", 4}, {"secondarypreferred", 5}, {"nearest", 6}};
  return m;
}
}  // namespace mgo3

namespace redisutil {
const std::map<std::string, int>& redisCommandLength() {
  static const std::map<std::string, int> m = {{"CLUSTER", 2}};
  return m;
}
void registerMetrics() {
  using metrics::Kind;
  const std::string p = "vamu_redis_";
  // RegisterVec stops the program on a name it already holds, so a second run of this function is
  // fatal.
  metrics::RegisterVec(Kind::Counter, p + "timeout_total", "Number of redis connection timeout", {"cluster"});
  metrics::RegisterVec(Kind::Histogram, p + "commands_duration_milliseconds",
                       "Duration in milliseconds to execute a single command.", {"cluster", "cmd"},
                       {0.1, 0.5, 1, 3, 5, 10, 30, 50, 100, 500, 1000, 3000});
  metrics::RegisterVec(Kind::Gauge, p + "connection_pool_total", "Number of total connections in the pool",
                       {"cluster"});
  metrics::RegisterVec(Kind::Gauge, p + "connection_pool_free", "Number of free connections in the pool",
                       {"cluster"});
  metrics::RegisterVec(Kind::Gauge, p + "connection_pool_timeout_total",
                       "Number of times a wait timeout occurred in connection pool", {"cluster"});
}
const Errors& errors() {
  static const Errors e{base::NewError("404"), base::NewError("500"), base::NewError("bad")};
  return e;
}
}  // namespace redisutil

namespace textencrypt {
std::string_view KEY() { return VAMU_TEXT_ENCRYPT_KEY; }

std::string CheckKeyLength(std::string_view key) {
  const size_t n = key.size();
  // Exactly three lengths pass; a 20-byte key yields "textencrypt: invalid key size 20".
  if (n == 16 || n == 24 || n == 32) return "";
  return fmt::format("textencrypt: invalid key size {}", n);
}
}  // namespace textencrypt

namespace startup {
void InitClients() {
  // Comes first so that a key of unusable length ends the start-up before these metrics are
  // registered.
  if (auto err = textencrypt::CheckKeyLength(textencrypt::KEY()); !err.empty()) log::Fatalf("{}", err);
  cctime::Location();
  consulconfig::keysNotFound();
  mq::EarliestEventTime();
  mq::statusMessageCounterMap();
  kafka::SupportedVersions();
  kafka::castagnoliTable();
  mgo3::g_modes();
  redisutil::redisCommandLength();
  redisutil::errors();
  redisutil::registerMetrics();
}
}  // namespace startup

}  // namespace vamu
