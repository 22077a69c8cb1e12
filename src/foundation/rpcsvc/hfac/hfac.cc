/*
 * Picks a handler maker by the prefix of an operation's name, and supplies the plain maker for
 * "Do". Create finds the entry and runs its Creator; NewHandler checks the method's descriptor
 * once, then wraps object and method in a DoHandler that makes the call for each request.
 */
#include "foundation/rpcsvc/hfac/hfac.h"

#include <cerrno>

#include "foundation/log/log.h"
#include "foundation/rpcsvc/webroute/webroute.h"

namespace vamu::hfac {

namespace {

class DoHandler : public base::http::Handler {
 public:
  DoHandler(std::shared_ptr<void> rcvr, rpcsvc::Method method) : rcvr_(std::move(rcvr)), method_(std::move(method)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) override {
    // Call takes untyped pointers in parameter order, so this relies on NewHandler having checked
    // the signature.
    method_.Call(rcvr_.get(), {&w, &req});
  }

 private:
  std::shared_ptr<void> rcvr_;
  rpcsvc::Method method_;
};

}  // namespace

const base::Error& ErrMethodPrefix() {
  static const base::Error e = base::NewError("invalid method name prefix");
  return e;
}

Created HandlerFactory::Create(const std::shared_ptr<void>& rcvr, const rpcsvc::Method& method) const {
  auto [prefix, ok] = webroute::prefixOf(method.Name);
  if (!ok) return {"", nullptr, ErrMethodPrefix()};
  for (const auto& c : *this) {
    // The first match decides: if its Creator fails, that error is returned and later entries are
    // not tried.
    if (c.Prefix != prefix) continue;
    auto [h, err] = c.Creator(rcvr, method);
    if (err) return {"", nullptr, err};
    return {prefix, h, nullptr};
  }
  return {"", nullptr, ErrMethodPrefix()};
}

HandlerFactory HandlerFactory::Union(const HandlerFactory& r2) const {
  HandlerFactory out(begin(), end());
  // Keeps r2's entries ahead of the plain fallback: {Rpc, Do} joined with {Ws, Do} gives {Rpc, Ws,
  // Do}. A "Do" that is not last stays.
  if (!out.empty() && out.back().Prefix == "Do") out.pop_back();
  out.insert(out.end(), r2.begin(), r2.end());
  return out;
}

base::Result<HandlerPtr> NewHandler(const std::shared_ptr<void>& rcvr, const rpcsvc::Method& method) {
  const auto& in = method.In;
  // In counts the object itself, hence 3 for two declared parameters.
  if (in.size() != 3 || !method.Out.empty()) {
    log::Debug("method", method.Name, "has wrong number arguments or return values:", in.size(), method.Out.size());
    return base::Errno(EINVAL);
  }
  if (!in[1]->isResponseWriter) {
    log::Debug("method", method.Name, "first argument is not base::http::ResponseWriter&:", in[1]->name);
    return base::Errno(EINVAL);
  }
  // isPointer is tested first because elem is null for a type that is no pointer.
  if (!in[2]->isPointer || !in[2]->elem->isRequest) {
    log::Debug("method", method.Name, "second argument is not base::http::Request*:", in[2]->name);
    return base::Errno(EINVAL);
  }
  return HandlerPtr(std::make_shared<DoHandler>(rcvr, method));
}

const HandlerFactory& Factory() {
  static const HandlerFactory f{{"Do", NewHandler}};
  return f;
}

}  // namespace vamu::hfac
