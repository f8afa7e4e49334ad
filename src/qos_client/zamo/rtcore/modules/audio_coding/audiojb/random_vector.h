// Pseudo-random noise source of the jitter buffer: steps through a fixed table of Gaussian
// noise (RMS 8192, Q13 unit variance) with an adjustable stride. Single-threaded.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RANDOM_VECTOR_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RANDOM_VECTOR_H_

#include <cstddef>
#include <cstdint>

namespace rtcore_qos {

class RandomVector {
 public:
  static constexpr size_t kRandomTableSize = 256;
  static const int16_t kRandomTable[kRandomTableSize];

  RandomVector() { Reset(); }

  // Seed 777, increment 1: the first sample is table entry 10.
  void Reset();
  void Generate(size_t length, int16_t* output);
  void IncreaseSeedIncrement(int16_t increase_by);
  int16_t seed_increment() const { return seed_increment_; }

 private:
  uint32_t seed_;
  int16_t seed_increment_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_RANDOM_VECTOR_H_
