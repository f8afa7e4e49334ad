// Easing equations of the animations: progress in [0, 1] to a value. One shared instance per
// easing type, made on first use and never freed.
#ifndef RENDER_EQUATION_H_
#define RENDER_EQUATION_H_

#include <cstdint>

namespace avcore {

class Equation {
 public:
  virtual ~Equation() = default;
  virtual float Calc(float progress) const = 0;
};

// Easing types.
constexpr int32_t kEasingConst = 0;
constexpr int32_t kEasingLinear = 1;
constexpr int32_t kEasingBackIn = 2;
constexpr int32_t kEasingElasticOut = 3;
constexpr int32_t kEasingDecelerate = 4;
constexpr int32_t kEasingBounceOut = 5;
constexpr int32_t kEasingPullThenLoose = 6;
constexpr int32_t kEasingReturn = 7;

// The shared equation of a type; a type outside 0 to 7 gets the constant equation.
const Equation* GetEquation(int32_t easing_type);

namespace EquaBox {

class EquaConst : public Equation {
 public:
  float Calc(float progress) const override;
};

class EquaLinear : public Equation {
 public:
  float Calc(float progress) const override;
};

class EquaBackIn : public Equation {
 public:
  float Calc(float progress) const override;

 private:
  float s_ = 3.4f;  // overshoot
};

class EquaElasticOut : public Equation {
 public:
  float Calc(float progress) const override;
};

class EquaDecelerate : public Equation {
 public:
  float Calc(float progress) const override;
};

// Bounces in over the first third, holds 1 over the second, falls to 0 over the last.
class EquaBounceOut : public Equation {
 public:
  float Calc(float progress) const override;
};

// Rises to 1 over the first 32/202 of the cycle, then swings back to 0 with a decaying
// oscillation.
class EquaPullThenLoose : public Equation {
 public:
  float Calc(float progress) const override;
};

class EquaReturn : public Equation {
 public:
  float Calc(float progress) const override;
};

}  // namespace EquaBox
}  // namespace avcore

#endif  // RENDER_EQUATION_H_
