// The listing continuation marker: the URL-safe Base64 (padded) of the JSON object
// {"c":<CurrentDB>,"k":<LastKey>}. The same-platform source stores it as a task's listing
// marker. A plain value; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace vamu::rsfmarker {

struct Marker {
  uint64_t CurrentDB = 0;
  std::string LastKey;

  // The marker text (no error can occur for this record; one would come with an empty text).
  base::Result<std::string> Encode() const;
  // True when LastKey is empty or valid UTF-8 without a U+FFFD character.
  bool Check() const;
};
inline auto JsonFields(const Marker*) {
  using namespace base::json;
  return std::make_tuple(F("c", &Marker::CurrentDB), F("k", &Marker::LastKey));
}

}  // namespace vamu::rsfmarker
