// Start-up values of the block-storage packages: the checksum error, the stripe errors, block
// capacity map and mode words of the protocol package, the file-format errors of the
// multi-stripe format and the encoding length of the file-descriptor types. Built once by Init
// on the start-up thread; read-only after (the capacity map is replaced atomically as a whole).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "foundation/httputil/httputil.h"

namespace vamu::tbs {

namespace crc32util {
const base::Error& ErrUnmatchedChecksum();  // "unmatched crc32"
}

namespace proto {

// A mode word packs mode, R, N and M as mode << 24 | R << 16 | N << 8 | M.
constexpr uint32_t ModeWord(uint32_t mode, uint32_t r, uint32_t n, uint32_t m) {
  return mode << 24 | r << 16 | n << 8 | m;
}
inline constexpr uint32_t Mode16R3N28M4 = ModeWord(16, 3, 28, 4), Mode17R1N28M4 = ModeWord(17, 1, 28, 4),
                          Mode0R3N28M4 = ModeWord(0, 3, 28, 4), Mode1R1N28M4 = ModeWord(1, 1, 28, 4);

inline constexpr std::string_view nilJSONBytes = "null";

struct Errors {
  base::Error OutOfStripeBoundary, OutOfUnreliableStripeBoundary, OutOfUnreliableBlockBoundary,
      ReadUnsealedUnreliableStripe;
};
const Errors& errors();

using BlockCapMap = std::map<uint32_t, uint32_t>;
// The block capacity map: read and replaced as one value.
std::shared_ptr<const BlockCapMap> blockCapMap();
void StoreBlockCapMap(std::shared_ptr<const BlockCapMap> m);

}  // namespace proto

namespace msfproto {
struct Errors {
  base::Error ErrStripeGCed;
  httputil::ErrorInfoPtr ErrAppendStripeReachLimit;
  base::Error ErrInvalidMSFFh;
  httputil::ErrorInfoPtr ErrInternal;
  base::Error ErrInvalidFileTailer, ErrFileTailerChecksum, ErrFileTailerTag, ErrInvalidFileHeader,
      ErrFileHeaderChecksum, ErrFileHeaderTag, ErrInvalidChunkInfo, ErrChunkInfoChecksum, ErrChunkInfoSize,
      ErrChunkInfoTag, ErrEarlyEOF;
};
const Errors& errors();
}  // namespace msfproto

void Init();

}  // namespace vamu::tbs

namespace vamu::pfd::types {
inline constexpr int encodeLen = 16;
}
