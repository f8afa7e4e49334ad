// 4 x 4 float matrix in column-major order (element 4 x column + row), as
// glUniformMatrix4fv takes it with transpose false. Transforms post-multiply: M = M x T.
#ifndef RENDER_MATRIX4_H_
#define RENDER_MATRIX4_H_

struct Point3 {
  float x;
  float y;
  float z;
};

class Matrix4 {
 public:
  Matrix4() { SetIdentity(); }
  Matrix4(const Matrix4& other) = default;
  Matrix4& operator=(const Matrix4& other) = default;

  void SetIdentity();
  void Assign(const float values[16]);
  void Multiply(const Matrix4& other) { Multiply(other.m_); }
  void Multiply(const float values[16]);

  void Translate(float x, float y, float z);
  void Scale(float x, float y, float z);
  // Counter-clockwise by `angle` radians about the axis; a zero axis changes nothing.
  void Rotate(float angle, float x, float y, float z);
  void Perspective(float aspect, float scale, float near_plane, float far_plane);
  void Ortho(float left, float right, float bottom, float top, float near_plane, float far_plane);
  // Reads the array row-wise (element 4 x row + column) and divides by w.
  Point3 TransformPoint(const Point3& point) const;

  const float* data() const { return m_; }
  float* data() { return m_; }
  float operator[](int i) const { return m_[i]; }

 private:
  float m_[16];
};

#endif  // RENDER_MATRIX4_H_
