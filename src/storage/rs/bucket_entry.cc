/*
 * Tests a record's product tag and screens bucket names by plain substring search.
 */
#include "storage/rs/bucket_entry.h"

#include "foundation/httputil/httputil.h"

namespace vamu::tblmgr {

bool BucketEntry::IsArchiveProduct() const { return Product == kArchiveProduct; }

const base::Error& ErrInvalidBucket() {
  static const base::Error e = httputil::NewError(400, "invalid bucket name");
  return e;
}

// Single dots pass: "a.b" is accepted, "a..b" refused.
bool PathSafeBucket(std::string_view name) {
  return name.find_first_of("/?#") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

}  // namespace vamu::tblmgr
