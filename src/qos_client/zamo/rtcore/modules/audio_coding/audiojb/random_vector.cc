/*
 * Generates noise by stepping a seed through the table, keeping its position between calls until a
 * reset.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"

namespace rtcore_qos {

void RandomVector::Reset() {
  seed_ = 777;
  seed_increment_ = 1;
}

void RandomVector::Generate(size_t length, int16_t* output) {
  for (size_t i = 0; i < length; ++i) {
    seed_ += static_cast<uint32_t>(seed_increment_);
    output[i] = kRandomTable[seed_ % kRandomTableSize];
  }
}

void RandomVector::IncreaseSeedIncrement(int16_t increase_by) {
  // Masking wraps the stride into 0 to 255: 250 plus 10 becomes 4.
  seed_increment_ = static_cast<int16_t>((seed_increment_ + increase_by) & (kRandomTableSize - 1));
}

}  // namespace rtcore_qos
