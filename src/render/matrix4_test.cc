/*
 * Checks Matrix4 and GridMesh numerically against hand-worked values. Matrix tests push points
 * through Apply, which reads the matrix column-major and so is independent of the row-wise
 * TransformPoint, and ExpectPoint compares the result within 1e-5. Grid tests build a mesh and
 * compare its arrays with literal coordinates, indices and sizes. Each test makes its own objects,
 * so none depends on another having run.
 */
#include "render/matrix4.h"

#include <gtest/gtest.h>

#include <cmath>

#include "render/grid_mesh.h"

namespace {

constexpr float kPi = 3.14159265358979f;

// Column-major product M x (x, y, z, 1), divided by w.
Point3 Apply(const Matrix4& m, float x, float y, float z) {
  // The fourth row is elements 3, 7, 11 and 15. It stays (0, 0, 0, 1) for affine transforms, so w
  // is 1 there; only a projection makes the division matter.
  const float w = m[3] * x + m[7] * y + m[11] * z + m[15];
  return {(m[0] * x + m[4] * y + m[8] * z + m[12]) / w,
          (m[1] * x + m[5] * y + m[9] * z + m[13]) / w,
          (m[2] * x + m[6] * y + m[10] * z + m[14]) / w};
}

void ExpectPoint(const Point3& p, float x, float y, float z) {
  EXPECT_NEAR(p.x, x, 1e-5);
  EXPECT_NEAR(p.y, y, 1e-5);
  EXPECT_NEAR(p.z, z, 1e-5);
}

TEST(Matrix4Test, RotateNormalisesTheAxis) {
  Matrix4 a, b;
  a.Rotate(kPi / 2, 0, 0, 2);
  b.Rotate(kPi / 2, 0, 0, 1);
  // The axis (0, 0, 2) must give the same matrix as (0, 0, 1); without normalising, its length
  // would leak into the elements.
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(a[i], b[i]) << i;
  ExpectPoint(Apply(a, 1, 0, 0), 0, 1, 0);
  Matrix4 unchanged;
  unchanged.Translate(1, 2, 3);
  Matrix4 copy = unchanged;
  unchanged.Rotate(1.0f, 0, 0, 0);
  // Exact equality, since a zero axis must leave the matrix untouched and not merely close.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(unchanged[i], copy[i]);
}

TEST(Matrix4Test, OrthoMapsTheCornersToClipSpace) {
  Matrix4 m;
  m.Ortho(0, 640, 0, 360, -1, 1);
  // Depth 0 lies halfway between near -1 and far 1, hence z 0 at both corners.
  ExpectPoint(Apply(m, 0, 0, 0), -1, -1, 0);
  ExpectPoint(Apply(m, 640, 360, 0), 1, 1, 0);
}

TEST(Matrix4Test, TransformsPostMultiplyInOrder) {
  // Translate then scale: the scale applies first to the point.
  Matrix4 m;
  m.Translate(1, 2, 0);
  m.Scale(2, 3, 1);
  // (1, 1) scales to (2, 3) and then moves to (3, 5). The opposite order would give (4, 9).
  ExpectPoint(Apply(m, 1, 1, 0), 3, 5, 0);
  Matrix4 t;
  t.Translate(1, 2, 0);
  Matrix4 s;
  s.Scale(2, 3, 1);
  t.Multiply(s);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(t[i], m[i]);
}

TEST(Matrix4Test, PerspectiveOfTheViewsFitsTheMeshSquare) {
  Matrix4 m;
  m.Perspective(1, 10.0f, 0.1f, 100);
  EXPECT_FLOAT_EQ(m[0], 10.0f);
  EXPECT_FLOAT_EQ(m[5], 10.0f);
  // Element 11 of -1 with element 15 of 0 makes w = -z, so depth -10 divides by 10: 10 x 1 / 10 =
  // 1.
  EXPECT_FLOAT_EQ(m[11], -1.0f);
  EXPECT_FLOAT_EQ(m[15], 0.0f);
  // The corner of the mesh at depth -10 lands on the corner of clip space.
  const Point3 p = Apply(m, 1, 1, -10);
  EXPECT_NEAR(p.x, 1, 1e-5);
  EXPECT_NEAR(p.y, 1, 1e-5);
}

TEST(Matrix4Test, TransformPointReadsRowWise) {
  // Row-wise, x = 2 x 1 + 1 = 3 and y = 3 x 1 + 2 = 5. Read column-major, the 1 and 2 would fall
  // in the w row instead and make w 4.
  const float values[16] = {2, 0, 0, 1, 0, 3, 0, 2, 0, 0, 1, 0, 0, 0, 0, 1};
  Matrix4 m;
  m.Assign(values);
  ExpectPoint(m.TransformPoint({1, 1, 5}), 3, 5, 5);
}

TEST(GridMeshTest, OneCellArrayGridCoversTheClipSquare) {
  GridMesh mesh(-10.0f, 1);
  mesh.BuildPositions();
  mesh.BuildTexCoords();
  ASSERT_EQ(mesh.vertex_count, 6);
  ASSERT_EQ(mesh.positions.size(), 18u);
  // Two triangles for the single cell, three floats a vertex; the third is the depth given to the
  // constructor.
  const float expected[18] = {-1, -1, -10, -1, 1, -10, 1, -1, -10,
                              -1, 1,  -10, 1,  1, -10, 1, -1, -10};
  for (int i = 0; i < 18; ++i) EXPECT_FLOAT_EQ(mesh.positions[i], expected[i]) << i;
  const float uv[12] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  ASSERT_EQ(mesh.tex_coords.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(mesh.tex_coords[i], uv[i]) << i;
}

TEST(GridMeshTest, IndexedGridSharesVertices) {
  GridMesh mesh(0.0f, 2);
  mesh.indexed = true;
  mesh.positions.resize(1);  // ask Build to make positions and colours
  mesh.colors.resize(1);
  mesh.Build();
  // Two cells a side share 3 x 3 = 9 vertices; the 4 cells take 6 indices each, 24 in all.
  EXPECT_EQ(mesh.positions.size(), 9u * 3);
  EXPECT_EQ(mesh.colors.size(), 9u * 4);
  ASSERT_EQ(mesh.indices.size(), 24u);
  EXPECT_EQ(mesh.draw_count, 24);
  EXPECT_EQ(mesh.indices[0], 0);
  EXPECT_EQ(mesh.indices[1], 3);
  EXPECT_EQ(mesh.indices[2], 1);
  EXPECT_EQ(mesh.indices[21], 7);  // last triangle of the last cell: (7, 8, 5)
  EXPECT_EQ(mesh.indices[23], 5);
  // Vertex 4 is the centre.
  EXPECT_FLOAT_EQ(mesh.positions[4 * 3], 0.0f);
  EXPECT_FLOAT_EQ(mesh.positions[4 * 3 + 1], 0.0f);
  mesh.Free();
  EXPECT_TRUE(mesh.positions.empty() && mesh.indices.empty() && mesh.colors.empty());
}

TEST(GridMeshTest, LayersRepeatTheGrid) {
  GridMesh mesh(-1.0f, 3);
  mesh.layers = 2;
  mesh.Build();
  mesh.BuildPositions();
  mesh.BuildColors();
  // 3 x 3 cells, 2 layers and 6 unshared vertices a cell: 108.
  EXPECT_EQ(mesh.vertex_count, 3 * 3 * 2 * 6);
  ASSERT_EQ(mesh.positions.size(), static_cast<size_t>(mesh.vertex_count) * 3);
  EXPECT_EQ(mesh.colors.size(), static_cast<size_t>(mesh.vertex_count) * 4);
  const size_t half = mesh.positions.size() / 2;
  for (size_t i = 0; i < half; ++i) EXPECT_FLOAT_EQ(mesh.positions[i], mesh.positions[half + i]);
}

}  // namespace
