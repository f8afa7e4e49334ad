/*
 * Draws bytes from OpenSSL through one process-wide generator and maps them to characters of a
 * table. The one-argument CreateRandomString goes through the file-local overload to the table
 * version; that one reports failure as false, which the one-argument form turns into a fatal
 * check.
 */
#include "common/rtcore/rtc_base/random_generator.h"

#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The form the fatal check names.
bool CreateRandomString(size_t len, std::string* str);

}  // namespace

bool SecureRandomGenerator::Init(const void* /*seed*/, size_t /*length*/) { return true; }

bool SecureRandomGenerator::Generate(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  // RAND_bytes takes an int count: larger requests go in pieces.
  while (length > 0) {
    const int chunk = length > INT_MAX ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(out, chunk) <= 0) return false;
    out += chunk;
    length -= static_cast<size_t>(chunk);
  }
  return true;
}

RandomGenerator& ProcessRandomGenerator() {
  // A function-local static is initialised once even when threads race for it, and as the object
  // is never destroyed it stays usable during static destruction.
  static SecureRandomGenerator* const generator = new SecureRandomGenerator();
  return *generator;
}

bool CreateRandomString(size_t length, const char* table, int table_size, std::string* out) {
  out->clear();
  // Bytes are reduced modulo the table size, so the size must divide 256: with 64, each character
  // comes from exactly 4 byte values, while with 10 the first six would get 26 and the rest 25.
  // The test for <= 0 comes first to keep the modulo from dividing by zero.
  if (table_size <= 0 || 256 % table_size != 0) {
    RTC_LOG(kLogError) << "Table size must divide 256 evenly!";
    return false;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length > 0 ? length : 1]);
  if (!ProcessRandomGenerator().Generate(bytes.get(), length)) {
    RTC_LOG(kLogError) << "Failed to generate random string!";
    return false;
  }
  out->reserve(length);
  for (size_t i = 0; i < length; ++i) out->push_back(table[bytes[i] % table_size]);
  return true;
}

namespace {

bool CreateRandomString(size_t len, std::string* str) {
  // The qualifier is needed: in this unnamed namespace the plain name finds the two-argument
  // overload and hides the others.
  return rtc::CreateRandomString(len, kBase64Alphabet, 64, str);
}

}  // namespace

std::string CreateRandomString(size_t length) {
  const size_t len = length;
  std::string str;
  RTC_CHECK(CreateRandomString(len, &str));
  return str;
}

}  // namespace rtc
