/*
 * Maps an animation's progress to a value along one of eight curves. GetEquation hands out shared
 * instances, which works because Calc is const and depends only on its argument and fixed
 * constants. Progress is not clamped, and some curves leave [0, 1] on the way.
 */
#include "render/equation.h"

#include <cmath>

namespace avcore {
namespace {

// A decaying sine around 1. At p = 0 the argument is -0.03 / 0.12 of a turn, so the sine is -1 and
// the result 0; at p = 1 the swing has shrunk by 2^-10.
float ElasticOut(float p) {
  const float shifted = p - 0.03f;
  const double argument =
      (static_cast<double>(shifted) * 6.283185307179586) / static_cast<double>(0.12f);
  return std::pow(2.0f, -10.0f * p) * std::sin(static_cast<float>(argument)) + 1.0f;
}

}  // namespace

const Equation* GetEquation(int32_t easing_type) {
  static const EquaBox::EquaConst kConst;
  static const EquaBox::EquaLinear kLinear;
  static const EquaBox::EquaBackIn kBackIn;
  static const EquaBox::EquaElasticOut kElasticOut;
  static const EquaBox::EquaDecelerate kDecelerate;
  static const EquaBox::EquaBounceOut kBounceOut;
  static const EquaBox::EquaPullThenLoose kPullThenLoose;
  static const EquaBox::EquaReturn kReturn;
  // The order must match the kEasing constants, which index this table.
  static const Equation* const kTable[8] = {&kConst,         &kLinear,     &kBackIn,
                                            &kElasticOut,    &kDecelerate, &kBounceOut,
                                            &kPullThenLoose, &kReturn};
  if (easing_type < 0 || easing_type > 7) return kTable[kEasingConst];
  return kTable[easing_type];
}

namespace EquaBox {

float EquaConst::Calc(float /*progress*/) const { return 1.0f; }

float EquaLinear::Calc(float p) const { return p; }

// Pulls back below 0 until p = 3.4 / 4.4, about 0.77, then rises to 1; p = 0.5 gives -0.3.
float EquaBackIn::Calc(float p) const { return p * p * ((1.0f + s_) * p - s_); }

float EquaElasticOut::Calc(float p) const { return ElasticOut(p); }

float EquaDecelerate::Calc(float p) const { return 1.0f - (1.0f - p) * (1.0f - p); }

float EquaBounceOut::Calc(float p) const {
  const float t = 3.0f * p;
  const double td = t;
  // Parabolic arcs that meet at 1; the second dips to 0.75 at t = 0.545.
  if (td < 0.36363636363636365) return 7.5625f * t * t;
  if (td < 0.7272727272727273) {
    const float d = t - 0.54545456f;
    return 7.5625f * d * d + 0.75f;
  }
  if (td < 0.9090909090909091) {
    const float d = t - 0.8181818f;
    return 7.5625f * d * d + 0.9375f;
  }
  if (t < 1.0f) {
    const float d = t - 0.95454544f;
    return 7.5625f * d * d + 0.984375f;
  }
  if (t < 2.0f) return 1.0f;
  return 3.0f - t;
}

float EquaPullThenLoose::Calc(float p) const {
  const float u = 202.0f * p;
  float a;
  // Both branches give a = 0 at u = 32, so the curve passes through 1 without a jump.
  if (u < 32.0f) {
    const float r = 1.0f + u * -0.03125f;
    a = r * r;
  } else {
    a = ElasticOut((u - 32.0f) / 170.0f);
  }
  return 1.0f - a;
}

float EquaReturn::Calc(float p) const {
  const float t = 2.0f * p;
  return t < 1.0f ? t : 2.0f - t;
}

}  // namespace EquaBox
}  // namespace avcore
