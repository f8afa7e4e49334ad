// MessageDigest over the crypto library's EVP digest interface.
#ifndef COMMON_RTCORE_RTC_BASE_OPENSSL_DIGEST_H_
#define COMMON_RTCORE_RTC_BASE_OPENSSL_DIGEST_H_

#include <string>

#include "common/rtcore/rtc_base/message_digest.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace rtc {

class OpenSSLDigest : public MessageDigest {
 public:
  explicit OpenSSLDigest(const std::string& algorithm);
  ~OpenSSLDigest() override;

  OpenSSLDigest(const OpenSSLDigest&) = delete;
  OpenSSLDigest& operator=(const OpenSSLDigest&) = delete;

  size_t Size() const override;
  void Update(const void* buf, size_t len) override;
  size_t Finish(void* buf, size_t len) override;

  // The algorithm of one of the six names; false otherwise.
  static bool GetDigestEVP(const std::string& algorithm, const EVP_MD** md);

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  const EVP_MD* md_ = nullptr;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_OPENSSL_DIGEST_H_
