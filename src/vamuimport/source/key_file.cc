#include "vamuimport/source/key_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/durable_file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url/url.h"
#include "foundation/errors/errors.h"
#include "foundation/log/log.h"
#include "storage/crypto/md5.h"
#include "vamuimport/source/file_util.h"
#include "vamuimport/source/listing.h"

namespace vamu::source {

namespace {

// Lines of a file read through a 4096-byte buffer; a line may be longer than the buffer, but
// not longer than MaxKeyFileLineBytes.
class LineReader {
 public:
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // The next line with its line feed. At the end of the file: the last bytes (maybe none) and
  // ErrEOF. A read error comes with the bytes read before it. A line longer than
  // MaxKeyFileLineBytes comes as its first MaxKeyFileLineBytes + 1 bytes (which parseOneLine
  // refuses) with an error, and the reader is not to be used again.
  base::Error Next(std::string* line) {
    line->clear();
    for (;;) {
      if (pos_ < len_) {
        const char* begin = buf_.data() + pos_;
        size_t avail = len_ - pos_;
        const void* lf = std::memchr(begin, '\n', avail);
        size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
        const size_t text = line->size() + take - (lf ? 1 : 0);
        if (text > MaxKeyFileLineBytes) {
          line->append(begin, MaxKeyFileLineBytes + 1 - line->size());
          return base::NewError(fmt::format("{}: a line longer than {} bytes", path_, MaxKeyFileLineBytes));
        }
        line->append(begin, take);
        pos_ += take;
        if (lf) return nullptr;
      }
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathErr("read", path_, errno);
      if (n == 0) return base::ErrEOF();
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string path_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0, len_ = 0;
};

// Writes to w until more than limit bytes (no limit when 0) would have been written; the write
// that would pass the limit writes nothing and fails.
class CappedWriter : public base::Writer {
 public:
  CappedWriter(base::Writer& w, int64_t limit) : w_(w), limit_(limit) {}
  base::IoResult Write(std::span<const char> data) override {
    if (limit_ > 0 && static_cast<int64_t>(data.size()) > limit_ - written_) {
      return {0, base::NewError(fmt::format("the key file download is longer than key_file_size ({} bytes)", limit_))};
    }
    base::IoResult r = w_.Write(data);
    written_ += static_cast<int64_t>(r.n);
    return r;
  }
  int64_t written() const { return written_; }

 private:
  base::Writer& w_;
  int64_t limit_;
  int64_t written_ = 0;
};

// Removes what an earlier download left at tmp (a file, or anything put in its place).
void removeStaleTemporary(const std::string& tmp) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) log::Fatal(base::PathErr("remove", tmp, errno));
}

// Downloads the key file to key_file + ".tmp" and renames it into place. Returns the opened key
// file, or the download's error. The temporary file is made afresh (a stale one, whatever it
// is, removed first) and is removed again on every failure, fatal ones included; a download
// longer than a configured key_file_size is stopped as soon as it passes that size.
base::Result<File> fetchKeyFile(const model::Src& src, const KeyFileDownloader& download) {
  const std::string& path = src.key_file;
  const std::string tmp = path + ".tmp";
  removeStaleTemporary(tmp);
  auto opened = File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (opened.err) log::Fatal{opened.err};
  File out = std::move(opened.value);
  auto fail = [&](const auto& what) {
    out.Close();
    ::unlink(tmp.c_str());
    log::Fatal{what};
  };
  log::Info("Scheduler : download keyList file from ", base::url::LoggableUrl(src.key_file_download_url));
  FileWriter fw(out.fd(), tmp);
  CappedWriter w(fw, src.key_file_size);
  if (base::Error err = download(src.key_file_download_url, w)) {
    out.Close();
    ::unlink(tmp.c_str());
    return err;
  }
  if (src.key_file_size != 0 && w.written() != src.key_file_size) {
    fail(fmt::format("check file size failed, expect :{}, actual :{}", src.key_file_size, w.written()));
  }
  // The file is flushed before the rename, so a crash never leaves a torn key file in place.
  if (base::Error err = out.SyncAndClose()) fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail(base::PathErr("rename", tmp, errno));
  if (base::Error err = base::SyncDir(base::DirOf(path))) log::Warn("key file directory not flushed:", err);
  auto [in, err] = File::Open(path, O_RDONLY);
  if (err) log::Fatal(err, " ", path);
  return std::move(in);
}

}  // namespace

base::Result<model::TaskInfo> parseOneLine(std::string_view line) {
  model::TaskInfo task;
  task.result.size = -1;
  std::string_view text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
  if (text.size() > MaxKeyFileLineBytes) {
    return base::NewError(fmt::format("the line is longer than {} bytes", MaxKeyFileLineBytes));
  }
  auto [value, err] = base::json::Parse(line, {.strictUnicode = true});
  if (err) return err;
  if (base::Error derr = base::json::DecodeValue(value, task, false)) return derr;
  if (base::Error rerr = model::CheckReportable(task)) return rerr;
  return task;
}

std::string RedactKeyFileLine(std::string_view line) {
  auto [v, err] = base::json::Parse(line);
  if (err) return fmt::format("<a line of {} bytes that does not parse>", line.size());
  if (v.kind == base::json::Value::Kind::kObject) {
    static constexpr std::string_view kSecret[] = {"dst_access_key", "dst_secret_key", "src_access_key",
                                                   "src_secret_key"};
    std::erase_if(v.members, [](const auto& m) {
      for (std::string_view k : kSecret) {
        if (base::json::detail::KeyEqualFold(k, m.first)) return true;
      }
      return false;
    });
    for (auto& m : v.members) {
      if (base::json::detail::KeyEqualFold("download_url", m.first) && m.second.kind == base::json::Value::Kind::kString)
        m.second.s = base::url::LoggableUrl(m.second.s);
    }
  }
  base::json::Writer w;
  w.WriteValue(v);
  return base::LogCut(w.str());
}

base::Result<int64_t> PrepareKeyFile(model::Src& src, const KeyFileDownloader& download, const HandOutForm& handOut) {
  const std::string& path = src.key_file;
  // A download that an earlier run did not finish leaves nothing behind.
  if (src.src_type == "http" && !src.key_file_download_url.empty()) removeStaleTemporary(path + ".tmp");
  auto [file, openErr] = File::Open(path, O_RDONLY);
  if (openErr && base::As<base::SysError>(openErr)->errnum() == ENOENT) {
    log::Info("no local file", path);
    if (src.src_type != "http") log::Fatal{openErr};
    if (src.key_file_download_url.empty()) {
      log::Fatal("src_type is http,no local key file and key_file_download_url in conf file is empty");
    }
    auto [fetched, err] = fetchKeyFile(src, download);
    if (err) return err;
    file = std::move(fetched);
  } else if (openErr) {
    log::Fatal(openErr, " ", path);
  }

  log::Info("Scheduler : open key file", path);
  auto [size, statErr] = file.Size();
  if (statErr) log::Fatal{statErr};
  if (src.key_file_size != 0) {
    log::Info("Scheduler : wait check file size ...");
    if (src.key_file_size != size) {
      log::Fatalf("check file size failed, expect :{}, actual :{}", src.key_file_size, size);
    }
    log::Info("key file size check success :", size);
  }
  src.key_file_size = size;

  if (::lseek(file.fd(), 0, SEEK_SET) < 0) log::Fatal(base::PathErr("seek", path, errno));
  LineReader reader(file.fd(), path);
  crypto::Md5 md5;
  int64_t count = 0;
  std::string line;
  for (;;) {
    base::Error err = reader.Next(&line);
    md5.Write(line);
    if (!line.empty()) {
      ++count;
      auto parsed = parseOneLine(line);
      if (!parsed.err && handOut) parsed.err = model::CheckHandOutSize(handOut(std::move(parsed.value)));
      if (parsed.err) log::Fatal("importKeyFile parseOneLine err ", parsed.err, count);
    }
    if (err == base::ErrEOF()) break;
    if (err) log::Fatal("importKeyFile read err ", err);
  }
  if (base::Error err = file.Close()) log::Fatal{err};

  std::string sum = base::Hex(md5.Sum());
  if (!src.key_file_md5.empty()) {
    log::Info("Scheduler : wait check file md5 ...");
    if (src.key_file_md5 != sum) log::Fatalf("check file md5 failed, expect :{}, actual :{}", src.key_file_md5, sum);
    log::Info("key file md5 check success :", sum);
  }
  src.key_file_md5 = sum;
  return count;
}

void ListKeyFile(const base::Context& ctx, const std::string& path, int64_t latestOffset,
                 int64_t latestIndex, bool keepLocalPath, const ListingHooks& hooks, TaskQueue& queue) {
  auto [file, openErr] = File::Open(path, O_RDONLY);
  if (openErr) log::Fatalf("getKeyFromKeyList open keyList file: {} , err: {}\n", path, openErr);
  int64_t offset = 0;
  if (latestOffset != 0) {
    off_t pos = ::lseek(file.fd(), latestOffset, SEEK_SET);
    if (pos < 0) log::Fatal("getKeyFromKeyList seek err: ", base::PathErr("seek", path, errno));
    if (pos != latestOffset) {
      log::Fatal("getKeyFromKeyList seek err: ", fmt::format("position {}, want {}", pos, latestOffset));
    }
    log::Info("getKeyFromKeyList seek ", pos);
    offset = pos;
  }
  int64_t index = latestIndex;
  log::Infof("Scheduler ListSource from file :{} start index : {}, offset: {}", path, index, offset);

  LineReader reader(file.fd(), path);
  std::string line;
  bool droppedLocalPath = false;
  for (;;) {
    if (ctx.Done()) return;
    base::Error err = reader.Next(&line);
    if (!line.empty()) {
      ++index;
      offset += static_cast<int64_t>(line.size());
      auto [task, parseErr] = parseOneLine(line);
      if (parseErr) log::Fatal("ListSource parseOneLine err ", parseErr, index, offset);
      task.result.index = index;
      task.result.offset = offset;
      if (!keepLocalPath && !task.result.local_path.empty()) {
        if (!droppedLocalPath) {
          log::Warn("key file line", index, "has local_path, which only a local source reads: dropped here and in "
                    "every later line");
          droppedLocalPath = true;
        }
        task.result.local_path.clear();
      }
      log::Info("read from key_file", index, offset, RedactKeyFileLine(line));
      if (OfferListed(hooks, queue, ctx, std::move(task)) == Offered::kStopped) return;
    }
    if (err == base::ErrEOF()) break;
    if (err) log::Fatal("ListSource read err ", err);
  }
  LogListingEnded(index);
  queue.Close();
  if (base::Error err = file.Close()) log::Fatal{err};
}

}  // namespace vamu::source
