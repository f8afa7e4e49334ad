// Dense and GRU layers of the small networks of the speech/music classifier, with int8
// weights scaled by 1/128 and table-based tanh and sigmoid approximations.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NN_LAYERS_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NN_LAYERS_H_

#include <cstdint>

namespace pelmor_apm {

constexpr int kGruMaxNeurons = 32;
constexpr int kTanhTableSize = 201;

struct DenseLayer {
  const int8_t* bias;
  const int8_t* input_weights;  // inputs x neurons, neuron index fastest
  int32_t nb_inputs;
  int32_t nb_neurons;
  int32_t sigmoid;  // non-zero: sigmoid, zero: tanh
};

struct GruLayer {
  const int8_t* bias;               // 3 x neurons: update, reset, candidate
  const int8_t* input_weights;      // inputs x 3 neurons
  const int8_t* recurrent_weights;  // neurons x 3 neurons
  int32_t nb_inputs;
  int32_t nb_neurons;  // at most 32
};

// tanh(0.04 i), i = 0..200.
extern const float* const kTanhTable;
float tansig_approx(float x);
float sigmoid_approx(float x);

void dense_layer(const DenseLayer* layer, float* out, const float* in);
void gru_layer(const GruLayer* layer, float* state, const float* in);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_NN_LAYERS_H_
