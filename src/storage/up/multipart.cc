// The multipart upload: init, part threads bounded by a counting semaphore, then abort or
// completion.

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/side_job.h"
#include "foundation/errors/errors.h"
#include "foundation/xlog/xlog.h"
#include "rpc/lb/request.h"
#include "storage/crypto/md5.h"
#include "storage/limit/limit.h"
#include "storage/up/policy.h"
#include "storage/up/request.h"
#include "storage/up/uploader.h"

namespace vamu::up {

namespace {

struct InitRet {
  std::string UploadId;
};
inline auto JsonFields(const InitRet*) {
  using namespace base::json;
  return std::make_tuple(F("uploadId", &InitRet::UploadId));
}

// An upload id goes into the paths of the later requests as it is: one that would change their
// shape is refused.
bool SafeUploadId(std::string_view id) {
  return !id.empty() && id.find_first_of("/?#") == std::string_view::npos && id.find("..") == std::string_view::npos;
}

int StatusOf(const Error& err) { return errors::HttpCodeOf(err).first; }
bool Is4xx(int code) { return code >= 400 && code < 500; }

// Reads from this many bytes on have their MD5 taken on the helper thread.
constexpr size_t kSideMd5Min = 64 << 10;

// A part of the source as a one-shot body: reads (offset, size) through ReadAt and feeds each
// byte read into an MD5. The MD5 of a larger read runs on a helper thread, over a copy, while
// the next read is made and the bytes are sent, so that it does not add to the reading thread's
// time (which the source's own hashing already fills).
class PartBody : public base::Reader {
 public:
  PartBody(base::ReaderAt& src, int64_t offset, int64_t size) : src_(src), offset_(offset), size_(size) {}

  base::IoResult Read(std::span<char> buf) override {
    int64_t left = size_ - read_;
    if (left <= 0) return {0, base::ErrEOF()};
    if (static_cast<int64_t>(buf.size()) > left) buf = buf.first(static_cast<size_t>(left));
    base::IoResult r = src_.ReadAt(buf, offset_ + read_);
    hash(std::span<const char>(buf.data(), r.n));
    read_ += static_cast<int64_t>(r.n);
    if (r.err == base::ErrEOF()) r.err = read_ == size_ ? nullptr : base::ErrUnexpectedEOF();
    return r;
  }
  // Lower-case hexadecimal MD5 of the bytes read; ends the digest.
  std::string HexSum() {
    side_.Wait();
    return base::Hex(md5_.Sum());
  }

 private:
  void hash(std::span<const char> bytes) {
    side_.Wait();  // the previous read's bytes are in, and pending_ is free
    if (bytes.size() < kSideMd5Min) {
      md5_.Write(bytes);
      return;
    }
    pending_.assign(bytes.begin(), bytes.end());
    side_.Run([this] { md5_.Write(std::span<const char>(pending_)); });  // here when no helper starts
  }

  base::ReaderAt& src_;
  const int64_t offset_;
  const int64_t size_;
  int64_t read_ = 0;
  crypto::Md5 md5_;
  std::vector<char> pending_;  // the bytes the helper hashes
  base::SideJob side_;         // last: stopped before what its job touches goes
};

}  // namespace

// The state of one multipart upload, shared by its part threads.
struct Uploader::Job {
  Context ctx;         // the caller's
  xlog::LoggerPtr xl;  // the caller's logger, over ctx
  std::string token;   // replaced only after every part thread has ended
  std::string bucket, encodedKey, uploadId;
  const Option* opt = nullptr;
  base::ReaderAt* src = nullptr;
  const PartNotify* notify = nullptr;

  // Ends with ctx, or when a part fails for good, or when the upload returns. It carries no
  // value of ctx, so that a part logger can be put into a child of it.
  Context partCtx;
  base::CancelFunc cancelParts;

  std::vector<Part> parts;  // entry i - 1: part i, written only by its own thread
  std::mutex errMu;
  Error partErr;  // the last part failure

  limit::BlockingCountLimit* sem = nullptr;
  std::mutex wgMu;
  std::condition_variable wgCv;
  int64_t running = 0;

  std::string uploadPath() const { return "/buckets/" + bucket + "/objects/" + encodedKey + "/uploads/" + uploadId; }
  // Gives the token back and counts the thread out. Touches nothing of the job afterwards.
  void threadDone() {
    sem->Release("");
    std::lock_guard g(wgMu);
    --running;
    wgCv.notify_all();
  }
  void recordErr(Error err) {
    std::lock_guard g(errMu);
    partErr = std::move(err);
  }
};

Error Uploader::Upload(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key,
                       base::ReaderAt& src, int64_t fsize, CompleteMultipart* mp, const PartNotify& partNotify,
                       const NewUpToken& newUpToken, const Option& opt) const {
  return upload(ctx, ret, uptoken, key, true, src, fsize, mp, partNotify, newUpToken, opt);
}

Error Uploader::upload(const Context& ctx, rpc::Ret ret, std::string_view uptoken, std::string_view key, bool hasKey,
                       base::ReaderAt& src, int64_t fsize, CompleteMultipart* mp, const PartNotify& partNotify,
                       const NewUpToken& newUpToken, const Option& opt) const {
  if (fsize < 0) return Error(httputil::NewError(400, "invalid size"));
  if (UploadPartSize <= 0) return Error(httputil::NewError(400, "invalid upload part size"));
  auto upProcess = ctx.ValueAs<int>(UpProcessKey);
  if (upProcess && *upProcess < 1) return Error(httputil::NewError(400, "invalid up_process"));
  auto policy = ParseUptoken(uptoken);
  if (policy.err) return policy.err;

  Job job;
  job.ctx = ctx;
  job.xl = xlog::FromContextSafe(ctx)->WithContext(ctx);
  job.token = std::string(uptoken);
  job.bucket = ScopeBucket(policy.value);
  job.encodedKey = detail::EncodeKey(key);
  job.opt = &opt;
  job.src = &src;
  job.notify = partNotify ? &partNotify : nullptr;

  // Init.
  {
    auto req = lb::NewRequest("POST", "/buckets/" + job.bucket + "/objects/" + job.encodedKey + "/uploads", nullptr);
    if (req.err) return req.err;
    detail::SetUpHeaders(req.value.req, job.token, &opt);
    InitRet r;
    if (Error err = detail::Call(*Conn, job.xl, req.value, &r)) return err;
    if (!SafeUploadId(r.UploadId)) return Error(httputil::NewError(599, "invalid upload id in the init reply"));
    job.uploadId = std::move(r.UploadId);
  }

  // Parts.
  const int64_t P = UploadPartSize;
  const int64_t n = fsize == 0 ? 1 : (fsize - 1) / P + 1;
  job.parts.resize(static_cast<size_t>(n));
  auto [pctx, cancel] = base::WithCancel(Context::Background());
  job.partCtx = pctx;
  job.cancelParts = cancel;
  base::CancelGuard cancelAtEnd(cancel);
  auto onDone = ctx.OnDone(cancel);
  if (!onDone) cancel();
  struct Unregister {
    const Context& ctx;
    std::optional<uint64_t> id;
    ~Unregister() {
      if (id) ctx.RemoveOnDone(*id);
    }
  } unregister{ctx, onDone};

  int c = DefaultUpProcess;
  if (upProcess) {
    c = *upProcess;
    job.xl->Debug("upProcess", c);
  }
  limit::BlockingCountLimit sem(c);
  job.sem = &sem;
  for (int64_t i = 1; i <= n; ++i) {
    const int64_t offset = P * (i - 1);
    const int64_t size = i < n ? P : fsize - P * (n - 1);
    {
      std::lock_guard g(job.wgMu);
      ++job.running;
    }
    sem.Acquire("");
    try {
      std::thread([this, &job, i, offset, size] { partThread(job, i, offset, size); }).detach();
    } catch (const std::exception& e) {
      job.recordErr(base::NewError(std::string("cannot start a part thread: ") + e.what()));
      job.cancelParts();
      job.threadDone();
      break;
    }
  }
  {
    std::unique_lock lk(job.wgMu);
    job.wgCv.wait(lk, [&] { return job.running == 0; });
  }

  Error partErr;
  {
    std::lock_guard g(job.errMu);
    partErr = job.partErr;
  }
  if (!partErr && newUpToken) {
    auto t = newUpToken();
    if (t.err) {
      job.xl->Error("newUpTokenErr:", t.err);
      return t.err;
    }
    job.token = std::move(t.value);
  }
  if (partErr) {
    if (Error err = abort(job)) return err;
    return partErr;
  }
  CompleteMultipart own;
  CompleteMultipart& m = mp ? *mp : own;
  m.Parts = job.parts;
  return complete(job, ret, m, hasKey);
}

void Uploader::partThread(Job& job, int64_t number, int64_t offset, int64_t size) const {
  struct Done {
    Job& job;
    ~Done() { job.threadDone(); }
  } done{job};
  if (job.partCtx.Done()) return;
  try {
    xlog::LoggerPtr pxl = xlog::NewLogger(job.xl->ReqId() + "." + std::to_string(number));
    pxl->ChangeContext(job.partCtx);
    for (int attempt = 1;; ++attempt) {
      auto r = putPart(pxl, job, number, offset, size);
      if (!r.err) {
        job.parts[static_cast<size_t>(number - 1)] = Part{number, r.value.Etag};
        if (job.notify) (*job.notify)(number, r.value.Etag);
        return;
      }
      if (job.partCtx.Done()) return;  // cut short by the upload's cancellation
      const int code = StatusOf(r.err);
      if (attempt >= uploadPartRetryTimes || (Is4xx(code) && code != 406)) {
        job.recordErr(r.err);
        pxl->Error("uploadPartErr:", number, r.err);
        job.cancelParts();
        return;
      }
      pxl->Warn("uploadPartRetry:", number, r.err);
      if (!job.partCtx.SleepFor(RetryInterval)) return;
    }
  } catch (const std::exception& e) {
    job.recordErr(base::NewError(std::string("part ") + std::to_string(number) + ": " + e.what()));
    job.xl->Error("uploadPartErr:", number, e.what());
    job.cancelParts();
  }
}

Result<UploadPartRet> Uploader::putPart(const xlog::LoggerPtr& pxl, const Job& job, int64_t number, int64_t offset,
                                        int64_t size) const {
  auto body = std::make_shared<PartBody>(*job.src, offset, size);
  if (size == 0) {
    // Nothing will be read for the body: one read still lets the source see its end (a hashing
    // reader runs its end step then) and report its failure.
    char probe[1];
    if (auto r = job.src->ReadAt(probe, offset); r.err && r.err != base::ErrEOF()) return r.err;
  }
  auto req = lb::NewReaderRequestWithContext(pxl->Context(), "PUT", job.uploadPath() + "/" + std::to_string(number),
                                             body);
  if (req.err) return req.err;
  req.value.req.header.Set("Content-Type", "application/octet-stream");
  detail::SetUpHeaders(req.value.req, job.token, job.opt);
  req.value.req.contentLength = size;
  UploadPartRet r;
  if (Error err = detail::Call(*Conn, pxl, req.value, &r)) return err;
  if (body->HexSum() != r.Md5) return Error(ErrMd5NotMatch());
  return r;
}

Error Uploader::abort(const Job& job) const {
  Error last;
  for (int i = 0; i < deletePartsRetryTimes; ++i) {
    auto req = lb::NewRequest("DELETE", job.uploadPath(), nullptr);
    if (req.err) return req.err;
    detail::SetUpHeaders(req.value.req, job.token, nullptr);
    last = detail::Call(*Conn, job.xl, req.value, nullptr);
    if (!last || Is4xx(StatusOf(last))) return last;
    job.xl->Error("deleteParts:", last);
    if (i + 1 < deletePartsRetryTimes) job.ctx.SleepFor(RetryInterval);
  }
  return last;
}

namespace {

// The completion body as sent: metadata names prefixed, the caller's record unchanged.
std::string CompletionBody(const CompleteMultipart& mp) {
  CompleteMultipart out = mp;
  out.Metadata.clear();
  for (const auto& [k, v] : mp.Metadata) out.Metadata["x-zr-meta-" + k] = v;
  return base::json::Encode(out);
}

}  // namespace

Error Uploader::complete(const Job& job, rpc::Ret ret, CompleteMultipart& mp, bool hasKey) const {
  const std::string body = CompletionBody(mp);
  const std::string path =
      "/buckets/" + job.bucket + "/objects/" + (hasKey ? job.encodedKey : std::string("~")) + "/uploads/" + job.uploadId;
  // Whether an attempt whose outcome is unknown (no decisive answer: the object may have been
  // stored) went before: only then do "no such upload" and "entry exists" mean success.
  bool unknown = false;
  Error last;
  for (int i = 0; i < completePartsRetryTimes; ++i) {
    auto req = lb::NewRequest("POST", path, lb::NewBytesBody(body));
    if (req.err) return req.err;
    req.value.req.header.Set("Content-Type", "application/json");
    req.value.req.contentLength = static_cast<int64_t>(body.size());
    detail::SetUpHeaders(req.value.req, job.token, job.opt);
    req.value.Alter = [&unknown](const Context&, int attempt, base::http::Request&, int, const Error&) -> Error {
      if (attempt > 0) unknown = true;  // the client is trying again after a failed exchange
      return nullptr;
    };
    last = detail::Call(*Conn, job.xl, req.value, ret);
    if (!last) return nullptr;
    const int code = StatusOf(last);
    if ((code == 612 || code == 614) && unknown) {
      job.xl->Warn("completeParts:", last);
      return nullptr;
    }
    if (Is4xx(code) || code == 579 || code == 612 || code == 614) return last;
    job.xl->Error("completeParts:", last);
    unknown = true;
    if (i + 1 < completePartsRetryTimes) job.ctx.SleepFor(RetryInterval);
  }
  return last;
}

}  // namespace vamu::up
