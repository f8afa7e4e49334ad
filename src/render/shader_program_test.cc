/*
 * Draws with the library's programs and compares pixels with values that follow from the colour
 * equations. A caller binds textures to units, sets the sampler uniforms under Use, and hands the
 * program to DrawQuad, which adds the geometry, draws into a target of its own and returns one
 * pixel. This works because uniforms stay in the program and textures stay on their units in
 * between. Other tests cover lookup, caching, setters called out of use and the log of a failed
 * compile.
 */
#include "render/shader_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/gl/texture_cache.h"
#include "platform/video/pixel_buffer.h"
#include "render/gl_test_util.h"
#include "render/gl_util.h"
#include "render/render_target.h"
#include "render/shader_library.h"
#include "render/shader_sources.h"

namespace avcore {
namespace {

class ShaderTest : public GlTest {};

bool Linked(ShaderProgram* program) {
  GLint status = GL_FALSE;
  glGetProgramiv(program->program(), GL_LINK_STATUS, &status);
  return status == GL_TRUE;
}

TEST_F(ShaderTest, EveryProgramCompilesAndLinks) {
  LogRecorder log;
  for (bool low_end : {false, true}) {
    // The library reads the flag only in its constructor, so it is put back at once and cannot
    // leak into another test.
    GlUtil::kLowEndAdrenoQuirk.store(low_end);
    ShaderLibrary library;
    GlUtil::kLowEndAdrenoQuirk.store(false);
    for (size_t i = 0; i < kShaderSourceCount; ++i) {
      ShaderProgram* program = library.GetProgram(kShaderSources[i].name);
      ASSERT_NE(program, nullptr) << kShaderSources[i].name;
      EXPECT_TRUE(Linked(program)) << kShaderSources[i].name;
      EXPECT_EQ(library.GetProgram(kShaderSources[i].name), program) << "cached";
    }
    EXPECT_EQ(library.program_count(), 28u);  // with the BT.601 NV21 program
    library.ReleasePrograms();
    EXPECT_EQ(library.program_count(), 0u);
  }
  EXPECT_EQ(log.Count("[ShaderProgram]"), 0);
}

TEST_F(ShaderTest, LibraryLooksUpByNameAndKeepsFirstSources) {
  ShaderLibrary library;
  EXPECT_EQ(library.GetProgram("pNoSuchProgram"), nullptr);
  ShaderProgram* rgba = library.GetProgram("pRGBA");
  ShaderProgram* normal = library.GetProgram("pRGBAnormal");
  ASSERT_TRUE(rgba && normal);
  EXPECT_NE(rgba, normal);
  EXPECT_NE(rgba->program(), normal->program());
  library.AddSource("pVertexOnly", "void main() {}", nullptr);
  EXPECT_EQ(library.GetProgram("pVertexOnly"), nullptr);
  library.AddSource("pRGBA", "broken", "broken");
  // Without the release the cached program would come back and the sources would not be consulted.
  // The pointers rgba and normal dangle from here on.
  library.ReleasePrograms();
  ShaderProgram* again = library.GetProgram("pRGBA");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Linked(again));
  library.ReleasePrograms();
}

TEST_F(ShaderTest, FailedCompileLogsTheShaderLogAndStillMakesAProgram) {
  LogRecorder log;
  ShaderProgram program(
      "attribute vec2 aPos;\nvoid main() { gl_Position = vec4(aPos, 0.0, 1.0); }\n",
      "precision mediump float;\nvoid main() { gl_FragColor = nosuch; }\n");
  EXPECT_NE(program.program(), 0u);
  EXPECT_FALSE(Linked(&program));
  // 35632 is GL_FRAGMENT_SHADER. The vertex stage compiles, and the link then fails for want of a
  // fragment stage.
  EXPECT_EQ(log.Count("[ShaderProgram]Error compiling shader type 35632: '"), 1);
  EXPECT_EQ(log.Count("nosuch"), 1);
  EXPECT_EQ(log.Count("[ShaderProgram]Error linking shader program: '"), 1);
  EXPECT_EQ(glGetError(), GLenum{GL_NO_ERROR});
}

TEST_F(ShaderTest, SettersActOnlyWhileTheProgramIsInUse) {
  LogRecorder log;
  ShaderLibrary library;
  ShaderProgram* program = library.GetProgram("pSpirit");
  ASSERT_NE(program, nullptr);
  const GLint alpha = glGetUniformLocation(program->program(), "uAlpha");
  ASSERT_NE(alpha, -1);
  // Eight floats are fewer than a matrix takes, but the refused SetUniformMatrix4 returns before
  // it reads them.
  const float values[8] = {0};
  program->SetUniformFloat("uAlpha", 0.25f);
  program->SetAttrib("aPos", values, 2);
  program->SetAttrib("aPos", values, 2, 8);
  program->SetUniformInt("uSrc", 3);
  program->SetUniformMatrix4("uProjMat", values, false, 1);
  // The float and the int setter share one message; the matrix setter has its own, which shows 0
  // as the current program.
  EXPECT_EQ(log.Count("please use this shader before set uniform !"), 2);
  EXPECT_EQ(log.Count("please use this shader before set attrib !"), 2);
  EXPECT_EQ(log.Count("please use this shader before set uniform current shader 0 prog"), 1);

  program->Use();
  program->SetUniformFloat("uAlpha", 0.25f);
  program->SetUniformFloat("uNotThere", 1.0f);  // ignored quietly
  float value = 0;
  glGetUniformfv(program->program(), alpha, &value);
  EXPECT_FLOAT_EQ(value, 0.25f);
  const GLint pos = glGetAttribLocation(program->program(), "aPos");
  GLint enabled = 0;
  program->SetAttrib("aPos", values, 2);
  glGetVertexAttribiv(pos, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 1);
  program->SetAttrib("aPos", nullptr, 2, 0);  // the stride form never disables
  glGetVertexAttribiv(pos, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 1);
  program->SetAttrib("aPos", nullptr, 2);
  glGetVertexAttribiv(pos, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, 0);
  program->Unuse();
  program->SetUniformFloat("uAlpha", 0.75f);
  glGetUniformfv(program->program(), alpha, &value);
  // The 0.75 set after Unuse was dropped. That call alone takes the message count from 2 to 3, so
  // the unknown name uNotThere logged nothing.
  EXPECT_FLOAT_EQ(value, 0.25f);
  EXPECT_EQ(log.Count("please use this shader before set uniform !"), 3);
  library.ReleasePrograms();
}

// Draws a full-target quad with a V2-style program into a 4 x 4 target; returns pixel 0.
std::vector<uint8_t> DrawQuad(ShaderProgram* program) {
  // Two triangles cover clip space from -1 to 1, and kPos gives the same corners texture
  // coordinates from 0 to 1, so corner (-1, -1) samples (0, 0).
  static const float kVtx[18] = {-1, -1, 0, -1, 1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0, 1, -1, 0};
  static const float kPos[12] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  RenderTarget target;
  target.Init(4, 4);
  target.BindSelf(true);
  program->Use();
  // With no array buffer bound these pointers are read at glDrawArrays, so the arrays must live
  // until then. Names a program lacks are ignored, which lets programs with fewer uniforms share
  // this helper.
  program->SetAttrib("aVtx", kVtx, 3);
  program->SetAttrib("aPos", kPos, 2);
  program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
  program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
  program->SetUniformFloat("uAlpha", 1.0f);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // Enabled arrays are GL state that outlives the program, so they are switched off before another
  // draw uses other pointers.
  program->SetAttrib("aVtx", nullptr, 3);
  program->SetAttrib("aPos", nullptr, 2);
  program->Unuse();
  std::vector<uint8_t> rgba(target.GetBufferSize());
  target.FetchABGR(rgba.data());
  target.Restore();
  target.ReleaseTarget();
  // Callers draw textures of one colour, so the bottom left pixel stands for the whole picture.
  rgba.resize(4);
  return rgba;
}

GLuint PlaneTexture(int unit, GLenum format, const std::vector<uint8_t>& value) {
  GLuint texture = 0;
  GlUtil::CreateTexture(&texture, value.data(), format, 1, 1, 0);
  // The texture stays bound to its unit for the coming draw and is the caller's to delete. Unit 0
  // becomes active again, since later binds act on the active unit.
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  glActiveTexture(GL_TEXTURE0);
  return texture;
}

struct ColourCase {
  const char* program;
  std::vector<uint8_t> y;  // luminance plane value
  std::vector<uint8_t> u;  // U plane, or luminance-alpha chroma (first value in luminance)
  std::vector<uint8_t> v;  // V plane; empty for two-plane programs
  uint8_t r, g, b;
};

TEST_F(ShaderTest, YuvProgramsMapBlackAndWhite) {
  // Video range stretches Y 16 to 235 over 0 to 255; full range takes Y as it is. In the last two
  // cases the first chroma value is 72 above the neutral 128. pJ420sp reads it as V with BT.709
  // weights: red 128 + 1.575 x 72 = 241, green 128 - 0.468 x 72 = 94. pNV21Full reads it as U with
  // BT.601 weights: green 128 - 0.344 x 72 = 103, blue 128 + 1.772 x 72, clamped to 255.
  const ColourCase cases[] = {
      {"pI420sp", {16}, {128, 128}, {}, 0, 0, 0},
      {"pI420sp", {235}, {128, 128}, {}, 255, 255, 255},
      {"pJ420", {255}, {128}, {128}, 255, 255, 255},
      {"pJ420", {0}, {128}, {128}, 0, 0, 0},
      {"pI420", {255}, {128}, {128}, 255, 255, 255},
      {"pJ420sp", {0}, {128, 128}, {}, 0, 0, 0},
      {"pNV21Full", {255}, {128, 128}, {}, 255, 255, 255},
      // Chroma plane luminance 200, alpha 128: U for the Cb-first (NV12) program, V for the
      // Cr-first one.
      {"pJ420sp", {128}, {200, 128}, {}, 242, 94, 128},
      {"pNV21Full", {128}, {200, 128}, {}, 128, 103, 255},
  };
  ShaderLibrary library;
  for (const ColourCase& c : cases) {
    ShaderProgram* program = library.GetProgram(c.program);
    ASSERT_NE(program, nullptr);
    std::vector<GLuint> textures;
    textures.push_back(PlaneTexture(0, GL_LUMINANCE, c.y));
    program->Use();
    program->SetUniformInt("uTxtY", 0);
    if (c.v.empty()) {
      textures.push_back(PlaneTexture(1, GL_LUMINANCE_ALPHA, c.u));
      program->SetUniformInt("uTxtUV", 1);
    } else {
      textures.push_back(PlaneTexture(1, GL_LUMINANCE, c.u));
      textures.push_back(PlaneTexture(2, GL_LUMINANCE, c.v));
      program->SetUniformInt("uTxtU", 1);
      program->SetUniformInt("uTxtV", 2);
    }
    program->Unuse();
    const std::vector<uint8_t> pixel = DrawQuad(program);
    EXPECT_NEAR(pixel[0], c.r, 2) << c.program << " Y " << int{c.y[0]};
    EXPECT_NEAR(pixel[1], c.g, 2) << c.program << " Y " << int{c.y[0]};
    EXPECT_NEAR(pixel[2], c.b, 2) << c.program << " Y " << int{c.y[0]};
    EXPECT_EQ(pixel[3], 255);
    glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  }
  library.ReleasePrograms();
}

// A two-plane picture as the camera delivers it, through the platform texture cache: the
// chroma plane is a luminance-alpha texture of byte pairs in storage order (NV12: Cb, Cr;
// NV21: Cr, Cb). BT.601 video-range red is Y 81, Cb 90, Cr 240.
TEST_F(ShaderTest, TwoPlaneProgramsReadChromaPairsInStorageOrder) {
  struct Case {
    const char* program;
    uint8_t first, second;  // the chroma pair as stored
    uint8_t r, g, b;
  };
  // One red gives different pixels, as the programs differ in range, weights and pair order.
  // pI420sp expands video range and reaches 255, 0, 0. pNV21Full and pNV21Bt601 take Y as it is,
  // so red is 81 + 1.402 x 112 = 238. pJ420sp does so too but with BT.709 weights: red 81 + 1.575
  // x 112 = 257, clamped to 255, and blue 81 - 1.856 x 38 = 10, within the tolerance of 11.
  const Case kCases[] = {
      {"pI420sp", 90, 240, 255, 0, 0},
      {"pJ420sp", 240, 90, 255, 35, 11},
      {"pNV21Full", 90, 240, 238, 14, 15},
      // NV21 stores the same red Cr first and draws it with the same matrix.
      {"pNV21Bt601", 240, 90, 238, 14, 15},
  };
  std::unique_ptr<platform::TextureCache> cache;
  ASSERT_EQ(platform::TextureCache::Create(context_->GetEAGLContext(), &cache),
            platform::kPixelBufferOk);
  ShaderLibrary library;
  for (const Case& c : kCases) {
    platform::PixelBuffer* buffer =
        platform::PixelBuffer::Create(platform::PixelFormat::kNV12VideoRange, 2, 2);
    ASSERT_NE(buffer, nullptr);
    buffer->Lock(platform::kPixelBufferLockReadWrite);
    // Luma rows lie BytesPerRow apart, which may be more than 2; the chroma plane of a 2 x 2
    // picture is a single pair.
    for (int row = 0; row < 2; ++row)
      memset(buffer->BaseAddress(0) + row * buffer->BytesPerRow(0), 81, 2);
    buffer->BaseAddress(1)[0] = c.first;
    buffer->BaseAddress(1)[1] = c.second;
    buffer->Unlock(platform::kPixelBufferLockReadWrite);
    std::unique_ptr<platform::CacheTexture> planes[2];
    const GLenum formats[2] = {GL_LUMINANCE, GL_LUMINANCE_ALPHA};
    for (int plane = 0; plane < 2; ++plane) {
      // 2 >> plane gives 2 for luma and 1 for chroma, the half-size plane.
      ASSERT_EQ(cache->CreateTextureFromImage(
                    buffer, GL_TEXTURE_2D, static_cast<GLint>(formats[plane]), 2 >> plane,
                    2 >> plane, formats[plane], GL_UNSIGNED_BYTE, plane, &planes[plane]),
                platform::kPixelBufferOk);
      glActiveTexture(GL_TEXTURE0 + plane);
      glBindTexture(GL_TEXTURE_2D, planes[plane]->name());
      // The default minifying filter wants mipmaps; without them the texture is incomplete and
      // samples as black.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glActiveTexture(GL_TEXTURE0);
    ShaderProgram* program = library.GetProgram(c.program);
    ASSERT_NE(program, nullptr);
    program->Use();
    program->SetUniformInt("uTxtY", 0);
    program->SetUniformInt("uTxtUV", 1);
    program->Unuse();
    const std::vector<uint8_t> pixel = DrawQuad(program);
    EXPECT_NEAR(pixel[0], c.r, 2) << c.program;
    EXPECT_NEAR(pixel[1], c.g, 2) << c.program;
    EXPECT_NEAR(pixel[2], c.b, 2) << c.program;
    // Textures go first, then the buffer, and after the loop the cache that made them.
    planes[0].reset();
    planes[1].reset();
    buffer->Release();
  }
  cache->Flush();
  cache.reset();
  library.ReleasePrograms();
}

// Re-specifying from a later row skips whole rows of the format's pixel size.
TEST_F(ShaderTest, UpdateTextureStartsAtTheFirstRowForEveryPixelSize) {
  struct Case {
    GLenum format;
    std::vector<uint8_t> rows;  // two rows of one pixel
    uint8_t r, a;               // what the second row reads as
  };
  // GL_LUMINANCE has no alpha and samples it as 1, hence 255.
  const Case kCases[] = {
      {GL_LUMINANCE, {10, 200}, 200, 255},
      {GL_LUMINANCE_ALPHA, {10, 20, 200, 100}, 200, 100},
      {GL_RGBA, {10, 20, 30, 40, 200, 0, 0, 100}, 200, 100},
  };
  ShaderLibrary library;
  ShaderProgram* program = library.GetProgram("pRGBA");
  ASSERT_NE(program, nullptr);
  for (const Case& c : kCases) {
    GLuint texture = 0;
    GlUtil::CreateTexture(&texture, c.rows.data(), c.format, 1, 1, GlUtil::kTextureNearest);
    // The texture starts out with the first row, so reading 200 shows that the update took the
    // second, which lies 1, 2 or 4 bytes in, depending on the format.
    ASSERT_EQ(GlUtil::UpdateTexture(texture, c.rows.data(), 1, c.format, 1, 1), 0);
    glBindTexture(GL_TEXTURE_2D, texture);
    program->Use();
    program->SetUniformInt("uSrc", 0);
    program->Unuse();
    const std::vector<uint8_t> pixel = DrawQuad(program);
    EXPECT_EQ(pixel[0], c.r) << std::hex << c.format;
    EXPECT_EQ(pixel[3], c.a) << std::hex << c.format;
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
  }
  library.ReleasePrograms();
}

TEST_F(ShaderTest, SwapProgramsExchangeRedAndBlue) {
  ShaderLibrary library;
  GLuint texture = PlaneTexture(0, GL_RGBA, {200, 100, 50, 255});
  for (const char* name : {"pBGRA", "pRGBA"}) {
    ShaderProgram* program = library.GetProgram(name);
    program->Use();
    program->SetUniformInt("uSrc", 0);
    program->Unuse();
    const std::vector<uint8_t> pixel = DrawQuad(program);
    const bool swapped = std::string(name) == "pBGRA";
    EXPECT_EQ(pixel[0], swapped ? 50 : 200) << name;
    EXPECT_EQ(pixel[2], swapped ? 200 : 50) << name;
  }
  glDeleteTextures(1, &texture);
  library.ReleasePrograms();
}

TEST_F(ShaderTest, RgbToYPacksFourLumaValuesPerPixel) {
  ShaderLibrary library;
  ShaderProgram* program = library.GetProgram("pRGBToY");
  ASSERT_NE(program, nullptr);
  // Red, green, blue, white.
  const uint8_t source[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  GLuint texture = 0;
  // Nearest filtering keeps the four source colours from blending into each other.
  GlUtil::CreateTexture(&texture, source, GL_RGBA, 4, 1, GlUtil::kTextureNearest);
  static const float kVtx[12] = {-1, -1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1};
  static const float kPos[12] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  RenderTarget target;
  // One target pixel holds four bytes, one luma value for each of the four source pixels.
  target.Init(1, 1);
  target.BindSelf(true);
  program->Use();
  program->SetAttrib("aVtx", kVtx, 2);
  program->SetAttrib("aPos", kPos, 2);
  program->SetUniformFloat("uImageWidth", 4.0f);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  program->SetUniformInt("uSrc", 0);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  program->SetAttrib("aVtx", nullptr, 2);
  program->SetAttrib("aPos", nullptr, 2);
  program->Unuse();
  uint8_t packed[4] = {0};
  target.FetchABGR(packed);
  target.Restore();
  target.ReleaseTarget();
  // 0.299, 0.587 and 0.114 of 255 give 76, 150 and 29. White gives 255 in the alpha byte, which
  // carries the fourth luma value and not opacity.
  EXPECT_NEAR(packed[0], 76, 1);
  EXPECT_NEAR(packed[1], 150, 1);
  EXPECT_NEAR(packed[2], 29, 1);
  EXPECT_EQ(packed[3], 255);
  GlUtil::DeleteTextures(&texture, 1);
  library.ReleasePrograms();
}

}  // namespace
}  // namespace avcore
