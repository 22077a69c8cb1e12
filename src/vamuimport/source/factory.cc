/*
 * Picks the source implementation by src_type and passes it the settings; the caller owns the
 * result.
 */
#include "vamuimport/source/factory.h"

#include "foundation/log/log.h"
#include "vamuimport/source/http.h"
#include "vamuimport/source/local.h"
#include "vamuimport/source/oss.h"
#include "vamuimport/source/s3.h"
#include "vamuimport/source/tovix.h"

namespace vamu::source {

std::unique_ptr<Source> New(const model::Src& src) {
  // Matching is case-sensitive: "S3" is accepted, "s3" falls through to the panic.
  if (src.src_type == "S3") return NewS3(src);
  if (src.src_type == "oss") return NewOSS(src);
  if (src.src_type == "http") return NewHTTP(src);
  if (src.src_type == "local") return NewLocal(src);
  if (src.src_type == "tovix") return NewTovix(src);
  log::Error("unknown srcType =>", src.src_type);
  // Must not return, as no value follows.
  log::Panicf("unknown srcType");
}

}  // namespace vamu::source
