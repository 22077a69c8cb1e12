#include "vamuimport/worker/scheduler_client.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/json.h"
#include "foundation/errors/errors.h"
#include "rpc/lb/client.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/model/config.h"

namespace vamu::worker {

namespace http = base::http;

void AddReport(Reports& reports, const model::TaskInfo& task) {
  reports[std::to_string(task.result.index)] = task.WithoutKeys();
}

size_t EntryBytes(const model::TaskInfo& task) {
  Reports one;
  AddReport(one, task);
  return base::json::Encode(one).size() - 1;  // "{" and "}" less, a comma more
}

base::Error CheckEntry(model::TaskInfo& task) {
  if (base::Error err = model::CheckReportable(task)) return err;
  const size_t bytes = EntryBytes(task);
  if (bytes + 2 > static_cast<size_t>(model::MaxReportBodyBytes)) {
    return base::NewError(fmt::format("its report entry takes {} bytes, more than a report body may ({})", bytes,
                                      model::MaxReportBodyBytes));
  }
  return nullptr;
}

model::TaskInfo RefusedEntry(const model::TaskInfo& task, const base::Error& fault) {
  model::TaskInfo out;
  out.result.index = task.result.index;
  out.status = model::FailedStatus;
  out.status_code = model::InvalidArgs;
  out.result.error = "its report would be refused: " + base::ErrText(fault);
  if (!task.result.error.empty()) out.result.error += "; the outcome: " + task.result.error;
  // The outcome fields that keep the rules stay (the scheduler copies them into its record).
  for (auto field : {&model::Result::md5, &model::Result::hash, &model::Result::server_md5,
                     &model::Result::server_hash}) {
    if ((task.result.*field).size() <= model::MaxDigestBytes) out.result.*field = task.result.*field;
  }
  if (task.result.parts.size() <= model::MaxObjectParts) out.result.parts = task.result.parts;
  (void)model::CheckReportable(out);  // cuts the error text; nothing else can fail
  return out;
}

base::Error SchedulerClient::Report(const xlog::LoggerPtr& xl, const model::TaskInfo& task) {
  Reports reports;
  AddReport(reports, task);
  return PostReports(xl, reports);
}

const base::Error& ErrReplyTooLarge() {
  static const base::Error err = base::NewError("scheduler reply too large");
  return err;
}

bool IsAllDone(const base::Error& err) {
  if (!err) return false;
  auto [code, text] = errors::HttpCodeOf(err);
  return code == 400 && base::ErrText(err).find("all tasks have been assign") != std::string::npos;
}

namespace {

// A reply body that fails once it has given more than max bytes, so a peer cannot make the
// worker hold an endless reply in memory.
class limitedBody : public base::ReadCloser {
 public:
  limitedBody(std::unique_ptr<base::ReadCloser> body, int64_t max) : body_(std::move(body)), left_(max) {}
  base::IoResult Read(std::span<char> p) override {
    if (left_ < 0) return {0, ErrReplyTooLarge()};
    // One byte past the limit tells a body of exactly max bytes from a longer one.
    if (static_cast<int64_t>(p.size()) > left_ + 1) p = p.first(static_cast<size_t>(left_ + 1));
    base::IoResult r = body_->Read(p);
    left_ -= static_cast<int64_t>(r.n);
    if (left_ < 0) return {0, ErrReplyTooLarge()};
    return r;
  }
  base::Error Close() override { return body_->Close(); }

 private:
  std::unique_ptr<base::ReadCloser> body_;
  int64_t left_;
};

// The transport of the scheduler client: the routes' shared secret on every request (when
// set), and replies no longer than MaxSchedulerReplyBytes.
class schedulerTransport : public http::Transport {
 public:
  schedulerTransport(std::shared_ptr<http::Transport> inner, std::string token)
      : inner_(std::move(inner)), auth_(token.empty() ? "" : "Bearer " + std::move(token)) {}
  base::Result<std::unique_ptr<http::Response>> RoundTrip(const base::Context& ctx, http::Request& req) override {
    if (!auth_.empty()) req.header.Set("Authorization", auth_);
    auto res = inner_->RoundTrip(ctx, req);
    if (res.value && res.value->body) {
      res.value->body = std::make_unique<limitedBody>(std::move(res.value->body), MaxSchedulerReplyBytes);
    }
    return res;
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<http::Transport> inner_;
  const std::string auth_;
};

class client : public SchedulerClient {
 public:
  explicit client(lb::Client conn) : Conn(std::move(conn)) {}

  base::Result<model::TaskInfo> Acquire(const xlog::LoggerPtr& xl) override {
    model::TaskInfo task;
    if (base::Error err = Conn.Call(xl, &task, "/acquire")) return err;
    return task;
  }
  base::Error PostReports(const xlog::LoggerPtr& xl, const Reports& reports) override {
    return Conn.CallWithJson(xl, nullptr, "/report", reports);
  }

  const lb::Client Conn;
};

}  // namespace

std::shared_ptr<SchedulerClient> New(std::string host, std::string token) {
  lb::Config cfg;
  cfg.Hosts = {std::move(host)};
  cfg.TryTimes = 1;  // a failed call is never repeated by the client itself
  cfg.ClientTimeoutMS = model::DefaultClientTimeoutMS;
  return std::make_shared<client>(
      lb::New(cfg, std::make_shared<schedulerTransport>(api::NewTransport(), std::move(token))));
}

}  // namespace vamu::worker
