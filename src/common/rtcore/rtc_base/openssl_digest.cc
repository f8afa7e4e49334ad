/*
 * Computes message digests by algorithm name through OpenSSL's EVP interface. The constructor
 * resolves the name and starts the context, Update feeds it, and Finish writes the result and
 * starts over, so one object can hash several messages in turn. A null md_ marks an unusable
 * digest: its size is 0, which the factory turns into null and ComputeDigest into a result of 0.
 */
#include "common/rtcore/rtc_base/openssl_digest.h"

#include <openssl/evp.h>

namespace rtc {

OpenSSLDigest::OpenSSLDigest(const std::string& algorithm) : ctx_(EVP_MD_CTX_new()) {
  // md_ stays null here, so a failed allocation also looks like an unknown algorithm.
  if (ctx_ == nullptr) return;
  EVP_MD_CTX_reset(ctx_);
  if (GetDigestEVP(algorithm, &md_) && EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
    md_ = nullptr;  // an unusable context behaves as an unknown algorithm
  }
}

OpenSSLDigest::~OpenSSLDigest() { EVP_MD_CTX_free(ctx_); }

size_t OpenSSLDigest::Size() const {
  if (md_ == nullptr) return 0;
  return static_cast<size_t>(EVP_MD_size(md_));
}

void OpenSSLDigest::Update(const void* buf, size_t len) {
  if (md_ == nullptr) return;
  EVP_DigestUpdate(ctx_, buf, len);
}

size_t OpenSSLDigest::Finish(void* buf, size_t len) {
  // A buffer that is too short is refused before finalizing, so the data fed so far is kept and
  // the call can be repeated with a larger one.
  if (md_ == nullptr || len < Size()) return 0;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(ctx_, static_cast<unsigned char*>(buf), &written) != 1) return 0;
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  return written;
}

// Names must match exactly: "sha-1" is found, "SHA-1" and "sha1" are not. `md` is left untouched
// when nothing matches.
bool OpenSSLDigest::GetDigestEVP(const std::string& algorithm, const EVP_MD** md) {
  struct Entry {
    const char* name;
    const EVP_MD* (*get)();
  };
  static const Entry kEntries[] = {
      {"md5", &EVP_md5},        {"sha-1", &EVP_sha1},     {"sha-224", &EVP_sha224},
      {"sha-256", &EVP_sha256}, {"sha-384", &EVP_sha384}, {"sha-512", &EVP_sha512},
  };
  for (const Entry& entry : kEntries) {
    if (algorithm == entry.name) {
      *md = entry.get();
      return true;
    }
  }
  return false;
}

std::unique_ptr<MessageDigest> MessageDigestFactory::Create(const std::string& alg) {
  auto digest = std::make_unique<OpenSSLDigest>(alg);
  if (digest->Size() == 0) return nullptr;
  return digest;
}

size_t ComputeDigest(const std::string& alg, const void* input, size_t in_len, void* output,
                     size_t out_len) {
  std::unique_ptr<MessageDigest> digest = MessageDigestFactory::Create(alg);
  if (!digest) return 0;
  digest->Update(input, in_len);
  return digest->Finish(output, out_len);
}

}  // namespace rtc
