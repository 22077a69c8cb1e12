/*
 * Builds the status errors as function-local statics, each made on first call and returned by
 * reference, and escapes text for use inside double quotes.
 */
#include "storage/rs/entry.h"

#include "foundation/httputil/httputil.h"

namespace vamu::rs {

// Each expansion owns a separate static, initialised once even when threads race on the first
// call; EEntryExists and ErrEntryExists are therefore distinct objects.
#define VAMU_RS_ERROR(name, code, text)                              \
  const base::Error& name() {                                        \
    static const base::Error e = httputil::NewError(code, text);     \
    return e;                                                        \
  }
VAMU_RS_ERROR(EFileModified, FileModified, "file modified")
VAMU_RS_ERROR(ENoSuchEntry, NoSuchEntry, "no such file or directory")
VAMU_RS_ERROR(EEntryExists, EntryExists, "file exists")
VAMU_RS_ERROR(ETooManyBuckets, TooManyBuckets, "too many buckets")
VAMU_RS_ERROR(ENoSuchBucket, NoSuchBucket, "no such bucket")
VAMU_RS_ERROR(ErrEntryExists, EntryExists, "file exists")
VAMU_RS_ERROR(ErrNoSuchEntry, NoSuchEntry, "no such file or directory")
VAMU_RS_ERROR(ErrInvalidID, 400, "invalid id")
VAMU_RS_ERROR(ErrInvalidVersion, 400, "invalid version")
#undef VAMU_RS_ERROR

const base::Error& ErrNotFound() {
  static const base::Error e = base::NewError("Document not found");
  return e;
}

std::string QuoteEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vamu::rs
