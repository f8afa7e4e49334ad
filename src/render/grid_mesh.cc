/*
 * Generates the arrays of a square grid, either as a plain triangle list or as shared corners with
 * indices, and draws them. Build sets the counts, then refills the optional arrays that already
 * hold something, so an array is first switched on by calling its own method. Positions and
 * texture coordinates walk the cells in the same order, which keeps their entries paired.
 */
#include "render/grid_mesh.h"

#include <GLES3/gl3.h>

#include "common/rtcore/rtc_base/checks.h"
#include "platform/gl/gl_work.h"

void GridMesh::Build() {
  first = 0;
  // Two triangles a cell: N = 2 with one layer gives 2 x 2 x 1 x 6 = 24. In an indexed grid this
  // is the number of indices, while the arrays hold only 3 x 3 = 9 vertices.
  vertex_count = draw_count = divisions * divisions * layers * 6;
  if (!positions.empty()) BuildPositions();
  if (!tex_coords.empty()) BuildTexCoords();
  if (!colors.empty()) BuildColors();
  if (indexed) BuildIndices();
}

void GridMesh::BuildPositions() {
  const int32_t n = divisions;
  const float a = 2.0f / static_cast<float>(n);
  positions.clear();
  if (indexed) {
    positions.reserve(static_cast<size_t>(n + 1) * (n + 1) * 3);
    float y = -1.0f;
    for (int32_t j = 0; j <= n; ++j, y += a) {
      for (int32_t k = 0; k <= n; ++k) {
        positions.insert(positions.end(), {k * a - 1.0f, y, depth});
      }
    }
    // Layers add no vertices here; BuildIndices repeats the same corners for each layer.
    return;
  }
  positions.reserve(static_cast<size_t>(vertex_count) * 3);
  for (int32_t layer = 0; layer < layers; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      const float y0 = -1.0f + j * a;
      const float y1 = y0 + a;
      float x0 = -1.0f;
      for (int32_t k = 0; k < n; ++k, x0 += a) {
        const float x1 = x0 + a;
        positions.insert(positions.end(), {x0, y0, depth, x0, y1, depth, x1, y0, depth, x0, y1,
                                           depth, x1, y1, depth, x1, y0, depth});
      }
    }
  }
}

void GridMesh::BuildTexCoords() {
  const int32_t n = divisions;
  const float nf = static_cast<float>(n);
  tex_coords.clear();
  if (indexed) {
    for (int32_t j = 0; j <= n; ++j) {
      for (int32_t k = 0; k <= n; ++k) tex_coords.insert(tex_coords.end(), {k / nf, j / nf});
    }
    return;
  }
  for (int32_t layer = 0; layer < layers; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      const float vb = j / nf, vt = (j + 1) / nf;
      for (int32_t k = 0; k < n; ++k) {
        const float ul = k / nf, ur = (k + 1) / nf;
        tex_coords.insert(tex_coords.end(), {ul, vb, ul, vt, ur, vb, ul, vt, ur, vt, ur, vb});
      }
    }
  }
}

void GridMesh::BuildColors() {
  const size_t count =
      indexed ? static_cast<size_t>(divisions + 1) * (divisions + 1) : vertex_count;
  colors.assign(count * 4, 1.0f);
}

void GridMesh::BuildIndices() {
  // At N = 255 the last corner is 256 x 256 - 1 = 65535, the largest 16-bit index.
  RTC_DCHECK_LE(divisions, kMaxIndexedDivisions);
  const int32_t n = divisions;
  indices.clear();
  indices.reserve(static_cast<size_t>(n) * n * layers * 6);
  for (int32_t layer = 0; layer < layers; ++layer) {
    for (int32_t j = 0; j < n; ++j) {
      for (int32_t k = 0; k < n; ++k) {
        // Bottom-left corner of the cell, in rows of N + 1 corners. For N = 2, j = 1, k = 0, d is
        // 3 and the triangles are 3, 6, 4 and 6, 7, 4.
        const int32_t d = j * (n + 1) + k;
        indices.insert(indices.end(),
                       {static_cast<uint16_t>(d), static_cast<uint16_t>(d + n + 1),
                        static_cast<uint16_t>(d + 1), static_cast<uint16_t>(d + n + 1),
                        static_cast<uint16_t>(d + n + 2), static_cast<uint16_t>(d + 1)});
      }
    }
  }
}

void GridMesh::Draw() const {
  platform::CountGlDraw();
  if (indexed) {
    // The last argument is a client pointer only while no element array buffer is bound.
    glDrawElements(GL_TRIANGLES, draw_count, GL_UNSIGNED_SHORT, indices.data());
  } else {
    glDrawArrays(GL_TRIANGLES, first, draw_count);
  }
}

void GridMesh::Free() {
  positions.clear();
  positions.shrink_to_fit();
  tex_coords.clear();
  tex_coords.shrink_to_fit();
  colors.clear();
  colors.shrink_to_fit();
  indices.clear();
  indices.shrink_to_fit();
}
