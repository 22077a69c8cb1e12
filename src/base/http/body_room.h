// Internal to the server engine: the room for request bodies held at once (maxHeldBodyBytes).
//
// A body is held from its handler's first read until the handler returns, and counted by the
// bytes it really holds: those handed to the handler so far (which the handler keeps, as one that
// reads a whole body before it decodes it does), and, while a read lasts, the room the handler
// made for it. A request refused on its head and a handler that reads nothing hold no room. A
// read that finds no room waits for it, up to a bounded time and while its request lasts; then
// its request is refused. While reads wait, the room that comes back is kept first for the body
// that holds most among them, so bodies that each hold part of the room do not all wait for one
// another until they are refused; a read that leaves that body's need free goes on meanwhile.
//
// Thread safety: a BodyRoom is shared by every connection thread of a server; a BodyHold belongs
// to the thread of its request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/http/log_limiter.h"

namespace vamu::base::http::internal {

class BodyRoom {
 public:
  // limit 0: no limit. A take that finds no room waits up to wait; a refusal is logged through
  // log, at most once a minute.
  BodyRoom(uint64_t limit, std::chrono::milliseconds wait, std::function<void(std::string_view)> log)
      : limit_(limit), wait_(wait), log_(std::move(log)) {}

  uint64_t limit() const { return limit_; }
  // Takes n more bytes (at most the limit) for a body that holds held bytes, waiting for room
  // while ctx lasts; false, logged, when none came in time.
  bool Take(uint64_t n, uint64_t held, const Context& ctx);
  void Give(uint64_t n);
  // The bytes held now.
  uint64_t held() const;

 private:
  const uint64_t limit_;
  const std::chrono::milliseconds wait_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;
  std::multimap<uint64_t, uint64_t> waiting_;  // the bytes each waiting body holds -> its need
  LogLimiter refusalLog_;
};

// One request's share of a BodyRoom (none when room is null); gives it all back when destroyed.
class BodyHold {
 public:
  explicit BodyHold(BodyRoom* room) : room_(room && room->limit() > 0 ? room : nullptr) {}
  ~BodyHold() { Release(); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  bool counting() const { return room_ != nullptr; }
  // The most one step may take.
  uint64_t maxStep() const { return room_ ? room_->limit() : UINT64_MAX; }
  bool Grow(uint64_t n, const Context& ctx);
  void Shrink(uint64_t n);
  void Release();

 private:
  BodyRoom* room_;
  uint64_t held_ = 0;
};

}  // namespace vamu::base::http::internal
