/*
 * Works out an operation's parameter shape once and then builds the matching argument list for
 * each request. HandlerCreator::New takes the environment off the end of the parameters and the
 * context off the front; what remains may be at most one request record, and the findings become
 * the handler's fields. ServeHTTP follows those fields: it opens the environment, parses the
 * request, makes the context and calls the operation. The environment comes first because it may
 * replace the writer that the later steps use. Failures after the POST check are answered through
 * the Replier.
 */
#include "foundation/rpcsvc/rpcutil/handler.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/context.h"
#include "foundation/crc32util/crc32util.h"
#include "foundation/errors/errors.h"
#include "foundation/httputil/probe.h"
#include "foundation/httputil/reply.h"
#include "foundation/log/log.h"
#include "foundation/xlog/xlog.h"

namespace vamu::rpcutil {

// Only an operation's own error result passes through it; errors from OpenEnv or from the request
// parser reach the replier unchanged.
std::function<base::Error(base::Error)> HandleErr;

namespace {

class DefaultReplier : public Replier {
 public:
  void Reply(base::http::ResponseWriter& w, int code, const rpcsvc::Value& data) override {
    if (!data.type || !data.type->encodeJson) {
      return httputil::Error(w, base::NewError("json: unsupported type " + (data.type ? data.type->name : "")));
    }
    // Encoding is finished before anything is written, so a failure here can still be answered
    // with an error reply.
    auto [body, err] = data.type->encodeJson(data.p);
    if (err) return httputil::Error(w, err);
    httputil::ReplyJsonBody(w, code, body);
  }
  void ReplyWithCode(base::http::ResponseWriter& w, int code) override { httputil::ReplyWithCode(w, code); }
  void Error(base::http::ResponseWriter& w, const base::Error& err) override { httputil::Error(w, err); }
};

// Reads through a decoder and closes the body it decodes.
class readerCloser : public base::ReadCloser {
 public:
  explicit readerCloser(std::shared_ptr<base::ReadCloser> body)
      : body_(std::move(body)), dec_(crc32util::NewSimpleDecoder(*body_)) {}
  base::IoResult Read(std::span<char> b) override { return dec_->Read(b); }
  base::Error Close() override { return body_->Close(); }

 private:
  // Must stay declared before dec_, which is built on *body_: members are initialised in this
  // order and destroyed in reverse.
  std::shared_ptr<base::ReadCloser> body_;
  std::unique_ptr<crc32util::SimpleDecoder> dec_;
};

base::Result<std::string> ReadAllCapped(base::http::Request& req, int64_t limit) {
  if (!req.body) return std::string();
  // Read through a piece of fixed size and keep what came in parts of that size, joined at the
  // end: what is held while the body comes is the bytes received and no more (a declared length
  // is only a promise, and a slow client must not make us hold memory before its bytes come), and
  // never twice over as a buffer that doubles would be while it moves. The server counts the
  // piece and the bytes read as what this body holds.
  constexpr int64_t kPiece = 64 * 1024;
  // An unknown length (-1) takes the full piece. A declared length of 0 still gives a piece of one
  // byte, so Read is not handed an empty span.
  const bool small = req.contentLength >= 0 && req.contentLength < kPiece;
  std::vector<char> piece(static_cast<size_t>(small ? req.contentLength + 1 : kPiece));  // +1: to see the end
  std::vector<std::string> parts;
  int64_t total = 0;
  for (;;) {
    auto [n, err] = req.body->Read(piece);
    total += static_cast<int64_t>(n);
    // Checked before the new bytes are kept: a body of exactly limit bytes passes, one byte more
    // fails.
    if (total > limit) return base::NewError("request body too large");
    for (size_t at = 0; at < n;) {
      // With parts of 64 KiB, two reads of 40 KiB give one part holding 40 + 24 and a second
      // holding 16. Appending stays within the reserved capacity, so bytes already stored are not
      // moved.
      if (parts.empty() || parts.back().size() == parts.back().capacity()) {
        parts.emplace_back().reserve(std::max(piece.size(), n));
      }
      std::string& part = parts.back();
      size_t k = std::min(n - at, part.capacity() - part.size());
      part.append(piece.data() + at, k);
      at += k;
    }
    // The end is tested after the bytes are stored, so bytes that arrive together with it are
    // kept.
    if (err == base::ErrEOF()) break;
    if (err) return err;
  }
  if (parts.size() == 1) return std::move(parts[0]);
  std::string out;
  out.reserve(static_cast<size_t>(total));
  for (std::string& part : parts) {
    out += part;
    // Swapping with an empty string gives the part's memory back at once, while the rest is still
    // being joined.
    std::string().swap(part);
  }
  return out;
}

// The path after its first byte, split at every "/".
std::vector<std::string> PathSegments(std::string_view path) {
  // The result has at least one element: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and
  // both "/" and an empty path give one empty segment.
  std::vector<std::string> out;
  if (!path.empty()) path.remove_prefix(1);
  for (;;) {
    size_t i = path.find('/');
    out.emplace_back(path.substr(0, i));
    if (i == std::string_view::npos) break;
    path.remove_prefix(i + 1);
  }
  return out;
}

}  // namespace

Replier& defaultRepl() {
  static DefaultReplier r;
  return r;
}

const httputil::ErrorInfoPtr& errMustPOST() {
  static const httputil::ErrorInfoPtr e = httputil::NewError(405, "Request method must be POST");
  return e;
}

base::Error parseJsonReq(void* v, const rpcsvc::Type& t, base::http::Request& req) {
  // Tested before the decoder, so an empty request succeeds even for a type without one, and v
  // keeps its initial values. An unknown length (-1) goes on to the read.
  if (req.contentLength == 0) return nullptr;
  if (!t.decodeJson) return base::Errno(EINVAL);
  auto [body, err] = ReadAllCapped(req, kMaxJsonBody);
  if (err) return err;
  return t.decodeJson(v, body);
}

base::Error parseCmdReq(void* v, const rpcsvc::Type& t, base::http::Request& req) {
  if (!t.parseFlag) return flag::ErrNotStruct();
  return t.parseFlag(v, PathSegments(req.url.path), "flag");
}

ParseReqFunc parseFormReq(bool postOnly) {
  return [postOnly](void* v, const rpcsvc::Type& t, base::http::Request& req) -> base::Error {
    if (!t.parseForm) return flag::ErrNotStruct();
    auto [forms, err] = formutil::ReadForms(req);
    if (err) return errors::Info(err, "formutil.ParseForm failed").Detail(err);
    return t.parseForm(v, postOnly ? forms.post : forms.all, "json");
  };
}

base::Result<std::shared_ptr<base::http::Handler>> HandlerCreator::New(const std::shared_ptr<void>& rcvr,
                                                                       const rpcsvc::Method& method) const {
  auto h = std::make_shared<handler>();
  const auto& in = method.In;
  // Counts the parameters not yet accounted for, the service object in[0] included. For (object,
  // context, request, environment) it goes 4, 3, 2; the final 2 means a request record and 1 means
  // none. The n >= 2 tests keep the object itself from being taken for something else.
  size_t n = in.size();
  auto wrongCount = [&] {
    log::Debug("method", method.Name, "has wrong number arguments or return values:", in.size(), method.Out.size());
    return base::Errno(EINVAL);
  };
  // The environment: the last parameter.
  if (n >= 2) {
    const rpcsvc::Type* last = in[n - 1];
    if (!last->isPointer && last->isRecord && (last->isEnv || last->envShaped)) {
      h->hasEnv = last->isEnv ? 1 : 3;
      h->envType = last;
      --n;
    } else if (last->isPointer && last->elem->implementsEnv && last->elem->make) {
      h->hasEnv = 2;
      h->envType = last->elem;
      --n;
    } else if (last->isPointer && last->elem->envShaped) {
      h->hasEnv = 131;
      h->envType = last->elem;
      --n;
    }
  }
  // The context: the first parameter after the object.
  if (n >= 2 && in[1]->isContext) {
    h->hasCtx = 1;
    --n;
  }
  if (method.Out.size() > 3) return wrongCount();
  // The request record.
  if (n == 2) {
    // The object is at 0, so the record is at 1, or at 2 when a context stands before it.
    const rpcsvc::Type* rt = in[h->hasCtx ? 2 : 1];
    if (rt->isPointer) {
      h->reqType = rt->elem;
    } else if (ReqMayNotPtr) {
      h->reqType = rt;
      h->reqNotPtr = 1;
    } else {
      log::Debug("method", method.Name, "arg type not a pointer:", rt->name);
      return base::Errno(EINVAL);
    }
    if (!h->reqType->make) {
      log::Debug("method", method.Name, "arg type cannot be made:", h->reqType->name);
      return base::Errno(EINVAL);
    }
  } else if (n != 1) {
    return wrongCount();
  }
  if (!method.Out.empty() && !method.Out.back()->isError) {
    log::Debug("method", method.Name, "returns", method.Out.back()->name, "not error");
    return base::Errno(EINVAL);
  }
  h->rcvr = rcvr;
  h->method = method;
  h->parseReq = ParseReq;
  // A fixed ParseReq wins; the selector is asked only when there is none and the operation takes a
  // record.
  if (!h->parseReq && SelParseReq && h->reqType) h->parseReq = SelParseReq(h->reqType);
  if (h->reqType && !h->parseReq) {
    log::Debug("method", method.Name, "has no request parser for", h->reqType->name);
    return base::Errno(EINVAL);
  }
  h->repl = Repl;
  h->postOnly = PostOnly ? 1 : 0;
  // Also the index of the error, which is the last result: no results give -1, an error alone 0,
  // data and error 1.
  h->hasRet = static_cast<int8_t>(static_cast<int>(method.Out.size()) - 1);
  return std::shared_ptr<base::http::Handler>(std::move(h));
}

void handler::ServeHTTP(base::http::ResponseWriter& w0, base::http::Request& req) {
  if (postOnly && req.method != "POST") return httputil::Error(w0, errMustPOST());
  Replier& r = repl ? *repl : defaultRepl();
  base::http::ResponseWriter* w = &w0;
  // Holds pointers in parameter order: context, request, environment. The first two get
  // placeholders because they are filled in after the environment. The pointers refer to locals of
  // this function, which must outlive the call; the service object is passed separately.
  std::vector<void*> args;
  std::optional<base::Context> ctx;
  size_t ctxAt = 0;
  if (hasCtx) {
    ctxAt = args.size();
    args.push_back(nullptr);
  }
  size_t reqAt = 0;
  if (reqType) {
    reqAt = args.size();
    args.push_back(nullptr);
  }

  // Done before the environment and the parser see the request, so both work with the decoded body
  // and length. An unknown length stays -1.
  if (!req.header.Get("X-Crc-Encoded").empty()) {
    if (req.body) req.body = std::make_shared<readerCloser>(req.body);
    if (req.contentLength != -1) req.contentLength = crc32util::DecodeSize(req.contentLength);
    w->header().Set("X-Ack-Crc-Encoded", "1");
  }

  // The environment; an opened one is closed however the call ends, after the done signal.
  std::shared_ptr<void> env;
  struct EnvCloser {
    rpcutil::ItfEnv* e = nullptr;
    ~EnvCloser() {
      if (e) e->CloseEnv();
    }
  } closer;
  if (hasEnv) {
    env = envType->make();
    if (hasEnv == 2) {
      rpcutil::ItfEnv* e = envType->asItfEnv(env.get());
      // When OpenEnv fails, closer is still empty and CloseEnv is not called. The reply goes to
      // *w, which OpenEnv may already have replaced.
      if (base::Error err = e->OpenEnv(rcvr.get(), &w, &req)) return r.Error(*w, err);
      closer.e = e;
    } else {
      envType->setEnv(env.get(), w, &req);
    }
    args.push_back(env.get());
  }

  std::shared_ptr<void> reqVal;
  if (reqType) {
    reqVal = reqType->make();
    // The parser's text is answered with status 400. An environment opened above is still closed
    // on this return.
    if (base::Error e = parseReq(reqVal.get(), *reqType, req)) {
      base::Error info = errors::Info(httputil::NewError(400, e->text()), "ServeHTTP parse request failed").Detail(e);
      return r.Error(*w, info);
    }
    args[reqAt] = reqVal.get();
  }

  // The context: a child of the background context holding the request's logger, ended when the
  // client's connection closes (not when the call returns).
  struct DoneSignal {
    std::optional<base::Context> closed;
    uint64_t id = 0;
    ~DoneSignal() {
      if (closed) closed->RemoveOnDone(id);
    }
  } done;
  if (hasCtx) {
    xlog::LoggerPtr xl = xlog::New(*w, req);
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = xlog::NewContext(c, xl);
    args[ctxAt] = &*ctx;
    // Without a notifier the context is not ended by the connection closing.
    if (auto closed = httputil::GetCloseNotifier(*w)) {
      auto onClose = [xl, cancel = cancel, c = c] {
        cancel();
        xl->Info("connection was closed by peer:", c.Err());
      };
      // No id means the callback was not registered, so it runs here and the operation starts with
      // an ended context. Otherwise done removes it on return, before closer runs, since locals
      // are destroyed in reverse order.
      if (auto id = closed->OnDone(onClose)) {
        done.closed = closed;
        done.id = *id;
      } else {
        onClose();
      }
    }
  }

  std::vector<std::shared_ptr<void>> results = method.Call(rcvr.get(), args);
  // An operation without results gets no reply from here; whatever the client receives was written
  // through its environment.
  if (hasRet < 0) return;
  base::Error err = *static_cast<const base::Error*>(results[static_cast<size_t>(hasRet)].get());
  if (err) {
    if (HandleErr) err = HandleErr(err);
    return r.Error(*w, err);
  }
  // The Value only points into results, so the replier must be finished with it when it returns.
  if (hasRet >= 1) return r.Reply(*w, 200, rpcsvc::Value{method.Out[0], results[0].get()});
  r.ReplyWithCode(*w, 200);
}

}  // namespace vamu::rpcutil
