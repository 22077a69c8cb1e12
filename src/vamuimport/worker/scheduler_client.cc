#include "vamuimport/worker/scheduler_client.h"

#include <chrono>
#include <utility>

#include "base/http/client.h"
#include "foundation/errors/errors.h"
#include "rpc/rpc/client.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/model/config.h"

namespace vamu::worker {

namespace http = base::http;

void AddReport(Reports& reports, const model::TaskInfo& task) {
  reports[std::to_string(task.result.index)] = task.WithoutKeys();
}

base::Error SchedulerClient::Report(const xlog::LoggerPtr& xl, const model::TaskInfo& task) {
  Reports reports;
  AddReport(reports, task);
  return PostReports(xl, reports);
}

bool IsAllDone(const base::Error& err) {
  if (!err) return false;
  auto [code, text] = errors::HttpCodeOf(err);
  return code == 400 && base::ErrText(err).find("all tasks have been assign") != std::string::npos;
}

namespace {

// Puts the shared secret on every request.
class bearerTransport : public http::Transport {
 public:
  bearerTransport(std::shared_ptr<http::Transport> inner, std::string token)
      : inner_(std::move(inner)), auth_("Bearer " + std::move(token)) {}
  base::Result<std::unique_ptr<http::Response>> RoundTrip(const base::Context& ctx, http::Request& req) override {
    req.header.Set("Authorization", auth_);
    return inner_->RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<http::Transport> inner_;
  const std::string auth_;
};

class client : public SchedulerClient {
 public:
  client(std::string host, rpc::Client conn) : host_(std::move(host)), conn_(std::move(conn)) {}

  base::Result<model::TaskInfo> Acquire(const xlog::LoggerPtr& xl) override {
    model::TaskInfo task;
    if (base::Error err = conn_.Call(xl, &task, host_ + "/acquire")) return err;
    return task;
  }
  base::Error PostReports(const xlog::LoggerPtr& xl, const Reports& reports) override {
    return conn_.CallWithJson(xl, nullptr, host_ + "/report", reports);
  }

 private:
  const std::string host_;
  const rpc::Client conn_;
};

}  // namespace

std::shared_ptr<SchedulerClient> New(std::string host, std::string token) {
  std::shared_ptr<http::Transport> transport = api::NewTransport();
  if (!token.empty()) transport = std::make_shared<bearerTransport>(std::move(transport), std::move(token));
  auto cli = std::make_shared<http::Client>();
  cli->transport = std::move(transport);
  cli->timeout = std::chrono::milliseconds(model::DefaultClientTimeoutMS);
  return std::make_shared<client>(std::move(host), rpc::NewClient(std::move(cli)));
}

}  // namespace vamu::worker
