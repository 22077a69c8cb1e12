// Start-up values of the client packages: the fixed time zone, the key/value configuration
// error, the message-queue client's tables, the streaming client's protocol versions and
// checksum table, the document-database modes, the cache client's errors, and the check of the
// text-encryption key. Built once by Init on the start-up thread; read-only after.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vamu::cctime {
// The fixed zone "TZ", 8 hours east of UTC, without daylight saving.
struct FixedZone {
  std::string Name;
  int OffsetSeconds;
};
const FixedZone& Location();
}  // namespace vamu::cctime

namespace vamu::consulconfig {
const base::Error& keysNotFound();  // "keys not found with provided prefix"
}

namespace vamu::mq {
// Start time minus 7,300 days.
std::chrono::system_clock::time_point EarliestEventTime();
// Message status -> counter header.
const std::map<std::string, std::string>& statusMessageCounterMap();
inline constexpr std::string_view L1 = "L1";
}  // namespace vamu::mq

namespace vamu::kafka {
struct KafkaVersion {
  std::array<unsigned, 4> v;
  std::string String() const;
};
// 0.8.2.0 to 2.2.0.0, oldest first.
const std::vector<KafkaVersion>& SupportedVersions();
inline const KafkaVersion& MinVersion() { return SupportedVersions().front(); }
inline const KafkaVersion& MaxVersion() { return SupportedVersions().back(); }
// Client ids: letters, digits, ".", "_" and "-".
bool ValidClientID(std::string_view id);
// CRC-32 table of the Castagnoli polynomial (reversed form 0x82F63B78).
const std::array<uint32_t, 256>& castagnoliTable();
}  // namespace vamu::kafka

namespace vamu::mgo3 {
const std::map<std::string, int>& g_modes();
}

namespace vamu::redisutil {
const std::map<std::string, int>& redisCommandLength();  // {"CLUSTER": 2}
struct Errors {
  base::Error errRC404, errRC500, errRCBad;
};
const Errors& errors();
// Registers the five cache-client metric vectors in the process-wide registry.
void registerMetrics();
}  // namespace vamu::redisutil

namespace vamu::textencrypt {
// The text-encryption key (a build setting); its length must be 16, 24 or 32 bytes.
std::string_view KEY();
// Empty when a key of this length is usable, else the error text (which never shows the key).
std::string CheckKeyLength(std::string_view key);
}  // namespace vamu::textencrypt

namespace vamu::startup {
// Builds the values above; a text-encryption key of the wrong length stops the program.
void InitClients();
}  // namespace vamu::startup
