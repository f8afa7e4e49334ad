/*
 * Evaluates dense and gated recurrent layers whose int8 weights are summed as floats and scaled by
 * 1/128 once per sum. Each layer handles neurons in groups of four lanes and finishes the
 * remainder in a scalar loop that adds the same terms in the same order. The sums then pass
 * through tansig_approx or sigmoid_approx, which share one lazily built tanh table. The only state
 * kept between calls is the caller's recurrent vector.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/nn_layers.h"

#include <cmath>

#include "apm/rtc_engine/rtcore/common_audio/float_lanes.h"
#include "common/rtcore/rtc_base/checks.h"

namespace pelmor_apm {
namespace {

constexpr float kWeightScale = 1.f / 128;

struct TanhTable {
  float v[kTanhTableSize];
  TanhTable() {
    for (int i = 0; i < kTanhTableSize; ++i) v[i] = static_cast<float>(std::tanh(0.04 * i));
  }
};

// Built on first use, so the approximations also work during static initialisation elsewhere, when
// kTanhTable may not be set yet.
const TanhTable& Table() {
  static const TanhTable table;
  return table;
}

}  // namespace

const float* const kTanhTable = Table().v;

float tansig_approx(float x) {
  if (!(x < 8.f)) return 1.f;  // NaN included
  if (!(x > -8.f)) return -1.f;
  const float sign = x < 0 ? -1.f : 1.f;
  const float a = std::fabs(x);
  // 25 a + 0.5 is positive here, so truncation is its floor.
  const int i = static_cast<int>(25.f * a + 0.5f);
  // Expands tanh around the nearest table point, at most about 0.02 away. For x = 0.5, i = 13, d =
  // -0.02 and y = 0.4777, giving 0.46212. Since a is below 8, i stays within 200.
  const float d = a - 0.04f * static_cast<float>(i);
  const float y = Table().v[i];
  return sign * (y + d * (1.f - y * y) * (1.f - y * d));
}

// Uses sigmoid(x) = (1 + tanh(x / 2)) / 2, so it saturates from |x| = 16 and returns 1 for NaN.
float sigmoid_approx(float x) { return 0.5f + 0.5f * tansig_approx(0.5f * x); }

namespace {

Lanes4 WeightLanes(const int8_t* w) {
  return Lanes4{static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]),
                static_cast<float>(w[3])};
}

}  // namespace

// Neurons four at a time where their count allows; each neuron sums its inputs in order.
void dense_layer(const DenseLayer* layer, float* out, const float* in) {
  const int n = layer->nb_neurons;
  float sums[kGruMaxNeurons];
  int i = 0;
  // The sums buffer holds 32 neurons; a wider layer skips the lanes and runs wholly in the scalar
  // loop.
  if (n <= kGruMaxNeurons) {
    for (; i + 4 <= n; i += 4) {
      Lanes4 sum = WeightLanes(layer->bias + i);
      for (int j = 0; j < layer->nb_inputs; ++j)
        sum += WeightLanes(layer->input_weights + j * n + i) * SplatLanes(in[j]);
      StoreLanes(sums + i, sum * SplatLanes(kWeightScale));
    }
    // out must not overlap in: the scalar loop below reads the inputs again after these writes.
    for (int k = 0; k < i; ++k)
      out[k] = layer->sigmoid ? sigmoid_approx(sums[k]) : tansig_approx(sums[k]);
  }
  for (; i < n; ++i) {
    float sum = layer->bias[i];
    for (int j = 0; j < layer->nb_inputs; ++j) sum += layer->input_weights[j * n + i] * in[j];
    sum *= kWeightScale;
    out[i] = layer->sigmoid ? sigmoid_approx(sum) : tansig_approx(sum);
  }
}

// An update gate z near 1 keeps the old state, near 0 takes the candidate. Weights for one input
// lie in a row of 3 n, in the order update, reset, candidate: with n = 8, the reset weight of
// input 2 and neuron 3 is at 2 * 24 + 8 + 3 = 59.
void gru_layer(const GruLayer* layer, float* state, const float* in) {
  const int n = layer->nb_neurons;
  RTC_CHECK(n <= kGruMaxNeurons) << "gru_layer neurons=" << n;
  const int stride = 3 * n;
  float z[kGruMaxNeurons], r[kGruMaxNeurons], h[kGruMaxNeurons];
  // Gates four neurons at a time, each summed in the scalar loop's order.
  int first = 0;
  for (; first + 4 <= n; first += 4) {
    const int i = first;
    Lanes4 su = WeightLanes(layer->bias + i);
    Lanes4 sr = WeightLanes(layer->bias + n + i);
    for (int j = 0; j < layer->nb_inputs; ++j) {
      su += WeightLanes(layer->input_weights + j * stride + i) * SplatLanes(in[j]);
      sr += WeightLanes(layer->input_weights + n + j * stride + i) * SplatLanes(in[j]);
    }
    for (int j = 0; j < n; ++j) {
      su += WeightLanes(layer->recurrent_weights + j * stride + i) * SplatLanes(state[j]);
      sr += WeightLanes(layer->recurrent_weights + n + j * stride + i) * SplatLanes(state[j]);
    }
    StoreLanes(z + i, SplatLanes(kWeightScale) * su);
    StoreLanes(r + i, SplatLanes(kWeightScale) * sr);
  }
  for (int i = 0; i < first; ++i) {
    z[i] = sigmoid_approx(z[i]);
    r[i] = sigmoid_approx(r[i]);
  }
  for (int i = first; i < n; ++i) {
    float su = layer->bias[i];
    float sr = layer->bias[n + i];
    for (int j = 0; j < layer->nb_inputs; ++j) {
      su += layer->input_weights[j * stride + i] * in[j];
      sr += layer->input_weights[n + j * stride + i] * in[j];
    }
    for (int j = 0; j < n; ++j) {
      su += layer->recurrent_weights[j * stride + i] * state[j];
      sr += layer->recurrent_weights[n + j * stride + i] * state[j];
    }
    z[i] = sigmoid_approx(kWeightScale * su);
    r[i] = sigmoid_approx(kWeightScale * sr);
  }
  // The candidate sums run over all n reset gates, so r must be complete, scalar tail included,
  // before this pass.
  first = 0;
  for (; first + 4 <= n; first += 4) {
    const int i = first;
    Lanes4 sum = WeightLanes(layer->bias + 2 * n + i);
    for (int j = 0; j < layer->nb_inputs; ++j)
      sum += WeightLanes(layer->input_weights + 2 * n + j * stride + i) * SplatLanes(in[j]);
    for (int j = 0; j < n; ++j) {
      // Multiplies by state before r, as the scalar loop does; another grouping could round
      // differently.
      sum += WeightLanes(layer->recurrent_weights + 2 * n + j * stride + i) * SplatLanes(state[j]) *
             SplatLanes(r[j]);
    }
    StoreLanes(h + i, SplatLanes(kWeightScale) * sum);
  }
  for (int i = 0; i < first; ++i) h[i] = z[i] * state[i] + (1.f - z[i]) * tansig_approx(h[i]);
  for (int i = first; i < n; ++i) {
    float sum = layer->bias[2 * n + i];
    for (int j = 0; j < layer->nb_inputs; ++j)
      sum += layer->input_weights[2 * n + j * stride + i] * in[j];
    for (int j = 0; j < n; ++j)
      sum += layer->recurrent_weights[2 * n + j * stride + i] * state[j] * r[j];
    h[i] = z[i] * state[i] + (1.f - z[i]) * tansig_approx(kWeightScale * sum);
  }
  // Written back last because the sums above need the previous state of all neurons.
  for (int i = 0; i < n; ++i) state[i] = h[i];
}

}  // namespace pelmor_apm
