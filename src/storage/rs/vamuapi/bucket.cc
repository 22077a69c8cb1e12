/*
 * Turns bucket operations into request paths and sends them through the client that the handle
 * points to. A single operation builds its path from the handle's Name, puts a host in front and
 * makes one call; a batch collects the same path strings, without a host, and posts them together.
 * Listing goes to a host of its own, with its arguments in a query string. Failures come back as
 * error values.
 */
#include "base/base64.h"
#include "storage/rs/vamuapi/client.h"

namespace vamu::vamuapi {

namespace {

// b64(bucket:key)
std::string EncodedEntry(std::string_view bucket, std::string_view key) {
  // The ":" is joined in before encoding, so bucket "b" and key "k" give "b:k" and then the single
  // segment "Yjpr".
  std::string entry(bucket);
  entry.append(":").append(key);
  return base::UrlsafeBase64(entry);
}

std::string URIStat(std::string_view bucket, std::string_view key) { return "/stat/" + EncodedEntry(bucket, key); }
std::string URIDelete(std::string_view bucket, std::string_view key) {
  return "/delete/" + EncodedEntry(bucket, key);
}

}  // namespace

std::string URIMove(std::string_view bucketSrc, std::string_view keySrc, std::string_view bucketDest,
                    std::string_view keyDest) {
  return "/move/" + EncodedEntry(bucketSrc, keySrc) + "/" + EncodedEntry(bucketDest, keyDest);
}

std::string URICopy(std::string_view bucketSrc, std::string_view keySrc, std::string_view bucketDest,
                    std::string_view keyDest) {
  return "/copy/" + EncodedEntry(bucketSrc, keySrc) + "/" + EncodedEntry(bucketDest, keyDest);
}

std::string URIChangeMime(std::string_view bucket, std::string_view key, std::string_view mime) {
  return "/chgm/" + EncodedEntry(bucket, key) + "/mime/" + base::UrlsafeBase64(mime);
}

// The source URL comes before the destination entry in the path, the reverse of the argument
// order. It is encoded as well, since its own slashes would otherwise split the path.
std::string URIFetch(std::string_view bucket, std::string_view key, std::string_view url) {
  return "/fetch/" + base::UrlsafeBase64(url) + "/to/" + EncodedEntry(bucket, key);
}

// Passes nullptr as the reply target, so it suits operations whose outcome is just success or an
// error. Stat needs the decoded reply and therefore calls Conn itself.
base::Error Bucket::call(const base::Context& ctx, std::string_view host, std::string_view path) const {
  return Conn->Call(ctx, nullptr, std::string(host) + std::string(path));
}

// The entry is returned along with the error and may then hold only default values, so check the
// error before using it.
base::Result<Entry> Bucket::Stat(const base::Context& ctx, std::string_view key) const {
  Entry e;
  base::Error err = Conn->Call(ctx, &e, Conn->RSHost + URIStat(Name, key));
  return {std::move(e), std::move(err)};
}

base::Error Bucket::Delete(const base::Context& ctx, std::string_view key) const {
  return call(ctx, Conn->RSHost, URIDelete(Name, key));
}

// Name serves as both source and destination bucket; MoveEx takes another destination.
base::Error Bucket::Move(const base::Context& ctx, std::string_view keySrc, std::string_view keyDest) const {
  return call(ctx, Conn->RSHost, URIMove(Name, keySrc, Name, keyDest));
}

base::Error Bucket::MoveEx(const base::Context& ctx, std::string_view keySrc, std::string_view bucketDest,
                           std::string_view keyDest) const {
  return call(ctx, Conn->RSHost, URIMove(Name, keySrc, bucketDest, keyDest));
}

base::Error Bucket::Copy(const base::Context& ctx, std::string_view keySrc, std::string_view keyDest) const {
  return call(ctx, Conn->RSHost, URICopy(Name, keySrc, Name, keyDest));
}

base::Error Bucket::ChangeMime(const base::Context& ctx, std::string_view key, std::string_view mime) const {
  return call(ctx, Conn->RSHost, URIChangeMime(Name, key, mime));
}

// Goes to IoHost, while the other single-object operations here use RSHost.
base::Error Bucket::Fetch(const base::Context& ctx, std::string_view key, std::string_view url) const {
  return call(ctx, Conn->IoHost, URIFetch(Name, key, url));
}

// An empty prefix or marker and a limit of zero or less are left out of the query instead of being
// sent as empty values. To walk a bucket, pass each page's marker to the next call, with the same
// prefix.
base::Result<ListPage> Bucket::list(const base::Context& ctx, std::string_view prefix, std::string_view marker,
                                    int limit, bool needParts) const {
  base::url::Values q;
  q.Set("bucket", Name);
  if (!prefix.empty()) q.Set("prefix", std::string(prefix));
  if (!marker.empty()) q.Set("marker", std::string(marker));
  if (limit > 0) q.Set("limit", std::to_string(limit));
  if (needParts) q.Set("needparts", "true");
  ListReply reply;
  // A failed call returns the error alone, so no partly decoded page reaches the caller.
  if (base::Error err = Conn->Call(ctx, &reply, Conn->RSFHost + "/list?" + q.Encode())) return err;
  ListPage page{std::move(reply.Items), std::move(reply.Marker)};
  // The last page carries its items together with ErrEOF: a reply with 5 items and an empty marker
  // gives those 5 items and the error. Callers must take the items before they treat the error as
  // the end, or they lose them.
  if (page.marker.empty()) return {std::move(page), base::ErrEOF()};
  return page;
}

base::Result<ListPage> Bucket::List(const base::Context& ctx, std::string_view prefix, std::string_view marker,
                                    int limit) const {
  return list(ctx, prefix, marker, limit, false);
}

base::Result<ListPage> Bucket::ListWithParts(const base::Context& ctx, std::string_view prefix,
                                             std::string_view marker, int limit) const {
  return list(ctx, prefix, marker, limit, true);
}

namespace {

// Ret is the record type each element of the reply is decoded into, so it has to match the kind of
// operation in ops. The vector is returned even when the call fails.
template <class Ret>
base::Result<std::vector<Ret>> BatchOps(const Client& c, const base::Context& ctx,
                                        const std::vector<std::string>& ops) {
  std::vector<Ret> ret;
  base::Error err = c.Batch(ctx, &ret, ops);
  return {std::move(ret), std::move(err)};
}

}  // namespace

// The ops follow the order of keys, and a duplicate key gives a second op. An empty list still
// sends a request, with no op in its form.
base::Result<std::vector<BatchStatItemRet>> Bucket::BatchStat(const base::Context& ctx,
                                                               const std::vector<std::string>& keys) const {
  std::vector<std::string> ops;
  for (const auto& k : keys) ops.push_back(URIStat(Name, k));
  return BatchOps<BatchStatItemRet>(*Conn, ctx, ops);
}

// The returned error speaks for the batch call as a whole; each element has its own Code and Error
// to check.
base::Result<std::vector<BatchItemRet>> Bucket::BatchDelete(const base::Context& ctx,
                                                            const std::vector<std::string>& keys) const {
  std::vector<std::string> ops;
  for (const auto& k : keys) ops.push_back(URIDelete(Name, k));
  return BatchOps<BatchItemRet>(*Conn, ctx, ops);
}

// Both sides of a pair use Name, so a batch cannot move objects into another bucket as MoveEx can.
base::Result<std::vector<BatchItemRet>> Bucket::BatchMove(const base::Context& ctx,
                                                          const std::vector<KeyPair>& pairs) const {
  std::vector<std::string> ops;
  for (const auto& p : pairs) ops.push_back(URIMove(Name, p.Src, Name, p.Dest));
  return BatchOps<BatchItemRet>(*Conn, ctx, ops);
}

base::Result<std::vector<BatchItemRet>> Bucket::BatchCopy(const base::Context& ctx,
                                                          const std::vector<KeyPair>& pairs) const {
  std::vector<std::string> ops;
  for (const auto& p : pairs) ops.push_back(URICopy(Name, p.Src, Name, p.Dest));
  return BatchOps<BatchItemRet>(*Conn, ctx, ops);
}

}  // namespace vamu::vamuapi
