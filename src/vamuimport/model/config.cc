/*
 * Answers which source types are accepted and supplies the host defaults fixed at build time. Both
 * host values are built on first use and then shared by reference, so callers on any thread read
 * the same object.
 */
#include "vamuimport/model/config.h"

#include <algorithm>

// Host names of the platform are settings of the build (see the top-level CMakeLists.txt).
#ifndef VAMU_DEFAULT_UC_HOST
#error "VAMU_DEFAULT_UC_HOST must be set by the build"
#endif
#ifndef VAMU_REGION_UP_HOSTS
#error "VAMU_REGION_UP_HOSTS must be set by the build"
#endif

namespace vamu::model {

namespace {

// "region=host,host region=host,host": entries separated by blanks.
std::map<std::string, std::string> ParseRegionTable(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view entry = text.substr(pos, end - pos);
    size_t eq = entry.find('=');
    // Drops entries without "=" or with an empty region, which also covers doubled blanks. For a
    // repeated region the last entry wins.
    if (eq != std::string_view::npos && eq > 0) {
      out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // After the last entry this is one past the size, which ends the loop.
    pos = end + 1;
  }
  return out;
}

}  // namespace

bool IsSupportedSrcType(std::string_view srcType) {
  return std::find(SupportSrcTypes.begin(), SupportSrcTypes.end(), srcType) != SupportSrcTypes.end();
}

const std::string& DefaultUcHost() {
  static const std::string host = std::string("https://") + VAMU_DEFAULT_UC_HOST;
  return host;
}

const std::map<std::string, std::string>& DefaultRegionUpHostMap() {
  static const auto table = ParseRegionTable(VAMU_REGION_UP_HOSTS);
  return table;
}

}  // namespace vamu::model
