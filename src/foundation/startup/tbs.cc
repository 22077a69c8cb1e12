/*
 * Keeps the block-storage error values and the capacity map in function-local statics, each built
 * on first use, so the accessors work whichever is called first. Init calls them so that this
 * happens at start-up rather than in later work. The capacity map can still change afterwards, by
 * swapping one shared pointer.
 */
#include "foundation/startup/tbs.h"

#include <mutex>

namespace vamu::tbs {

namespace crc32util {
const base::Error& ErrUnmatchedChecksum() {
  static const base::Error e = base::NewError("unmatched crc32");
  return e;
}
}  // namespace crc32util

namespace proto {

const Errors& errors() {
  // The initialisers are positional and all of one type, so a swapped pair would still compile;
  // keep them in the member order of Errors.
  static const Errors e{base::NewError("out of stripe boundary"), base::NewError("out of unreliable stripe boundary"),
                        base::NewError("out of unreliable block boundary"),
                        base::NewError("read unsealed and unreliable stripe")};
  return e;
}

namespace {
// Starts as an empty map, not null, so a reader can use the result before anything was stored.
std::shared_ptr<const BlockCapMap>& CapMapSlot() {
  static std::shared_ptr<const BlockCapMap> m = std::make_shared<const BlockCapMap>();
  return m;
}
}  // namespace

// The returned pointer keeps the reader's snapshot alive even when a store replaces the map
// meanwhile.
std::shared_ptr<const BlockCapMap> blockCapMap() { return std::atomic_load(&CapMapSlot()); }
void StoreBlockCapMap(std::shared_ptr<const BlockCapMap> m) { std::atomic_store(&CapMapSlot(), std::move(m)); }

}  // namespace proto

namespace msfproto {
const Errors& errors() {
  using base::NewError;
  static const Errors e{NewError("stripe is recycled"),
                        httputil::NewError(507, "append stripe reach limit"),
                        NewError("invalid msf fh"),
                        httputil::NewError(599, "msf: internal error"),
                        NewError("invalid msf file tailer"),
                        NewError("unmatched file tailer crc32"),
                        NewError("unmatched file tailer tag"),
                        NewError("invalid msf file header"),
                        NewError("unmatched file header crc32"),
                        NewError("unmatched file header tag"),
                        NewError("invalid msf chunk info"),
                        NewError("unmatched chunk info crc32"),
                        NewError("invalid chunk info size"),
                        NewError("unmatched chunk info tag"),
                        NewError("early eof")};
  return e;
}
}  // namespace msfproto

void Init() {
  crc32util::ErrUnmatchedChecksum();
  proto::errors();
  proto::blockCapMap();
  msfproto::errors();
}

}  // namespace vamu::tbs
