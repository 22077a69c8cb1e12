/*
 * Moves one object from its source, a local file or an HTTP download, to the upload hosts, as one
 * attempt per call. Early checks can end the task before a source is opened. After that a chain of
 * readers is stacked up: source, optional cache, rate limit, MD5 and part hashes, metrics; the
 * uploader at the top pulls the bytes through it. Callbacks from the hash reader and the uploader
 * compare hashes while the data flows, and a part mismatch cancels the upload through a shared
 * context. Every outcome comes back as a copy of the task with status, code and error text set.
 */
#include "vamuimport/worker/upload.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/httputil/httputil.h"
#include "foundation/io/reader.h"
#include "rpc/lb/request.h"
#include "storage/etag/hashcheck.h"
#include "storage/etag/tetag.h"
#include "storage/hashreader/hashreader.h"
#include "storage/partcache/partcache.h"
#include "storage/up/uploader.h"
#include "storage/uptoken/auth_policy.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/model/hosts.h"
#include "vamuimport/worker/local_file.h"

namespace vamu::worker {

namespace {

using model::TaskInfo;
using Steady = std::chrono::steady_clock;

constexpr size_t kLocalReadBuffer = 65536;
constexpr int64_t kErrBodyLogLimit = 1024;
constexpr size_t kMd5Bytes = 16;

// The reply of both upload forms as the worker reads it.
struct UpRet {
  std::string Hash;
};
inline auto JsonFields(const UpRet*) { return std::make_tuple(base::json::F("hash", &UpRet::Hash)); }

// Empty pieces are kept: "a,b" gives "a" and "b", "a," gives "a" and "", and an empty string gives
// one empty piece. A caller that wants no hosts for an empty list must test for that first, as
// Upload does.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The time since start on the monotonic clock, so a change of the system time does not distort it.
// Fractions are dropped: 1999 microseconds give "1ms".
std::string Cost(Steady::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  return std::to_string(ms) + "ms";
}

// A sequential reader with a read buffer in front of it.
class BufferedReader : public base::Reader {
 public:
  // The buffer's size is fixed here; pos_ and len_ mark the part of it not yet handed out, and
  // pos_ == len_ means that nothing is left.
  BufferedReader(std::shared_ptr<base::Reader> r, size_t size) : r_(std::move(r)), buf_(size) {}
  base::IoResult Read(std::span<char> p) override {
    if (p.empty()) return {};
    if (pos_ == len_) {
      // An error that came together with bytes was kept back until those bytes were handed out; it
      // is returned now, and on each later call, without reading the source again.
      if (err_) return {0, err_};
      // A request at least as large as the buffer skips the extra copy. This keeps the byte order
      // only because the buffer is empty at this point.
      if (p.size() >= buf_.size()) return r_->Read(p);
      base::IoResult r = r_->Read(buf_);
      pos_ = 0;
      len_ = r.n;
      err_ = r.err;
      if (len_ == 0) return {0, err_};
    }
    size_t n = std::min(p.size(), len_ - pos_);
    std::copy_n(buf_.data() + pos_, n, p.data());
    pos_ += n;
    // Fewer bytes than asked for may be returned: with 10 left in the buffer, a read of 100 gives
    // 10, and the next call refills.
    return {n, nullptr};
  }

 private:
  std::shared_ptr<base::Reader> r_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  base::Error err_;
};

// Writes every byte read into a digest before handing it on; a digest that refuses bytes fails
// the read with its error.
class TeeReader : public base::Reader {
 public:
  TeeReader(std::shared_ptr<base::Reader> r, std::shared_ptr<tetag::Digest> d) : r_(std::move(r)), d_(std::move(d)) {}
  base::IoResult Read(std::span<char> p) override {
    base::IoResult r = r_->Read(p);
    // The bytes are hashed even when the same read also reports an error or the end of the data;
    // otherwise a last block delivered along with the end would be missing from the digest.
    if (r.n > 0) {
      base::IoResult w = d_->Write(std::span<const char>(p.data(), r.n));
      if (w.err) return {0, w.err};
    }
    return r;
  }

 private:
  std::shared_ptr<base::Reader> r_;
  std::shared_ptr<tetag::Digest> d_;
};

// A random-access reader that shares ownership of the object it reads through.
class OwningOffsetReader : public base::Reader {
 public:
  // src_ must stay declared before r_: members are initialised in that order, and r_ is built from
  // *src_.
  explicit OwningOffsetReader(std::shared_ptr<base::ReaderAt> src) : src_(std::move(src)), r_(*src_, 0) {}
  base::IoResult Read(std::span<char> p) override { return r_.Read(p); }

 private:
  std::shared_ptr<base::ReaderAt> src_;
  io::Reader r_;
};

// Works on its own copy of the task, so sizes and hashes already filled in by the transfer travel
// with the outcome.
TaskInfo End(TaskInfo t, int status, int code, std::string text) {
  t.status = status;
  t.status_code = code;
  t.result.error = std::move(text);
  return t;
}
TaskInfo Fail(TaskInfo t, int code, std::string text) {
  return End(std::move(t), model::FailedStatus, code, std::move(text));
}

}  // namespace

UploadTransfer::UploadTransfer(const Resources& res, TransferOptions opts) : res_(res), opts_(opts) {
  // Without a controller from the worker, one is made from the configured limit and kept in this
  // object's own copy of the resources, so Upload can use it without a null check.
  if (!res_.rateioController) {
    res_.rateioController = rateio::NewController(model::WorkerRateLimitBytes(res_.config));
  }
}

TransferFactory NewUploadTransfer(TransferOptions opts) {
  // The options are captured by value, so the factory stays valid after the caller's copy is gone.
  return [opts](const Resources& res) { return std::make_shared<UploadTransfer>(res, opts); };
}

// An empty result means that the worker has no hosts of its own for the region; Upload then falls
// back to the hosts named in the task.
std::string UploadTransfer::SelectToHost(const std::string& region) const {
  auto it = res_.regionUpHostMap.find(region);
  return it == res_.regionUpHostMap.end() ? std::string() : it->second;
}

// Answers true only on status 200. A query that cannot be built or sent counts as "not deleted",
// so a failing query service lets the transfer go ahead instead of blocking it.
bool UploadTransfer::isDel(const base::Context& ctx, const std::string& key, const std::string& itbl) const {
  if (!res_.delQueryCli) return false;
  base::url::Values form;
  form.Set("itbl", itbl);
  form.Set("key", key);
  // A request logger of its own, under the transfer's context: a stop cuts the query short.
  xlog::LoggerPtr xl = xlog::NewDummyWithCtx(ctx);
  auto req = lb::NewRequest("GET", "/query?" + form.Encode(), nullptr);
  if (req.err) {
    xl->Error("worker isDel task err: ", req.err);
    return false;
  }
  auto resp = res_.delQueryCli->Do(xl, req.value);
  if (resp.err) {
    xl->Error("worker isDel task err: ", resp.err);
    return false;
  }
  const bool deleted = resp.value->statusCode == 200;
  base::http::DrainAndClose(*resp.value);
  return deleted;
}

// The objects of one transfer, closed when it ends whatever the outcome.
struct UploadTransfer::Run {
  std::shared_ptr<ioutil::OsFile> file;
  std::unique_ptr<StallGuard> guard;
  std::shared_ptr<base::ReadCloser> body;
  std::shared_ptr<hashreaderat::CacheReaderAt> cache;
  std::shared_ptr<hashreaderat::HashReaderAt> hash;

  // Runs on every return from Upload and closes from the top of the reader chain down, so that no
  // reader is closed before the one reading through it.
  ~Run() {
    if (hash) hash->Close();
    if (cache) cache->Close();
    if (body) body->Close();
    if (file) file->Close();
  }
};

model::TaskInfo UploadTransfer::Upload(const xlog::LoggerPtr& xl, metrics::TaskMetrics& tm, const TaskInfo& acquired) {
  // The attempt changes its own copy, so a size or MD5 learned from one reply does not leak into
  // the executor's next attempt, which starts again from the task as acquired.
  TaskInfo task = acquired;
  model::Result& r = task.result;
  const model::Config& c = res_.config;

  if (task.file_exists && task.insert_only) {
    xl->Info("file exists", base::LogCut(r.key), "skip");
    return Fail(task, model::UploadFailExistCode, "file exists");
  }
  // A key deleted at the destination ends as a success with its own code: nothing was copied, and
  // nothing needs to be.
  if (isDel(xl->Context(), r.key, task.dst_bucket_itbl)) {
    xl->Info("task key has been deleted", base::LogCut(r.key));
    return End(task, model::SuccessStatus, model::HasDeleted, "task key has been deleted");
  }

  // Hosts configured on the worker for the region win over those the scheduler sent; the latter
  // are normalised here because they arrive raw in the task.
  std::string upHosts = SelectToHost(task.dst_bucket_region);
  if (!upHosts.empty()) {
    xl->Debugf("use worker up hosts:{}", base::LogCut(upHosts));
  } else {
    upHosts = model::ValidateHost(c.src.use_https, task.dst_up_hosts);
    xl->Debugf("use scheduler up hosts:{}", base::LogCut(task.dst_up_hosts));
  }
  if (upHosts.empty()) {
    xl->Error("no up host for region : ", base::LogCut(task.dst_bucket_region));
    return Fail(task, model::InvalidArgs, "no up host for region : " + task.dst_bucket_region);
  }
  const int64_t partSize = c.upload_part_size_mb * 1048576;
  const int64_t memory = c.file_in_memory_mb * 1048576;
  const std::string url = base::url::LoggableUrl(r.download_url);
  // Keys, paths and URLs are cut in log lines (error texts keep them whole: a report cuts them).
  const std::string logKey = base::LogCut(r.key), logUrl = base::LogCut(url);
  const base::Context baseCtx = xl->Context();

  Run run;
  std::shared_ptr<base::ReaderAt> source;  // the random-access source of the reader chain
  std::shared_ptr<tetag::Digest> digest;
  // A lambda because r.size may still be filled in from the download reply. An object below
  // multipartFrom gets one section of its exact size; size 0 and larger objects get partSize, so
  // that sections line up with the upload parts that release them.
  auto sectionSize = [&] { return r.size >= 1 && r.size < opts_.multipartFrom ? r.size : partSize; };

  if (!r.local_path.empty()) {
    xl->Debugf("key: {} localPath url: {}", logKey, base::LogCut(r.local_path));
    tm.GetSourceStart();
    LocalOpen f = OpenLocalFile(r.local_path, c.src);
    tm.GetSourceEnd();
    if (f.err) {
      if (f.statFailed) {
        xl->Errorf("task stat:{} failed :{}", base::LogCut(r.local_path), base::LogCut(base::ErrText(f.err)));
      } else {
        xl->Errorf("task open :{} failed :{}", base::LogCut(r.local_path), base::LogCut(base::ErrText(f.err)));
      }
      return Fail(task, model::SrcFetchFail, base::ErrText(f.err));
    }
    run.file = std::move(f.file);
    // Here a negative task size is not replaced by the real one, as it is for a download: the file
    // must have exactly the size the task names.
    if (f.size != r.size) {
      std::string text = "task size not match, task:" + std::to_string(r.size) + ", file:" + std::to_string(f.size);
      xl->Error(text);
      return Fail(task, model::SrcFetchFail, text);
    }
    // The cache is filled through a sequential reader, hence the buffer in front of the file;
    // without a cache the uploader's random reads go straight to the file.
    if (c.enable_cache) {
      auto seq = tm.SetSourceReader(std::make_shared<BufferedReader>(run.file, kLocalReadBuffer));
      run.cache = hashreaderat::NewCacheReaderAt(seq, c.local_file_dir, r.size, sectionSize(), memory, baseCtx);
      source = tm.SetCacheReaderAt(run.cache);
    } else {
      source = tm.SetSourceReaderAt(run.file);
    }
  } else {
    const auto start = Steady::now();
    // The guard covers both phases: the request runs under its context, and the body is later read
    // through its Watch.
    run.guard = std::make_unique<StallGuard>(baseCtx, opts_.stallLimit, url);
    tm.GetSourceStart();
    auto resp = res_.getFileLbCli ? downloadFileWithLoadBalance(xl, run.guard->ctx(), task, *res_.getFileLbCli)
                                  : downloadFile(xl, run.guard->ctx(), task, *res_.getFileCli);
    tm.GetSourceEnd();
    if (resp.err) {
      std::string text = ScrubUrl(base::ErrText(resp.err), r.download_url);
      xl->Errorf("failed to download index: {}, key: {}, url: {}, cost: {}, err: {}", r.index, logKey, logUrl,
                 Cost(start), base::LogCut(text));
      return Fail(task, model::SrcFetchException, text);
    }
    base::http::Response& reply = *resp.value;
    // Handed to run before the status is looked at, so the body is closed on the error returns
    // below as well.
    run.body = std::shared_ptr<base::ReadCloser>(std::move(reply.body));
    if (reply.statusCode != 200) {
      // Reads at most 1024 bytes of the error reply, which bounds both the memory used and the log
      // line.
      base::LimitedReader lr(*run.body, kErrBodyLogLimit);
      auto errBody = base::ReadAll(lr);
      xl->Errorf("failed to download index: {}, key: {}, url: {}, cost: {}, resp statusCode: {}, errBody: {}", r.index,
                 logKey, logUrl, Cost(start), reply.statusCode, errBody.value);
      // A 503 gets the same code as a request that failed outright, a 404 the code of a source
      // that cannot deliver; the executor decides on a retry from this code.
      const int code = reply.statusCode >= 500 && reply.statusCode <= 599 ? model::SrcFetchException
                                                                          : model::SrcFetchFail;
      return Fail(task, code, "unexpect code " + std::to_string(reply.statusCode));
    }
    xl->Infof("succeeded to download index: {}, key: {}, url: {}, cost: {}", r.index, logKey, logUrl, Cost(start));
    std::shared_ptr<base::Reader> body = tm.SetSourceReader(run.guard->Watch(run.body));
    if (reply.contentLength < 0) {
      std::string text = "task response content-length is " + std::to_string(reply.contentLength) +
                         ", task url:" + url + ", response header:" + HeaderText(reply.header);
      xl->Error(base::LogCut(text));
      return Fail(task, model::SrcFetchFail, text);
    }
    // A task size of -1 with a reply of 500 bytes becomes 500; a task size of 0 with the same
    // reply is kept and fails the comparison below.
    if (r.size < 0) r.size = reply.contentLength;
    if (r.size != reply.contentLength) {
      std::string text = "task file size not match, task url:" + url + " except:" + std::to_string(r.size) +
                         ", resp:" + std::to_string(reply.contentLength);
      xl->Error(base::LogCut(text));
      return Fail(task, model::SrcFetchFail, text);
    }
    if (r.md5.empty()) {
      // Taken only when it is an MD5 (16 bytes); anything else is ignored as if absent, so that a
      // source cannot give the task an md5 its report may not carry.
      if (auto md5 = hashcheck::ParseMd5FromHeader(xl->ReqId(), &reply.header)) {
        if (md5->size() == kMd5Bytes) {
          r.md5 = base::Hex(*md5);
        } else {
          xl->Warnf("Content-MD5 of the source reply ignored: it decodes to {} bytes, an MD5 has {}", md5->size(),
                    kMd5Bytes);
        }
      }
    }
    // The content hash is checked only when neither the task nor the reply gave an MD5, which the
    // hash reader is handed further down. In the other cases, and for local files, digest stays
    // null.
    if (r.md5.empty() && !r.hash.empty()) {
      auto parsed = tetag::ParseTetag(r.hash);
      base::Error err = parsed.err;
      auto usePart = err ? base::Result<bool>(false, err) : tetag::UsePartEtag(r.hash);
      if (!err) err = usePart.err;
      if (err) {
        xl->Error("parse etag failed", base::LogCut(r.hash), err);
        return Fail(task, model::InvalidArgs, base::ErrText(err));
      }
      // A hash built over parts can be recomputed only with the same part layout, so the digest
      // then takes the task's parts.
      if (usePart.value) {
        auto d = tetag::NewWith(r.parts);
        if (d.err) {
          xl->Error("parse etag failed", base::LogCut(r.hash), d.err);
          return Fail(task, model::InvalidArgs, base::ErrText(d.err));
        }
        digest = std::make_shared<tetag::Digest>(std::move(d.value));
      } else {
        digest = std::make_shared<tetag::Digest>(tetag::New());
      }
      // The tee sits on the sequential body, below the random-access adapters, so the digest takes
      // the bytes in stream order.
      body = std::make_shared<TeeReader>(body, digest);
    }
    std::shared_ptr<base::ReaderAt> fake = hashreaderat::NewFakeReaderAt(body);
    if (c.enable_cache) {
      run.cache = hashreaderat::NewCacheReaderAt(std::make_shared<OwningOffsetReader>(fake), c.local_file_dir, r.size,
                                                 sectionSize(), memory, baseCtx);
      source = tm.SetCacheReaderAt(run.cache);
    } else {
      source = fake;
    }
  }

  // The upload token.
  uptoken::AuthPolicy policy;
  policy.Scope = task.dst_bucket + ":" + r.key;
  policy.ForceInsertOnly = task.insert_only;
  policy.FileType = static_cast<uptoken::FileType>(task.dst_file_type);
  // Computed per attempt, so a retry gets a token with a fresh deadline.
  policy.Deadline = static_cast<int64_t>(std::time(nullptr)) + UpTokenExpires.count();
  // The checksum goes into the token only for objects sent in one request; the bound must match
  // the one that chooses between Put2 and Upload below.
  if (!r.md5.empty() && r.size < opts_.multipartFrom) policy.Checksum = "md5:" + r.md5;
  const std::string token = uptoken::MakeAuthTokenString(task.dst_access_key, task.dst_secret_key, policy);

  up::UploadConfig upCfg;
  upCfg.UpHosts = SplitComma(upHosts);
  upCfg.Transport = res_.upTransport;
  upCfg.UploadPartSize = partSize;
  auto uploader = up::NewUploader(upCfg);
  if (uploader.err) {
    auto [code, text] = errors::HttpCodeOf(uploader.err);
    xl->Error("new uploader failed", uploader.err);
    return Fail(task, code, base::ErrText(uploader.err));
  }
  uploader.value.RetryInterval = opts_.partRetryInterval;

  // The completion callback: the object's MD5 into the completion record's metadata, and the
  // content hash of the downloaded bytes checked against the task's.
  auto mp = std::make_shared<up::CompleteMultipart>();
  const std::string expectHash = r.hash;
  // Captures shared pointers and a copy of the hash, so it does not depend on this function's
  // locals. The metadata reaches the server only with a multipart upload, as Put2 is not given mp.
  auto onMd5Ready = [mp, digest, expectHash](const std::string& md5) -> base::Error {
    mp->Metadata["!Content-Md5"] = base::Hex(md5);
    if (!digest) return nullptr;
    auto expect = tetag::ParseTetag(expectHash);
    const std::string real = digest->Sum();
    if (expect.err || expect.value != real) {
      return httputil::NewError(400, "hash not match expect: " + base::UrlsafeBase64(expect.value) +
                                         " real: " + base::UrlsafeBase64(real));
    }
    return nullptr;
  };

  // Named variables, not a structured binding: the lambdas below capture the cancel function.
  std::pair<base::Context, base::CancelFunc> uploadCtx = base::WithCancel(baseCtx);
  const base::Context& uctx = uploadCtx.first;
  const base::CancelFunc& cancelUpload = uploadCtx.second;
  // The limit applies to reads out of source, which is the cache when caching is on.
  std::shared_ptr<base::ReaderAt> limited = res_.rateioController->ReaderAt(source, uctx);
  // The part size is read back from the uploader, so that the part hashes cover the same byte
  // ranges as the parts it sends.
  auto hr = hashreaderat::NewMd5ReaderAt(limited, r.size, uploader.value.UploadPartSize, r.md5, onMd5Ready, uctx);
  if (hr.err) {
    xl->Error("new md5 reader failed", base::LogCut(r.md5), hr.err);
    cancelUpload();
    return Fail(task, model::UploadFailCheckErrCode, "invalid md5");
  }
  run.hash = std::move(hr.value);
  std::shared_ptr<base::ReaderAt> upBody = tm.SetHashReaderAt(run.hash);

  // The part notification: release the part's cache section and compare the part's content
  // hash with the server's etag. A mismatch cannot be returned from here: it is recorded, the
  // upload is cancelled, and the task fails below.
  auto mismatch = std::make_shared<std::optional<std::string>>();
  auto mismatchMu = std::make_shared<std::mutex>();
  auto onPartUploaded = [&, mismatch, mismatchMu](int64_t partNumber, const std::string& etag) {
    // Part numbers start at 1, cache sections and part hashes at 0: part 3 releases section 2 and
    // is compared with hash 2.
    if (run.cache) run.cache->ClosePart(partNumber - 1);
    std::string local = run.hash->PartEtag(partNumber - 1);
    xl->Debug("check etag", partNumber, base::LogCut(etag), local);
    if (local == etag) return;
    std::string text = "etag check failed, local: " + local + " server:" + etag;
    xl->Error(base::LogCut(text));
    {
      std::lock_guard g(*mismatchMu);
      // The first mismatch is kept; later ones do not overwrite the text that the task will
      // report.
      if (!*mismatch) *mismatch = text;
    }
    cancelUpload();
  };

  const auto start = Steady::now();
  UpRet ret;
  base::Error err;
  // An object of exactly multipartFrom bytes takes the multipart path. The same comparison decides
  // the cache section size and the token's checksum, so the three must change together.
  if (r.size < opts_.multipartFrom) {
    up::PutExtra extra;
    // Passed as a function because the MD5 is known only once the body has been read; it holds its
    // own reference to the hash reader.
    extra.Md5Trailer = [h = run.hash] { return h->Md5Sum(); };
    io::Reader seq(*upBody, 0);
    err = uploader.value.Put2(uctx, &ret, token, r.key, seq, r.size, extra);
  } else {
    err = uploader.value.Upload(up::WithUpProcess(uctx, 1), &ret, token, r.key, *upBody, r.size, mp.get(),
                                onPartUploaded, nullptr, up::EmptyOption());
  }
  // Also called after a success, to end the child context; a second call after a mismatch is
  // expected.
  cancelUpload();
  {
    std::lock_guard g(*mismatchMu);
    // Looked at before err: a mismatch cancels the upload, so err would then tell of the
    // cancellation and hide the real cause.
    if (*mismatch) {
      // Data changed on its way: worth another attempt.
      return Fail(task, model::UploadFailCheckErrCode, **mismatch);
    }
  }
  if (err) {
    const std::string text = ScrubUrl(base::ErrText(err), r.download_url);
    xl->Errorf("failed to upload index: {}, key: {}, cost: {}. err: {}", r.index, logKey, Cost(start),
               base::LogCut(text));
    return Fail(task, errors::HttpCodeOf(err).first, text);
  }
  // This MD5 is computed here from the bytes that passed through the hash reader, whereas
  // server_hash is what the server replied.
  r.server_md5 = base::Hex(run.hash->Md5Sum());
  r.server_hash = ret.Hash;
  xl->Infof("succeeded to upload index: {}, key: {}, cost: {}", r.index, logKey, Cost(start));
  return End(task, model::SuccessStatus, model::SuccessMigrateCode, "");
}

}  // namespace vamu::worker
