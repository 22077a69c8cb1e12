/*
 * Limits throughput with a byte budget that a background thread resets once per window. Each
 * wrapper asks assign for a grant, moves at most that many bytes, and hands the unused part back
 * through fill. All wrappers of one Controller draw on the same capacity_, guarded by mu_, and
 * sleep on cond_ while it is empty.
 */
#include "storage/rate/rate.h"

#include <algorithm>

namespace vamu::rateio {

namespace {

// Floor of the budget: a rate of 100 bytes per second over 100 ms would give 10 and is raised to
// 64. A budget of 0 would leave assign waiting for ever.
constexpr int64_t kMinBudget = 64;

// What every wrapper holds: the wrapped object, the controller and the context of its waits.
template <class U>
struct wrapped {
  wrapped(std::shared_ptr<U> u, std::shared_ptr<Controller> c, base::Context ctx)
      : underlying_(std::move(u)), c_(std::move(c)), ctx_(std::move(ctx)) {}
  std::shared_ptr<U> underlying_;
  // Shared ownership keeps the controller and its refill thread alive as long as a wrapper exists.
  std::shared_ptr<Controller> c_;
  base::Context ctx_;
};

class rateReader : public base::Reader, wrapped<base::Reader> {
 public:
  using wrapped::wrapped;
  // One read of at most the grant; a short count without an error is normal here.
  base::IoResult Read(std::span<char> p) override {
    auto [grant, err] = c_->assign(static_cast<int64_t>(p.size()), ctx_);
    if (err) return {0, err};
    auto r = underlying_->Read(p.first(static_cast<size_t>(grant)));
    // Returns what was granted but not read: a grant of 1000 with 300 bytes read gives 700 back.
    c_->fill(grant - static_cast<int64_t>(r.n));
    return r;
  }

};

class rateReaderAt : public base::ReaderAt, wrapped<base::ReaderAt> {
 public:
  using wrapped::wrapped;
  // Fills p grant by grant. A wrapped read that gives no bytes and no error ends the read with
  // ErrNoProgress.
  base::IoResult ReadAt(std::span<char> p, int64_t off) override {
    size_t total = 0;
    while (total < p.size()) {
      auto [grant, err] = c_->assign(static_cast<int64_t>(p.size() - total), ctx_);
      if (err) return {total, err};
      auto r = underlying_->ReadAt(p.subspan(total, static_cast<size_t>(grant)), off + static_cast<int64_t>(total));
      c_->fill(grant - static_cast<int64_t>(r.n));
      total += r.n;
      if (r.err) return {total, r.err};
      if (r.n == 0) return {total, base::ErrNoProgress()};
    }
    return {total, nullptr};
  }

};

class rateWriter : public base::Writer, wrapped<base::Writer> {
 public:
  using wrapped::wrapped;
  base::IoResult Write(std::span<const char> p) override {
    size_t total = 0;
    // The end test comes after the write, so an empty p still reaches the wrapped writer once.
    for (;;) {
      auto [grant, err] = c_->assign(static_cast<int64_t>(p.size() - total), ctx_);
      if (err) return {total, err};
      auto r = underlying_->Write(p.subspan(total, static_cast<size_t>(grant)));
      c_->fill(grant - static_cast<int64_t>(r.n));
      total += r.n;
      if (r.err || total >= p.size()) return {total, r.err};
      if (r.n == 0) return {total, base::ErrShortWrite()};
    }
  }

};

}  // namespace

int64_t Controller::Budget(int64_t ratePerSecond, std::chrono::nanoseconds window) {
  // The product can exceed 64 bits: 10^10 bytes per second times a window of 10^9 ns is 10^19.
  __int128 b = static_cast<__int128>(ratePerSecond) * window.count() / 1000000000;
  if (b < kMinBudget) return kMinBudget;
  if (b > INT64_MAX) return INT64_MAX;
  return static_cast<int64_t>(b);
}

Controller::Controller(int64_t ratePerSecond, std::chrono::nanoseconds window, base::Clock& clock)
    : capacity_(Budget(ratePerSecond, window)),
      threshold_(capacity_),
      ratePerSecond_(ratePerSecond),
      window_(window),
      clock_(clock) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopCtx_ = ctx;
  stop_ = cancel;
  // Started last, because run uses stopCtx_ and the other members at once.
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

Controller::~Controller() {
  // Cancels the sleep in run first; otherwise the join would not return.
  Close();
  if (thread_.joinable()) thread_.join();
}

void Controller::run(std::stop_token) {
  auto next = clock_.SteadyNow() + window_;
  while (clock_.Sleep(stopCtx_, next - clock_.SteadyNow())) {
    {
      std::lock_guard g(mu_);
      // Set, not added: unused budget does not carry over into the next window.
      capacity_ = threshold_;
    }
    refills_++;
    cond_.notify_all();
    // Advances from the planned time, not from now, so small delays do not add up.
    next += window_;
    auto now = clock_.SteadyNow();
    if (next <= now) next = now + window_;  // ticks missed while busy are dropped, as a ticker does
  }
}

base::Error Controller::Close() {
  stop_();
  return nullptr;
}

// Waits for some budget, not for all of n: with 100 left, a request for 250 gets 100 and the
// caller asks again for the rest.
base::Result<int64_t> Controller::assign(int64_t n, const base::Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.Wait(cond_, lk, [&] { return capacity_ > 0; })) return ctx.Err();
  int64_t grant = std::min(n, capacity_);
  capacity_ -= grant;
  return grant;
}

void Controller::fill(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard g(mu_);
    // Compared by subtraction, as the sum could overflow when threshold_ is near INT64_MAX. With
    // threshold 100 and capacity 80, returning 30 stops at 100.
    capacity_ = n > threshold_ - capacity_ ? threshold_ : capacity_ + n;
  }
  cond_.notify_all();
}

int64_t Controller::capacity() {
  std::lock_guard g(mu_);
  return capacity_;
}

std::shared_ptr<base::Reader> Controller::Reader(std::shared_ptr<base::Reader> r, base::Context ctx) {
  // shared_from_this needs a controller already owned by a shared_ptr, as NewController makes it.
  return std::make_shared<rateReader>(std::move(r), shared_from_this(), std::move(ctx));
}
std::shared_ptr<base::ReaderAt> Controller::ReaderAt(std::shared_ptr<base::ReaderAt> r, base::Context ctx) {
  return std::make_shared<rateReaderAt>(std::move(r), shared_from_this(), std::move(ctx));
}
std::shared_ptr<base::Writer> Controller::Writer(std::shared_ptr<base::Writer> w, base::Context ctx) {
  return std::make_shared<rateWriter>(std::move(w), shared_from_this(), std::move(ctx));
}

std::shared_ptr<Controller> NewController(int64_t ratePerSecond, std::chrono::nanoseconds window,
                                          base::Clock& clock) {
  return std::make_shared<Controller>(ratePerSecond, window, clock);
}

}  // namespace vamu::rateio
