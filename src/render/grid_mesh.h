// A regular triangle grid over the clip square (-1..1) at a fixed depth, with optional
// texture coordinates, colours and 16-bit indices, drawn from client memory. Indexed grids
// keep divisions at 255 or below so every vertex has a 16-bit index.
#ifndef RENDER_GRID_MESH_H_
#define RENDER_GRID_MESH_H_

#include <cstdint>
#include <vector>

struct GridMesh {
  static constexpr int32_t kMaxIndexedDivisions = 255;

  GridMesh(float mesh_depth, int32_t grid) : depth(mesh_depth), divisions(grid) { Build(); }

  // Recomputes the counts and regenerates every array that exists; call after N changes.
  void Build();
  void BuildPositions();
  void BuildTexCoords();
  void BuildColors();
  void BuildIndices();
  // glDrawElements or glDrawArrays; the caller has bound the program and attributes.
  void Draw() const;
  void Free();

  float depth;
  int32_t divisions;              // N, cells per side
  std::vector<float> positions;   // 3 per vertex; empty = none
  std::vector<float> tex_coords;  // 2 per vertex
  std::vector<float> colors;      // 4 per vertex
  bool indexed = false;
  int32_t first = 0;
  int32_t vertex_count = 0;  // N x N x layers x 6
  int32_t layers = 1;
  int32_t draw_count = 0;
  std::vector<uint16_t> indices;  // 6 per cell and layer
};

#endif  // RENDER_GRID_MESH_H_
