/*
 * Turns a listing position into text and tests its key as UTF-8; Encode does not run Check itself.
 */
#include "storage/rs/marker.h"

#include <exception>

#include "base/base64.h"
#include "base/text.h"

namespace vamu::rsfmarker {

base::Result<std::string> Marker::Encode() const {
  try {
    return base::UrlsafeBase64(base::json::Encode(*this));
  } catch (const std::exception& e) {
    return base::NewError(std::string("json: ") + e.what());
  }
}

bool Marker::Check() const {
  for (size_t i = 0; i < LastKey.size();) {
    uint32_t rune = 0;
    size_t n = base::DecodeRune(LastKey, i, &rune);
    // A zero length must end the loop here, since i would otherwise never advance.
    if (n == 0 || rune == 0xFFFD) return false;
    i += n;
  }
  return true;
}

}  // namespace vamu::rsfmarker
