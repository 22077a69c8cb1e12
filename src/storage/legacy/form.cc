// The form upload and the upload hosts.
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

#include "base/base64.h"
#include "storage/legacy/local_file.h"
#include "storage/legacy/uploader.h"

namespace vamu::vamucli {

const base::Error& ErrInvalidPutProgress() {
  static const base::Error e = base::NewError("invalid put progress");
  return e;
}
const base::Error& ErrPutFailed() {
  static const base::Error e = base::NewError("resumable put failed");
  return e;
}
const base::Error& ErrUnmatchedChecksum() {
  static const base::Error e = base::NewError("unmatched checksum");
  return e;
}
const base::Error& ErrBadToken() {
  static const base::Error e = base::NewError("invalid token");
  return e;
}

namespace {

// Reads of no bytes and no error in a row after which the data counts as stuck.
constexpr int kMaxEmptyReads = 100;

// The form body: head, the data (through the progress function), tail.
class FormBody : public base::ReadCloser {
 public:
  // fsize is only passed on to onProgress; the end of the data is decided by its ErrEOF(), not by
  // a count.
  FormBody(std::string head, std::shared_ptr<base::Reader> data, std::string tail, int64_t fsize,
           std::function<void(int64_t, int64_t)> onProgress)
      : head_(std::move(head)), data_(std::move(data)), tail_(std::move(tail)), fsize_(fsize),
        onProgress_(std::move(onProgress)) {}

  // Moves through stage_ 0 (head), 1 (data) and 2 (tail). Each call returns bytes from one of them
  // only, so short reads are normal, and ErrEOF() comes alone once the tail has been handed out.
  base::IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, nullptr};
    if (stage_ == 0) {
      // buf is not empty here, so a count of 0 means that the head is used up.
      if (const size_t n = Copy(head_, headPos_, buf)) return {n, nullptr};
      stage_ = 1;
    }
    // A read of no bytes and no error is no end: the closing delimiter goes only after the end
    // of the data.
    for (int empty = 0; stage_ == 1;) {
      // Reports what earlier reads returned, before more is fetched. A last piece that arrives
      // together with ErrEOF() is therefore not reported here; put makes the closing call.
      if (onProgress_ && uploaded_ > 0) onProgress_(fsize_, uploaded_);
      auto [n, err] = data_->Read(buf);
      uploaded_ += static_cast<int64_t>(n);
      if (err && !base::Is(err, base::ErrEOF())) return {n, err};
      // The end may come together with bytes: these go out now, and the next call begins with the
      // tail.
      if (err) stage_ = 2;
      if (n > 0) return {n, nullptr};
      if (!err && ++empty >= kMaxEmptyReads) return {0, base::ErrNoProgress()};
    }
    if (const size_t n = Copy(tail_, tailPos_, buf)) return {n, nullptr};
    return {0, base::ErrEOF()};
  }
  base::Error Close() override {
    // The data need not be closable; a reader that is no Closer is left as it is.
    if (auto c = std::dynamic_pointer_cast<base::Closer>(data_)) return c->Close();
    return nullptr;
  }

 private:
  static size_t Copy(const std::string& s, size_t& pos, std::span<char> buf) {
    const size_t n = std::min(buf.size(), s.size() - pos);
    std::memcpy(buf.data(), s.data() + pos, n);
    pos += n;
    return n;
  }

  std::string head_;
  std::shared_ptr<base::Reader> data_;
  std::string tail_;
  int64_t fsize_;
  std::function<void(int64_t, int64_t)> onProgress_;
  int stage_ = 0;
  size_t headPos_ = 0, tailPos_ = 0;
  int64_t uploaded_ = 0;
};

// Keeps a name inside its quoted header parameter, which a bare quote would end and a bare line
// break would split. A quote gets a backslash before it, and a line feed becomes %0A.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Thirty random bytes as 60 hexadecimal digits, so that the delimiter is practically certain not
// to occur in the data, which is not searched for it. A failure of the random source throws
// instead of returning an error.
std::string RandomBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  return base::Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Only the name is escaped; the value goes in byte for byte, as it is ended by the next boundary
// and not by a quote.
void Field(std::string& out, const std::string& boundary, std::string_view name, std::string_view value) {
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n\r\n";
  out.append(value);
  out += "\r\n";
}

}  // namespace

// Trailing slashes are dropped before the last part is taken: "a/b/" gives "b", "///" gives "/"
// and an empty path gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FileDisposition(std::string_view fileName) {
  return "form-data; name=\"file\"; filename=\"" + EscapeQuotes(fileName) + "\"";
}

// Takes the first source that has hosts: the configured UpHosts, for which the token is not even
// parsed, then the token's policy, then the bucket-hosts client. The client's list may be empty
// without an error, so callers must check for that.
base::Result<std::vector<std::string>> Uploader::GetUpHostFromToken(std::string_view token) const {
  if (!UpHosts.empty()) return UpHosts;
  const std::string_view ak = token.substr(0, token.find(':'));
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t colon = token.find(':', start);
    // Empty pieces count too: "a::b" has three and passes the count below, while "a:b" has two and
    // is refused.
    pieces.push_back(token.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 3) return ErrBadToken();
  auto raw = base::Base64Decode(pieces[2], base::B64::kUrl);
  if (!raw) return base::NewError("illegal base64 data in upload token policy");
  Policy policy;
  auto parsed = base::json::Parse(*raw);
  if (parsed.err) return parsed.err;
  if (base::Error err = base::json::DecodeValue(parsed.value, policy, false)) return err;
  if (!policy.UpHosts.empty()) return policy.UpHosts;
  if (!ApiCli) return base::NewError("no upload host: the token names none and no bucket-hosts client is given");
  // A scope of "photos:cat.jpg" gives the bucket "photos"; without a colon, find returns npos and
  // the whole scope is taken.
  const std::string_view bucket = std::string_view(policy.Scope).substr(0, policy.Scope.find(':'));
  auto info = ApiCli->GetBucketInfo(ak, bucket);
  if (info.err) return info.err;
  return info.value.UpHosts;
}

base::Error Uploader::Put(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                          std::shared_ptr<base::Reader> data, int64_t size, const PutExtra* extra) const {
  return put(ctx, ret, token, key, true, std::move(data), size, extra, BaseName(key));
}

base::Error Uploader::putFile(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                              bool hasKey, const std::string& localFile, PutExtra* extra) const {
  auto f = LocalFile::Open(localFile);
  if (f.err) return f.err;
  auto file = f.value;
  // The form carries the checksum ahead of the data, so the file is read through once before the
  // upload. The result is left in the caller's extra, from which put takes it.
  if (extra && extra->CheckCrc == CalcAndCheckCrc) {
    uLong crc = crc32(0, nullptr, 0);
    std::string buf(1 << 16, '\0');
    base::Error readErr;
    for (;;) {
      auto [n, err] = file->Read(buf);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
      if (err) {
        if (!base::Is(err, base::ErrEOF())) readErr = err;
        break;
      }
    }
    extra->Crc32 = static_cast<uint32_t>(crc);
    // put reads on from the current position, which is now the end of the file; without this the
    // body would hold no data.
    if (!readErr) readErr = file->Rewind();
    if (readErr) return readErr;
  }
  base::Error err = put(ctx, ret, token, key, hasKey, file, file->size(), extra, BaseName(localFile));
  file->Close();
  return err;
}

// Builds the form's text around the data and sends it all in one request to the first upload host.
// The data is streamed by FormBody and not gathered in memory; a null extra stands for the default
// options.
base::Error Uploader::put(const base::Context& ctx, rpc::Ret ret, std::string_view token, std::string_view key,
                          bool hasKey, std::shared_ptr<base::Reader> data, int64_t size, const PutExtra* extra,
                          std::string_view fileName) const {
  static const PutExtra kNone;
  if (!extra) extra = &kNone;
  auto hosts = GetUpHostFromToken(token);
  if (hosts.err) return hosts.err;
  if (hosts.value.empty()) return base::NewError("no upload host");

  const std::string boundary = RandomBoundary();
  std::string head;
  Field(head, boundary, "token", token);
  // An empty key with hasKey set still sends the field; without hasKey the field is left out.
  if (hasKey) Field(head, boundary, "key", key);
  for (const auto& [name, value] : extra->Params) {
    // Parameters whose names do not start with "x:" are dropped without an error.
    if (name.starts_with("x:")) Field(head, boundary, name, value);
  }
  if (extra->CheckCrc != DontCheckCrc) Field(head, boundary, "crc32", std::to_string(extra->Crc32));
  head += "--" + boundary + "\r\nContent-Disposition: " + FileDisposition(fileName) + "\r\n";
  if (!extra->MimeType.empty()) head += "Content-Type: " + extra->MimeType + "\r\n";
  head += "\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  // Must be worked out before head and tail are moved into the body. A head of 400 bytes, 1000
  // bytes of data and the tail of 68 (60 digits and 8 other characters) give 1468; a negative size
  // gives -1, as the length is not known.
  const int64_t length = size < 0 ? -1 : static_cast<int64_t>(head.size()) + size + static_cast<int64_t>(tail.size());

  auto body = std::make_shared<FormBody>(std::move(head), std::move(data), std::move(tail), size, extra->OnProgress);
  base::Error err = Conn.CallWith64(ctx, ret, hosts.value.front(), "multipart/form-data; boundary=" + boundary,
                                    std::move(body), length);
  if (!err && extra->OnProgress) extra->OnProgress(size, size);
  return err;
}

}  // namespace vamu::vamucli
