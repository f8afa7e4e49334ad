/*
 * Builds 4 x 4 transforms in the column-major layout GL expects, with column c, row r at m_[c * 4
 * + r]. Translate, Scale and Rotate multiply on the right, so the step called last acts on a
 * vertex first; Perspective and Ortho overwrite the matrix instead.
 */
#include "render/matrix4.h"

#include <cmath>
#include <cstring>

void Matrix4::SetIdentity() {
  memset(m_, 0, sizeof(m_));
  m_[0] = m_[5] = m_[10] = m_[15] = 1.0f;
}

// memmove allows `values` to point into this same matrix.
void Matrix4::Assign(const float values[16]) { memmove(m_, values, sizeof(m_)); }

void Matrix4::Multiply(const float values[16]) {
  // Every element of the product needs old elements of m_, so the result is gathered apart and
  // copied at the end.
  float result[16];
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += m_[k * 4 + r] * values[c * 4 + k];
      result[c * 4 + r] = sum;
    }
  }
  memcpy(m_, result, sizeof(m_));
}

void Matrix4::Translate(float x, float y, float z) {
  // Only the last column changes. From identity, Translate(0.25, 1, 0) then Scale(0.5, -1, 1)
  // takes (1, 1) to (0.75, 0).
  for (int r = 0; r < 4; ++r) m_[12 + r] += m_[r] * x + m_[4 + r] * y + m_[8 + r] * z;
}

void Matrix4::Scale(float x, float y, float z) {
  for (int r = 0; r < 4; ++r) {
    m_[r] *= x;
    m_[4 + r] *= y;
    m_[8 + r] *= z;
  }
}

void Matrix4::Rotate(float angle, float x, float y, float z) {
  const float length = std::sqrt(x * x + y * y + z * z);
  // An axis of length zero has no direction; the matrix stays unchanged instead of filling with
  // NaN.
  if (length == 0.0f) return;
  if (length != 1.0f) {
    x /= length;
    y /= length;
    z /= length;
  }
  // The angle is in radians. A quarter turn about z takes the x axis to the y axis.
  const float q = std::cos(angle);
  const float s = std::sin(angle);
  const float t = 1.0f - q;
  const float rotation[16] = {x * x * t + q,
                              x * y * t + z * s,
                              x * z * t - y * s,
                              0,
                              x * y * t - z * s,
                              y * y * t + q,
                              y * z * t + x * s,
                              0,
                              x * z * t + y * s,
                              y * z * t - x * s,
                              z * z * t + q,
                              0,
                              0,
                              0,
                              0,
                              1};
  Multiply(rotation);
}

void Matrix4::Perspective(float aspect, float scale, float near_plane, float far_plane) {
  memset(m_, 0, sizeof(m_));
  // This makes m_[5] equal to `scale` and m_[0] equal to scale / aspect. The planes must differ,
  // and aspect and scale must not be zero.
  const float height = 2.0f * near_plane / scale;
  m_[0] = 2.0f * near_plane / (aspect * height);
  m_[5] = 2.0f * near_plane / height;
  m_[10] = -(near_plane + far_plane) / (far_plane - near_plane);
  m_[11] = -1.0f;
  m_[14] = -2.0f * far_plane * near_plane / (far_plane - near_plane);
}

void Matrix4::Ortho(float left, float right, float bottom, float top, float near_plane,
                    float far_plane) {
  memset(m_, 0, sizeof(m_));
  // With left 0 and right 8, x = 0 lands on -1 and x = 8 on 1. Each pair of bounds must differ.
  m_[0] = 2.0f / (right - left);
  m_[5] = 2.0f / (top - bottom);
  m_[10] = -2.0f / (far_plane - near_plane);
  m_[12] = -(left + right) / (right - left);
  m_[13] = -(bottom + top) / (top - bottom);
  m_[14] = -(near_plane + far_plane) / (far_plane - near_plane);
  m_[15] = 1.0f;
}

Point3 Matrix4::TransformPoint(const Point3& p) const {
  const float w = m_[12] * p.x + m_[13] * p.y + m_[14] * p.z + m_[15];
  return {(m_[0] * p.x + m_[1] * p.y + m_[2] * p.z + m_[3]) / w,
          (m_[4] * p.x + m_[5] * p.y + m_[6] * p.z + m_[7]) / w,
          (m_[8] * p.x + m_[9] * p.y + m_[10] * p.z + m_[11]) / w};
}
