// Hash digests chosen by name: "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512"
// (exact, lower case). Unknown names never fail loudly: they give size 0.
#ifndef COMMON_RTCORE_RTC_BASE_MESSAGE_DIGEST_H_
#define COMMON_RTCORE_RTC_BASE_MESSAGE_DIGEST_H_

#include <cstddef>
#include <memory>
#include <string>

namespace rtc {

// One object belongs to one thread.
class MessageDigest {
 public:
  virtual ~MessageDigest() = default;
  // Digest length in bytes; 0 for an unknown algorithm.
  virtual size_t Size() const = 0;
  virtual void Update(const void* buf, size_t len) = 0;
  // Writes the digest and starts over; returns the bytes written, or 0 when `len` is below
  // Size() (the running digest is kept then).
  virtual size_t Finish(void* buf, size_t len) = 0;
};

class MessageDigestFactory {
 public:
  // A digest for the name, or null for an unknown name.
  static std::unique_ptr<MessageDigest> Create(const std::string& alg);
};

// Digest of `input` under `alg` into `output`; the bytes written, 0 for an unknown name or an
// output shorter than the digest.
size_t ComputeDigest(const std::string& alg, const void* input, size_t in_len, void* output,
                     size_t out_len);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_MESSAGE_DIGEST_H_
