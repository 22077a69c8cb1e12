// The resumable block upload: the shared pool, one block's chunks, and the joining request.
#include <zlib.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/bounded_queue.h"
#include "base/http/transport.h"
#include "storage/legacy/local_file.h"
#include "storage/legacy/uploader.h"
#include "storage/legacy/v7log.h"

namespace vamu::vamucli {

namespace {

using Task = std::function<void()>;

// The pool of all resumable uploads: made on first use, never stopped.
base::BoundedQueue<Task>& Tasks() {
  // The queue length and the number of workers are read from settings on the first call; later
  // changes have no effect. The queue is never freed because the detached threads go on using it.
  static base::BoundedQueue<Task>* q = [] {
    auto* queue = new base::BoundedQueue<Task>(settings.TaskQsize);
    for (int i = 0; i < settings.Workers; i++) {
      std::thread([queue] {
        for (;;) {
          Task t;
          if (queue->Pop(base::Context::Background(), &t) != base::BoundedQueue<Task>::PopStatus::kItem) return;
          t();
        }
      }).detach();
    }
    return queue;
  }();
  return *q;
}

// Sets "Authorization" to the upload token on every request and hands it on.
class UptokenTransport : public base::http::Transport {
 public:
  // With the token held by the client's transport, mkblk, bput and Mkfile need not pass it along.
  UptokenTransport(std::string token, std::shared_ptr<base::http::Transport> inner)
      : auth_("UpToken " + std::move(token)), inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request& req) override {
    req.header.Set("Authorization", auth_);
    return inner_->RoundTrip(ctx, req);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }
  const std::shared_ptr<base::http::Transport>& NestedObject() const { return inner_; }

 private:
  std::string auth_;
  std::shared_ptr<base::http::Transport> inner_;
};

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Exactly n bytes of f at off.
base::Result<std::string> ReadChunk(base::ReaderAt& f, int64_t off, int n) {
  std::string buf(static_cast<size_t>(n), '\0');
  auto [got, err] = f.ReadAt(buf, off);
  // A full buffer is a success even when err is ErrEOF(). A short one must fail: the rest of buf
  // is still zero bytes, which would otherwise be sent as if they were data.
  if (got == buf.size()) return buf;
  if (!err || base::Is(err, base::ErrEOF())) err = base::ErrUnexpectedEOF();
  return err;
}

base::Error PostOctets(const rpc::CtxClient& conn, const base::Context& ctx, rpc::Ret ret, const std::string& url,
                       std::string body) {
  auto req = rpc::NewRequest(ctx, "POST", url, std::move(body));
  if (req.err) return req.err;
  req.value.header.Set("Content-Type", "application/octet-stream");
  return conn.callRet(ctx, ret, conn.Do(ctx, req.value));
}

}  // namespace

// Opens a block of blockSize bytes with body as its first chunk. The reply goes into ret, whose
// Host, Ctx and Offset then direct the next bput.
base::Error Uploader::mkblk(const base::Context& ctx, const std::vector<std::string>& hosts, BlkputRet& ret,
                            int blockSize, std::string body) const {
  return PostOctets(Conn, ctx, &ret, hosts.front() + "/mkblk/" + std::to_string(blockSize), std::move(body));
}

// Goes to the host kept in ret, not to the list of upload hosts. The URL is built from ret before
// the reply is decoded into it.
base::Error Uploader::bput(const base::Context& ctx, BlkputRet& ret, std::string body) const {
  return PostOctets(Conn, ctx, &ret, ret.Host + "/bput/" + ret.Ctx + "/" + std::to_string(ret.Offset),
                    std::move(body));
}

// Uploads one block from where ret says it stands: an empty Ctx starts it with mkblk, otherwise
// the chunks go on from ret.Offset. With a blkSize of 1000 and a ChunkSize of 300, mkblk sends 300
// bytes and bput then 300, 300 and 100. After an error rput may call this again with the same ret,
// so chunks already accepted are not sent twice unless the Ctx is refused.
base::Error Uploader::ResumableBput(const base::Context& ctx, const std::vector<std::string>& hosts, BlkputRet& ret,
                                    base::ReaderAt& f, int blkIdx, int blkSize, const RputExtra& extra) const {
  const xlog7::Logger xl = xlog7::NewWith(ctx);
  const int64_t offbase = int64_t(blkIdx) << blockBits;
  if (ret.Ctx.empty()) {
    const int n = std::min(extra.ChunkSize, blkSize);
    auto chunk = ReadChunk(f, offbase, n);
    if (chunk.err) return chunk.err;
    const uint32_t crc = Crc(chunk.value);
    const BlkputRet saved = ret;
    if (base::Error err = mkblk(ctx, hosts, ret, blkSize, std::move(chunk.value))) return err;
    // The reply must confirm both the checksum and the full length of the first chunk.
    if (ret.Crc32 != crc || ret.Offset != static_cast<uint32_t>(n)) {
      ret = saved;  // the refused reply must not become the block's state
      return ErrUnmatchedChecksum();
    }
    if (extra.Notify) extra.Notify(blkIdx, blkSize, ret);
  }
  while (static_cast<int64_t>(ret.Offset) < blkSize) {
    const int n = std::min<int64_t>(extra.ChunkSize, blkSize - int64_t(ret.Offset));
    for (int attempt = 0;; attempt++) {
      // Read anew for each attempt, because the previous attempt moved the bytes into its request.
      auto chunk = ReadChunk(f, offbase + ret.Offset, n);
      if (chunk.err) return chunk.err;
      const uint32_t crc = Crc(chunk.value);
      const BlkputRet saved = ret;
      base::Error err = bput(ctx, ret, std::move(chunk.value));
      if (!err) {
        if (ret.Crc32 == crc) {
          if (extra.Notify) extra.Notify(blkIdx, blkSize, ret);
          break;
        }
        xl.Warn("ResumableBlockput: invalid checksum, retry");
        ret = saved;  // the refused reply must not become the block's state
        err = ErrUnmatchedChecksum();
      } else if (auto* ei = base::As<rpc::ErrorInfo>(err); ei && ei->Code == InvalidCtx) {
        // Without a Ctx the next call starts the block again with mkblk. Retrying here would only
        // repeat the refused Ctx, so the error goes straight back to rput.
        ret.Ctx.clear();
        xl.Warn("ResumableBlockput: invalid ctx, please retry");
        return err;
      } else {
        ret = saved;
        xl.Warn("ResumableBlockput: bput failed -", base::ErrText(err));
      }
      // With a TryTimes of 3 a chunk is sent at most three times in this loop. rput makes up to
      // three calls as well, so a chunk that keeps failing can be sent nine times.
      if (attempt + 1 >= extra.TryTimes) return err;
      xl.Info("ResumableBlockput retrying ...");
    }
  }
  return nullptr;
}

// Asks the first host to join the blocks. The body is the Ctx of each block separated by commas,
// such as "c0,c1,c2", so Progresses must be in block order. Unlike in the form upload, Params are
// sent whatever their names.
base::Error Uploader::Mkfile(const base::Context& ctx, const std::vector<std::string>& hosts, rpc::Ret ret,
                             std::string_view key, bool hasKey, int64_t fsize, const RputExtra& extra) const {
  std::string url = hosts.front() + "/mkfile/" + std::to_string(fsize);
  if (!extra.MimeType.empty()) url += "/mimeType/" + base::UrlsafeBase64(extra.MimeType);
  if (hasKey) url += "/key/" + base::UrlsafeBase64(key);
  for (const auto& [name, value] : extra.Params) url += "/" + name + "/" + base::UrlsafeBase64(value);
  std::string body;
  if (extra.Progresses) {
    for (size_t i = 0; i < extra.Progresses->size(); i++) {
      if (i) body += ",";
      body += (*extra.Progresses)[i].Ctx;
    }
  }
  return PostOctets(Conn, ctx, ret, url, std::move(body));
}

// Splits the data into blocks, uploads them in parallel on the pool and joins them with Mkfile
// once all have succeeded. The state of each block is kept in extra->Progresses, so passing the
// same extra again after a failure resumes the upload. A size of 0 or below makes no blocks and
// goes straight to Mkfile.
base::Error Uploader::rput(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                           bool hasKey, std::shared_ptr<base::ReaderAt> f, int64_t size, RputExtra* extra) const {
  Tasks();
  const xlog7::Logger xl = xlog7::NewWith(ctx);
  RputExtra none;
  if (!extra) extra = &none;
  // Rounds up to whole blocks. Were blockBits 2 and blockMask 3, a size of 9 would give (9 + 3) >>
  // 2 = 3 blocks, of 4, 4 and 1 bytes.
  const int64_t blockCnt = size <= 0 ? 0 : (size + blockMask) >> blockBits;
  if (!extra->Progresses) {
    extra->Progresses.emplace(static_cast<size_t>(blockCnt));
  } else if (static_cast<int64_t>(extra->Progresses->size()) != blockCnt) {
    // Entries belong to blocks by index, so a list of another length cannot describe this upload.
    return ErrInvalidPutProgress();
  }
  // The defaults are written into the caller's extra and stay there after the call.
  if (extra->ChunkSize <= 0) extra->ChunkSize = settings.ChunkSize;
  if (extra->TryTimes <= 0) extra->TryTimes = settings.TryTimes;

  auto hosts = GetUpHostFromToken(token);
  if (hosts.err) return hosts.err;
  if (hosts.value.empty()) return base::NewError("no upload host");

  // The token goes into a copy with an HTTP client of its own, so that the client held by this
  // object, which others may share, does not start sending it.
  Uploader up = *this;
  auto client = std::make_shared<base::http::Client>();
  std::shared_ptr<base::http::Transport> inner = Conn.httpClient ? Conn.httpClient->transport : nullptr;
  if (Conn.httpClient) *client = *Conn.httpClient;
  client->transport = std::make_shared<UptokenTransport>(std::string(token), inner ? inner : base::http::DefaultTransport());
  up.Conn.httpClient = client;

  std::atomic<int> nfails = 0;
  std::latch done(blockCnt);
  for (int64_t i = 0; i < blockCnt; i++) {
    const int blkIdx = static_cast<int>(i);
    const int blkSize = static_cast<int>(i == blockCnt - 1 ? size - (i << blockBits) : (int64_t(1) << blockBits));
    // All but the index and size is captured by reference to this frame, so the function must not
    // return before done.wait(). Those two are copied because they end with the loop pass. Each
    // task writes only its own Progresses entry, which therefore needs no lock; Notify and
    // NotifyErr can be called from several workers at once.
    Tasks().Push([&, blkIdx, blkSize] {
      BlkputRet& state = (*extra->Progresses)[blkIdx];
      for (int attempt = 0;; attempt++) {
        base::Error err = up.ResumableBput(ctx, hosts.value, state, *f, blkIdx, blkSize, *extra);
        if (!err) break;
        if (attempt + 1 < extra->TryTimes) {
          xl.Info("resumable.Put retrying ...", blkIdx, "reason:", base::ErrText(err));
          continue;
        }
        xl.Warn("resumable.Put", blkIdx, "failed:", base::ErrText(err));
        if (extra->NotifyErr) extra->NotifyErr(blkIdx, blkSize, err);
        nfails.fetch_add(1);
        break;
      }
      // Reached after success and failure alike, or the wait below would not end. It must stay the
      // task's last use of the captured frame.
      done.count_down();
    });
  }
  done.wait();
  // One failed block does not stop the others: they have run to their end by now, and their state
  // is kept for a later call. The single causes went to the log and NotifyErr.
  if (nfails.load() != 0) return ErrPutFailed();
  return up.Mkfile(ctx, hosts.value, ret, key, hasKey, size, *extra);
}

base::Error Uploader::rputFile(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                               bool hasKey, const std::string& localFile, RputExtra* extra) const {
  auto f = LocalFile::Open(localFile);
  if (f.err) return f.err;
  base::Error err = rput(ctx, ret, token, key, hasKey, f.value, f.value->size(), extra);
  // rput has waited for all tasks it queued, so none still reads the file.
  f.value->Close();
  return err;
}

}  // namespace vamu::vamucli
