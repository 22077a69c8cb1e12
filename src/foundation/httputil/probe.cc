/*
 * Walks from a wrapper inward, one level at a time, until a level offers the capability or the
 * chain ends.
 */
#include "foundation/httputil/probe.h"

namespace vamu::httputil {

std::optional<base::Context> GetCloseNotifier(base::http::ResponseWriter& w) {
  for (base::http::ResponseWriter* cur = &w; cur; cur = cur->Unwrap()) {
    if (auto c = cur->CloseNotify()) return c;
  }
  return std::nullopt;
}

RequestCanceler* GetRequestCanceler(base::http::Transport* tp) {
  while (tp) {
    if (auto* rc = dynamic_cast<RequestCanceler*>(tp)) return rc;
    auto* wrapper = dynamic_cast<TransportWrapper*>(tp);
    // A transport that wraps nothing yields null, which ends the loop.
    tp = wrapper ? wrapper->WrappedTransport() : nullptr;
  }
  return nullptr;
}

}  // namespace vamu::httputil
