/*
 * Serves tasks from a key file and gives each one a download URL. GetTaskCount comes first: it may
 * fetch the file through download_, and it fills in the size and MD5 in src_, on which
 * GetEigenvalue and so the progress file name depend. ListSource then reads the file again on
 * thread_. The hooks must be set before both, since GetTaskCount uses them and ListSource copies
 * them into the thread's closure.
 */
#include "vamuimport/source/http.h"

#include <chrono>
#include <utility>

#include "base/http/client.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/api/transport.h"
#include "vamuimport/url/escape.h"

namespace vamu::source {

HTTP::HTTP(const model::Src& src, KeyFileDownloader download) : src_(src), download_(std::move(download)) {
  src_.key_file_download_url = api::CreateEndPoint(src_.use_https, src_.key_file_download_url);
  if (!download_) download_ = HttpKeyFileDownloader(src_.insecure_skip_verify);
}

HTTP::~HTTP() { thread_.Stop(); }

std::unique_ptr<HTTP> NewHTTP(const model::Src& src) { return std::make_unique<HTTP>(src); }

void HTTP::CheckSource() {
  if (src_.key_file.empty()) log::Fatal("src_type is http but no key_file_name in conf file");
}

std::string HTTP::GetEigenvalue() { return src_.src_type + "-" + src_.key_file_md5; }

std::string HTTP::GetProgressFileName(std::string_view base) { return std::string(base) + "-" + GetEigenvalue(); }

base::Result<int64_t> HTTP::GetTaskCount() { return PrepareKeyFile(src_, download_, hooks_.handOut); }

void HTTP::ListSource(int64_t latestOffset, int64_t latestIndex, std::string, bool, base::Time,
                      std::shared_ptr<TaskQueue> queue) {
  const bool keepLocalPath = src_.src_type == "local";
  // The closure holds copies and a share of the queue, not this object, so the listing does not
  // touch the settings that MakeTaskDownloadUrl reads.
  thread_.Start([path = src_.key_file, latestOffset, latestIndex, keepLocalPath, hooks = hooks_,
                 queue = std::move(queue)](const base::Context& ctx) {
    ListKeyFile(ctx, path, latestOffset, latestIndex, keepLocalPath, hooks, *queue);
  });
}

void HTTP::MakeTaskDownloadUrl(model::TaskInfo* task) {
  if (!task->result.download_url.empty()) return;
  task->result.download_url = src_.src_endpoint + "/" + url::EscapePathKeepEscapes(task->result.src_key);
  // Reached only for a URL built here; a task that brought its own has returned above with its
  // host untouched.
  if (task->result.host.empty()) task->result.host = src_.src_host;
}

KeyFileDownloader HttpKeyFileDownloader(bool insecureSkipVerify) {
  auto client = std::make_shared<base::http::Client>();
  client->transport = api::NewTransport({api::TransportInsecureSkipVerify(insecureSkipVerify)});
  client->timeout = std::chrono::seconds(5000);
  // The lambda shares the client, which keeps it alive as long as a copy of the downloader exists.
  return [client](const std::string& url, base::Writer& dst) -> base::Error {
    auto failed = [](base::Error cause) -> base::Error {
      return errors::Info(errors::New("getKeyFileByUrl failed")).Detail(std::move(cause));
    };
    // Checked here so that no error text repeats a URL that may carry a token.
    if (base::url::Parse(url).err) return failed(base::NewError("the key file URL does not parse"));
    auto [resp, err] = client->Get(base::Context(), url);
    if (err) return failed(err);
    if (resp->statusCode != 200) {
      base::http::DrainAndClose(*resp);
      return failed(base::NewError("the key file download was answered " + resp->status));
    }
    base::Error copyErr = base::Copy(dst, *resp->body).err;
    // Closed whether or not the copy succeeded; the copy's error goes back without the
    // "getKeyFileByUrl failed" wrapping.
    resp->body->Close();
    return copyErr;
  };
}

}  // namespace vamu::source
