/*
 * Wraps OpenSSL digests and builds the block-based content hash on them. ContentHash feeds one
 * reusable SHA-1 object, stores a digest for each full block and combines the digests when the sum
 * is asked for. OpenSSL failures surface as std::runtime_error.
 */
#include "digests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace vamu::standin {
namespace {

struct Ctx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const EVP_MD* md;
  explicit Ctx(const EVP_MD* m) : md(m) {
    if (!c || EVP_DigestInit_ex(c, md, nullptr) != 1) throw std::runtime_error("digest init failed");
  }
  ~Ctx() { EVP_MD_CTX_free(c); }
  void Update(std::string_view d) {
    if (EVP_DigestUpdate(c, d.data(), d.size()) != 1) throw std::runtime_error("digest update failed");
  }
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Starting the context again right away lets ContentHash use one Digest for block after block.
    if (EVP_DigestFinal_ex(c, out, &n) != 1 || EVP_DigestInit_ex(c, md, nullptr) != 1)
      throw std::runtime_error("digest final failed");
    return std::string(reinterpret_cast<char*>(out), n);
  }
};

std::string Sha1Of(std::string_view d) {
  Digest s(Digest::kSha1);
  s.Update(d);
  return s.Final();
}

}  // namespace

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Differing lengths return early, so only the length can show in the timing.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Digest::Impl : Ctx {
  explicit Impl(Algo a) : Ctx(a == kMd5 ? EVP_md5() : EVP_sha1()) {}
};
Digest::Digest(Algo a) : impl_(std::make_unique<Impl>(a)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Digest::~Digest() = default;
void Digest::Update(std::string_view d) { impl_->Update(d); }
std::string Digest::Final() { return impl_->Final(); }

void ContentHash::Update(std::string_view d) {
  size_ += static_cast<int64_t>(d.size());
  while (!d.empty()) {
    // Takes no more than the current block still lacks, so the result doesn't depend on how the
    // caller slices the stream.
    size_t take = static_cast<size_t>(std::min<int64_t>(kBlock - blockFill_, static_cast<int64_t>(d.size())));
    block_.Update(d.substr(0, take));
    blockFill_ += static_cast<int64_t>(take);
    d.remove_prefix(take);
    if (blockFill_ == kBlock) {
      sums_.push_back(block_.Final());
      blockFill_ = 0;
    }
  }
}

std::string ContentHash::InnerSum() {
  // The value is kept because Final resets the block digest: computing it again would lose the
  // unfinished tail.
  if (inner_) return *inner_;
  if (sums_.empty()) {
    inner_ = block_.Final();
  } else if (sums_.size() == 1 && blockFill_ == 0) {
    // A stream of exactly 4 MiB has its block digest already stored and block_ is empty again, so
    // that digest is the answer.
    inner_ = sums_[0];
  } else {
    // For 5 MiB this hashes 40 bytes: the digest of the full block, then that of the 1 MiB tail.
    Digest all(Digest::kSha1);
    for (const auto& s : sums_) all.Update(s);
    if (blockFill_ > 0) all.Update(block_.Final());
    inner_ = all.Final();
  }
  return *inner_;
}

std::string ContentHash::Sum() {
  // Exactly 4 MiB still gets 0x16; one byte more gives 0x96, matching the branches of InnerSum.
  char kind = static_cast<char>(size_ <= kBlock ? 0x16 : 0x96);
  return std::string(1, kind) + InnerSum();
}

std::string PartFormHash(const std::vector<std::string>& innerSums) {
  std::string all;
  for (const auto& s : innerSums) all += s;
  return std::string(1, static_cast<char>(0x9E)) + Sha1Of(all);
}

}  // namespace vamu::standin
