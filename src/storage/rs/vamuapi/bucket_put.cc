// The bucket's upload operations over the older upload client.
#include "storage/rs/vamuapi/client.h"

namespace vamu::vamuapi {

// Builds a new uploader for each upload. Its HTTP client takes the plain Transport from the
// settings, not Conn's own signing client, which would add the account signature to uploads that a
// token already authorises.
vamucli::Uploader Bucket::uploader() const {
  vamucli::Uploader up;
  auto client = std::make_shared<base::http::Client>();
  client->transport = Conn->Transport;  // null: the engine's default transport
  up.Conn = rpc::NewCtxClient(std::move(client));
  up.UpHosts = Conn->UpHosts;
  return up;
}

// Expires is a lifetime here; MakeUptoken turns it into a deadline. Each upload makes its own
// token, so the 3600 s count from the start of that call.
std::string Bucket::uptoken(std::string_view scope) const {
  PutPolicy policy;
  policy.Scope = std::string(scope);
  policy.Expires = 3600;
  return Conn->MakeUptoken(policy);
}

// The key goes in twice, inside the token's scope and as the upload's key, and the two must agree.
// Bucket "photos" and key "a.jpg" give the scope "photos:a.jpg".
base::Error Bucket::Put(const base::Context& ctx, rpc::Ret ret, std::string_view key,
                        std::shared_ptr<base::Reader> data, int64_t size, const vamucli::PutExtra* extra) const {
  return uploader().Put(ctx, ret, uptoken(Name + ":" + std::string(key)), key, std::move(data), size, extra);
}

// The scope is the bucket alone, and the false flag goes with the missing key. A reader has no
// file name of its own, so a fixed one is passed.
base::Error Bucket::PutWithoutKey(const base::Context& ctx, rpc::Ret ret, std::shared_ptr<base::Reader> data,
                                  int64_t size, const vamucli::PutExtra* extra) const {
  return uploader().put(ctx, ret, uptoken(Name), "", false, std::move(data), size, extra, "filename");
}

// extra is not const here, unlike in Put, so the upload may change the caller's record.
base::Error Bucket::PutFile(const base::Context& ctx, rpc::Ret ret, std::string_view key,
                            const std::string& localFile, vamucli::PutExtra* extra) const {
  return uploader().putFile(ctx, ret, uptoken(Name + ":" + std::string(key)), key, true, localFile, extra);
}

base::Error Bucket::PutFileWithoutKey(const base::Context& ctx, rpc::Ret ret, const std::string& localFile,
                                      vamucli::PutExtra* extra) const {
  return uploader().putFile(ctx, ret, uptoken(Name), "", false, localFile, extra);
}

// Takes a ReaderAt where Put takes a Reader, so data can be read by offset.
base::Error Bucket::Rput(const base::Context& ctx, rpc::Ret ret, std::string_view key,
                         std::shared_ptr<base::ReaderAt> data, int64_t size, vamucli::RputExtra* extra) const {
  return uploader().rput(ctx, ret, uptoken(Name + ":" + std::string(key)), key, true, std::move(data), size, extra);
}

base::Error Bucket::RputWithoutKey(const base::Context& ctx, rpc::Ret ret, std::shared_ptr<base::ReaderAt> data,
                                   int64_t size, vamucli::RputExtra* extra) const {
  return uploader().rput(ctx, ret, uptoken(Name), "", false, std::move(data), size, extra);
}

base::Error Bucket::RputFile(const base::Context& ctx, rpc::Ret ret, std::string_view key,
                             const std::string& localFile, vamucli::RputExtra* extra) const {
  return uploader().rputFile(ctx, ret, uptoken(Name + ":" + std::string(key)), key, true, localFile, extra);
}

// A bucket-only scope and the false flag belong together; change both or neither.
base::Error Bucket::RputFileWithoutKey(const base::Context& ctx, rpc::Ret ret, const std::string& localFile,
                                       vamucli::RputExtra* extra) const {
  return uploader().rputFile(ctx, ret, uptoken(Name), "", false, localFile, extra);
}

}  // namespace vamu::vamuapi
