/*
 * Checks digests both through the factory helpers and on the digest objects themselves. Known
 * names are compared with fixed hex results for one short input, while near-miss names must yield
 * size 0 and a null factory result. The last test walks one object through a refused Finish, a
 * successful one and a second one, to pin down when the running state is kept and when it is
 * reset.
 */
#include "common/rtcore/rtc_base/message_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/openssl_digest.h"

namespace rtc {
namespace {

// The 64-byte buffer fits the longest digest here, sha-512, so a short buffer cannot be the cause
// of a mismatch.
std::string HexDigest(const std::string& alg, const std::string& input) {
  char out[64];
  const size_t n = ComputeDigest(alg, input.data(), input.size(), out, sizeof(out));
  return ToHex(out, n);
}

TEST(MessageDigestTest, StandardVectorsForEveryName) {
  struct Case {
    const char* alg;
    const char* hex;
  };
  const Case kCases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha-1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha-224", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"sha-256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha-384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {"sha-512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : kCases) EXPECT_EQ(HexDigest(c.alg, "abc"), c.hex) << c.alg;
}

TEST(MessageDigestTest, UnknownNamesGiveSizeZero) {
  for (const char* name : {"SHA-256", "sha256", "sha-256 ", "", "sha-2"}) {
    // Built directly because the factory returns null for these names, which would leave the size
    // 0 object untested.
    OpenSSLDigest digest(name);
    EXPECT_EQ(digest.Size(), 0u) << name;
    digest.Update("abc", 3);
    char out[64];
    EXPECT_EQ(digest.Finish(out, sizeof(out)), 0u);
    EXPECT_EQ(MessageDigestFactory::Create(name), nullptr);
    EXPECT_EQ(ComputeDigest(name, "abc", 3, out, sizeof(out)), 0u);
  }
}

TEST(MessageDigestTest, FinishStartsOverAndRefusesShortBuffers) {
  std::unique_ptr<MessageDigest> digest = MessageDigestFactory::Create("sha-1");
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->Size(), 20u);
  digest->Update("ab", 2);
  char out[20];
  EXPECT_EQ(digest->Finish(out, 16), 0u) << "too short";
  digest->Update("c", 1);  // the running digest was kept
  ASSERT_EQ(digest->Finish(out, sizeof(out)), 20u);
  EXPECT_EQ(ToHex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // No Update since the last Finish, so this result shows that the state was reset.
  ASSERT_EQ(digest->Finish(out, sizeof(out)), 20u);
  EXPECT_EQ(ToHex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709") << "empty input";
}

}  // namespace
}  // namespace rtc
