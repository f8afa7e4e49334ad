#include "render/shader_program.h"

#include <gtest/gtest.h>

#include <vector>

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
    GlUtil::kLowEndAdrenoQuirk.store(low_end);
    ShaderLibrary library;
    GlUtil::kLowEndAdrenoQuirk.store(false);
    for (size_t i = 0; i < kShaderSourceCount; ++i) {
      ShaderProgram* program = library.GetProgram(kShaderSources[i].name);
      ASSERT_NE(program, nullptr) << kShaderSources[i].name;
      EXPECT_TRUE(Linked(program)) << kShaderSources[i].name;
      EXPECT_EQ(library.GetProgram(kShaderSources[i].name), program) << "cached";
    }
    EXPECT_EQ(library.program_count(), 27u);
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
  const float values[8] = {0};
  program->SetUniformFloat("uAlpha", 0.25f);
  program->SetAttrib("aPos", values, 2);
  program->SetAttrib("aPos", values, 2, 8);
  program->SetUniformInt("uSrc", 3);
  program->SetUniformMatrix4("uProjMat", values, false, 1);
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
  EXPECT_FLOAT_EQ(value, 0.25f);
  EXPECT_EQ(log.Count("please use this shader before set uniform !"), 3);
  library.ReleasePrograms();
}

// Draws a full-target quad with a V2-style program into a 4 x 4 target; returns pixel 0.
std::vector<uint8_t> DrawQuad(ShaderProgram* program) {
  static const float kVtx[18] = {-1, -1, 0, -1, 1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0, 1, -1, 0};
  static const float kPos[12] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  RenderTarget target;
  target.Init(4, 4);
  target.BindSelf(true);
  program->Use();
  program->SetAttrib("aVtx", kVtx, 3);
  program->SetAttrib("aPos", kPos, 2);
  program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
  program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
  program->SetUniformFloat("uAlpha", 1.0f);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  program->SetAttrib("aVtx", nullptr, 3);
  program->SetAttrib("aPos", nullptr, 2);
  program->Unuse();
  std::vector<uint8_t> rgba(target.GetBufferSize());
  target.FetchABGR(rgba.data());
  target.Restore();
  target.ReleaseTarget();
  rgba.resize(4);
  return rgba;
}

GLuint PlaneTexture(int unit, GLenum format, const std::vector<uint8_t>& value) {
  GLuint texture = 0;
  GlUtil::CreateTexture(&texture, value.data(), format, 1, 1, 0);
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
  glActiveTexture(GL_TEXTURE0);
  return texture;
}

struct ColourCase {
  const char* program;
  std::vector<uint8_t> y;  // luminance plane value
  std::vector<uint8_t> u;  // U plane, or luminance-alpha chroma (first value in alpha)
  std::vector<uint8_t> v;  // V plane; empty for two-plane programs
  uint8_t r, g, b;
};

TEST_F(ShaderTest, YuvProgramsMapBlackAndWhite) {
  const ColourCase cases[] = {
      {"pI420sp", {16}, {128, 128}, {}, 0, 0, 0},
      {"pI420sp", {235}, {128, 128}, {}, 255, 255, 255},
      {"pJ420", {255}, {128}, {128}, 255, 255, 255},
      {"pJ420", {0}, {128}, {128}, 0, 0, 0},
      {"pI420", {255}, {128}, {128}, 255, 255, 255},
      {"pJ420sp", {0}, {128, 128}, {}, 0, 0, 0},
      {"pNV21Full", {255}, {128, 128}, {}, 255, 255, 255},
      // Chroma plane luminance 200, alpha 128: V for the NV12 forms, U for NV21.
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
  GlUtil::CreateTexture(&texture, source, GL_RGBA, 4, 1, GlUtil::kTextureNearest);
  static const float kVtx[12] = {-1, -1, -1, 1, 1, -1, -1, 1, 1, 1, 1, -1};
  static const float kPos[12] = {0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0};
  RenderTarget target;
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
  EXPECT_NEAR(packed[0], 76, 1);
  EXPECT_NEAR(packed[1], 150, 1);
  EXPECT_NEAR(packed[2], 29, 1);
  EXPECT_EQ(packed[3], 255);
  GlUtil::DeleteTextures(&texture, 1);
  library.ReleasePrograms();
}

}  // namespace
}  // namespace avcore
