// Cryptographically secure random bytes and random strings over them (the WebSocket client
// uses 16-character keys and 4-character masks).
#ifndef COMMON_RTCORE_RTC_BASE_RANDOM_GENERATOR_H_
#define COMMON_RTCORE_RTC_BASE_RANDOM_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace rtc {

class RandomGenerator {
 public:
  virtual ~RandomGenerator() = default;
  virtual bool Init(const void* seed, size_t length) = 0;
  virtual bool Generate(void* buffer, size_t length) = 0;
};

// The crypto library's generator; the seed is ignored.
class SecureRandomGenerator : public RandomGenerator {
 public:
  bool Init(const void* seed, size_t length) override;
  bool Generate(void* buffer, size_t length) override;
};

// The process-wide generator, built on first use and never freed.
RandomGenerator& ProcessRandomGenerator();

// `length` characters of the 64-character Base64 alphabet; a generator failure is fatal.
std::string CreateRandomString(size_t length);

// `length` characters of `table`. False (with an error line, `out` left empty) when
// `table_size` does not divide 256, which would make some characters likelier, or when the
// generator fails.
bool CreateRandomString(size_t length, const char* table, int table_size, std::string* out);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_RANDOM_GENERATOR_H_
