/*
 * Holds the GLSL ES text of the programs, one vertex and one fragment half per table row, as C
 * strings with static storage. Macros paste the YUV, merge, chroma and beauty variants together
 * from string literals, so a colour matrix or blend formula is settled at compile time and costs
 * no branch while drawing. The two halves of a row have to agree on their varyings, and the
 * attribute and uniform names inside the strings are an interface to the code that sets them. One
 * row leaves its fragment null; BeautyFragmentSource supplies that text once it is known whether
 * the renderer is low-end.
 */
#include "render/shader_sources.h"

namespace {

// Full-target quad without transforms.
const char kV1[] =
    "attribute vec2 aPos;\n"
    "varying vec2 texCoord;\n"
    "void main() {\n"
    "  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);\n"
    "  texCoord = aPos;\n"
    "}\n";

// Mesh quad through the projection; the texture matrix carries mirror, rotation and crop.
const char kV2[] =
    "attribute vec2 aPos;\n"
    "attribute vec3 aVtx;\n"
    "uniform mat4 uProjMat;\n"
    "uniform mat4 uTxtMat;\n"
    "varying vec2 texCoord;\n"
    "void main() {\n"
    "  gl_Position = uProjMat * vec4(aVtx, 1.0);\n"
    "  texCoord = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;\n"
    "}\n";

// Coloured quads: the position goes through the projection, but the texture coordinate passes
// through without a matrix, so aPos must already be in the texture's own range. The colour is
// interpolated between the vertices, which lets a single draw call tint or fade many quads
// differently; kParticle multiplies it in.
const char kV3[] =
    "attribute vec2 aPos;\n"
    "attribute vec3 aVtx;\n"
    "attribute vec4 aColor;\n"
    "uniform mat4 uProjMat;\n"
    "varying vec2 texCoord;\n"
    "varying vec4 vColor;\n"
    "void main() {\n"
    "  gl_Position = uProjMat * vec4(aVtx, 1.0);\n"
    "  texCoord = aPos;\n"
    "  vColor = aColor;\n"
    "}\n";

// Petals drawn as points, lit and faded by distance and depth of field.
const char kV4[] =
    "uniform mat4 uProjMat;\n"
    "uniform mat4 uLookMat;\n"
    "uniform float uLength;\n"
    "uniform vec3 uOffset;\n"
    "uniform vec3 uDOF;\n"
    "uniform vec3 uFade;\n"
    "attribute vec4 aPosSak;\n"
    "attribute vec3 aEulerSak;\n"
    "varying vec3 vRot0;\n"
    "varying vec3 vRot1;\n"
    "varying vec3 vRot2;\n"
    "varying vec2 vLight;\n"  // diffuse, specular
    "varying vec3 vFade;\n"   // rstop, near fade, distance fade
    "void main() {\n"
    "  vec4 p = uLookMat * vec4(aPosSak.xyz + uOffset, 1.0);\n"
    "  gl_Position = uProjMat * p;\n"
    "  gl_PointSize = aPosSak.w * uProjMat[1][1] / -p.z * uLength * 0.5;\n"
    "  float d = length(p.xyz);\n"
    "  float nearFade = smoothstep(0.0, 1.0, (d - 0.1) / uFade.z);\n"
    "  vec3 c = cos(aEulerSak);\n"
    "  vec3 s = sin(aEulerSak);\n"
    "  mat3 rx = mat3(1.0, 0.0, 0.0, 0.0, c.x, s.x, 0.0, -s.x, c.x);\n"
    "  mat3 ry = mat3(c.y, 0.0, -s.y, 0.0, 1.0, 0.0, s.y, 0.0, c.y);\n"
    "  mat3 rz = mat3(c.z, s.z, 0.0, -s.z, c.z, 0.0, 0.0, 0.0, 1.0);\n"
    "  mat3 r = rx * ry * rz;\n"
    "  const vec3 light = vec3(0.6917144638660746, 0.6917144638660746, -0.20751433915982237);\n"
    "  vec3 normal = r[2];\n"
    "  if (dot(light, normal) < 0.0) normal = -normal;\n"
    "  vRot0 = vec3(r[0].x, r[1].x, r[2].x);\n"
    "  vRot1 = vec3(r[0].y, r[1].y, r[2].y);\n"
    "  vRot2 = vec3(r[0].z, r[1].z, r[2].z);\n"
    "  float diffuse = 0.4 + dot(light, normal);\n"
    "  vec3 eye = normalize(-p.xyz);\n"
    "  float specular = 0.0;\n"
    "  if (dot(eye, normal) > 0.0) {\n"
    "    specular = pow(max(dot(normalize(eye + light), normal), 0.0), 20.0);\n"
    "  }\n"
    "  vLight = vec2(diffuse, specular);\n"
    "  float rstop = sqrt(clamp((abs(d - uDOF.x) - uDOF.y) / uDOF.z, 0.0, 1.0));\n"
    "  float distFade = min(1.0, exp((uFade.x - d) * 0.69315 / uFade.y));\n"
    "  vFade = vec3(rstop, nearFade, distFade);\n"
    "}\n";

// Full-target quad that also works out the blur's step. A step is 1/800 of the picture's width, so
// the blur grows with the picture: on one 1600 pixels wide it spans two pixels. The vertical step
// is scaled by uAspect; given as width over height, 16:9 makes it 1.78/800 of the height, the same
// distance in pixels as the horizontal step.
const char kV5[] =
    "attribute vec2 aPos;\n"
    "uniform float uAspect;\n"
    "varying vec2 texCoord;\n"
    "varying vec2 vStep;\n"
    "void main() {\n"
    "  gl_Position = vec4(aPos * 2.0 - 1.0, 0.0, 1.0);\n"
    "  texCoord = aPos;\n"
    "  vStep = vec2(1.0 / 800.0, uAspect / 800.0);\n"
    "}\n";

// Four horizontal neighbours per output pixel: packed luma.
const char kV6[] =
    "uniform float uImageWidth;\n"
    "attribute vec2 aVtx;\n"
    "attribute vec2 aPos;\n"
    "varying vec2 tc0;\n"
    "varying vec2 tc1;\n"
    "varying vec2 tc2;\n"
    "varying vec2 tc3;\n"
    "void main() {\n"
    "  gl_Position = vec4(aVtx, 0.0, 1.0);\n"
    "  tc0 = aPos + vec2(-1.5 / uImageWidth, 0.0);\n"
    "  tc1 = aPos + vec2(-0.5 / uImageWidth, 0.0);\n"
    "  tc2 = aPos + vec2(0.5 / uImageWidth, 0.0);\n"
    "  tc3 = aPos + vec2(1.5 / uImageWidth, 0.0);\n"
    "}\n";

// Packed chroma: four samples over two rows.
const char kV7[] =
    "uniform float uImageWidth;\n"
    "attribute vec2 aVtx;\n"
    "attribute vec2 aPos;\n"
    "varying vec2 tc0;\n"
    "varying vec2 tc1;\n"
    "varying vec2 tc2;\n"
    "varying vec2 tc3;\n"
    "void main() {\n"
    "  gl_Position = vec4(aVtx, 0.0, 1.0);\n"
    "  tc0 = aPos + vec2(-2.0 / uImageWidth, -1.0 / 640.0);\n"
    "  tc1 = aPos + vec2(-1.0 / uImageWidth, -1.0 / 640.0);\n"
    "  tc2 = aPos + vec2(1.0 / uImageWidth, 1.0 / 640.0);\n"
    "  tc3 = aPos + vec2(2.0 / uImageWidth, 1.0 / 640.0);\n"
    "}\n";

// Two taps per output pixel for interleaved chroma. When the target is a quarter of uImageWidth
// wide, an output pixel covers four source columns and its centre is the edge between the second
// and third. One texel to either side is then the edge inside the left pair and inside the right
// pair, where linear filtering averages the two columns of a pair.
const char kV8[] =
    "uniform float uImageWidth;\n"
    "attribute vec2 aVtx;\n"
    "attribute vec2 aPos;\n"
    "varying vec2 tc0;\n"
    "varying vec2 tc1;\n"
    "void main() {\n"
    "  gl_Position = vec4(aVtx, 0.0, 1.0);\n"
    "  tc0 = aPos - vec2(1.0 / uImageWidth, 0.0);\n"
    "  tc1 = aPos + vec2(1.0 / uImageWidth, 0.0);\n"
    "}\n";

// As V2 plus a vertically flipped coordinate for the YUV picture and mask planes.
const char kV9[] =
    "attribute vec2 aPos;\n"
    "attribute vec3 aVtx;\n"
    "uniform mat4 uProjMat;\n"
    "uniform mat4 uTxtMat;\n"
    "varying vec2 texCoord;\n"
    "varying vec2 texCoord2;\n"
    "void main() {\n"
    "  gl_Position = uProjMat * vec4(aVtx, 1.0);\n"
    "  texCoord = (uTxtMat * vec4(aPos, 0.0, 1.0)).xy;\n"
    "  texCoord2 = vec2(texCoord.x, 1.0 - texCoord.y);\n"
    "}\n";

// Plain copy at high precision, shared by three rows of the table: two use it with the full-target
// quad, one with the projected mesh.
const char kCopyHigh[] =
    "precision highp float;\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D uSrc;\n"
    "void main() { gl_FragColor = texture2D(uSrc, texCoord); }\n";

// Copy that exchanges red and blue and keeps green and alpha: (0.2, 0.4, 0.6, 1) becomes (0.6,
// 0.4, 0.2, 1). Running it twice gives back the original.
const char kSwapHigh[] =
    "precision highp float;\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D uSrc;\n"
    "void main() { gl_FragColor = texture2D(uSrc, texCoord).bgra; }\n";

// Fades the picture through alpha alone. The colour is left unscaled, so the fade shows correctly
// with a blend that multiplies by source alpha; a blend made for premultiplied colour would keep
// adding the full colour.
const char kSpirit[] =
    "precision highp float;\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D uSrc;\n"
    "uniform float uAlpha;\n"
    "void main() {\n"
    "  vec4 c = texture2D(uSrc, texCoord);\n"
    "  gl_FragColor = vec4(c.rgb, c.a * uAlpha);\n"
    "}\n";

// Tints the texture by the interpolated vertex colour. Alpha is multiplied as well, so a vertex
// alpha of 0.5 halves the texture's own alpha and a colour of all ones leaves the texture as it
// is.
const char kParticle[] =
    "precision highp float;\n"
    "varying vec2 texCoord;\n"
    "varying vec4 vColor;\n"
    "uniform sampler2D uSrc;\n"
    "void main() { gl_FragColor = texture2D(uSrc, texCoord) * vColor; }\n";

// Shapes a petal inside a point sprite. The line through the fragment along the view axis is met
// with the petal's plane, solving z from p.x*n.x + p.y*n.y + z*n.z = 0, so a petal seen edge-on is
// discarded before the division. toPetal has the rows of the vertex shader's rotation as columns,
// which makes it the inverse. r is 0 on the outline and negative inside; with rstop 0.2, edge
// falls from 1 at r = -0.2 through 0.5 at 0 to 0 at 0.2. A tiny rstop gives a hard edge and avoids
// dividing by zero.
const char kSakura[] =
    "precision highp float;\n"
    "varying vec3 vRot0;\n"
    "varying vec3 vRot1;\n"
    "varying vec3 vRot2;\n"
    "varying vec2 vLight;\n"
    "varying vec3 vFade;\n"
    "void main() {\n"
    "  vec2 p = (gl_PointCoord - 0.5) * 2.0;\n"
    "  mat3 toPetal = mat3(vRot0, vRot1, vRot2);\n"
    "  vec3 n = vec3(vRot0.z, vRot1.z, vRot2.z);\n"
    "  if (abs(n.z) < 0.0001) discard;\n"
    "  vec3 onPlane = vec3(p, -(p.x * n.x + p.y * n.y) / n.z);\n"
    "  vec2 coord = (toPetal * onPlane).xy;\n"
    "  coord.x = -coord.x;\n"
    "  const float cs = 0.965925826289068;\n"
    "  const float sn = 0.258819045102521;\n"
    "  coord = vec2(cs * coord.x - sn * coord.y, sn * coord.x + cs * coord.y);\n"
    "  vec2 centre = vec2(0.065, 0.024) * 0.5;\n"
    "  vec2 radii = (coord.x < centre.x ? vec2(0.36, 0.96) : vec2(0.58, 0.96)) * 0.5;\n"
    "  float r = length((coord - centre) / radii) - 1.0;\n"
    "  float rstop = vFade.x;\n"
    "  if (r > rstop) discard;\n"
    "  float g = pow(max(coord.y * 0.5 + 0.5, 0.0), 0.35);\n"
    "  vec3 colour = mix(vec3(1.0, 0.8, 0.75), vec3(1.0, 0.9, 0.87), r) * vec3(1.0, g, g);\n"
    "  colour *= mix(0.8, 1.0, pow(abs(coord.x), 0.3));\n"
    "  colour = colour * vLight.x + vLight.y;\n"
    "  colour = mix(vec3(0.08, 0.03, 0.06), colour, vFade.z);\n"
    "  float edge = rstop > 0.001 ? 0.5 - r / (2.0 * rstop) : 1.0;\n"
    "  float alpha = smoothstep(0.0, 1.0, edge) * vFade.y;\n"
    "  gl_FragColor = vec4(colour * 0.92, alpha);\n"
    "}\n";

// Weighted blur of the pixel and ten neighbours on two rings. The weights are 2 + 4 * 1.5 + 6 * 1
// = 14, the divisor, so a flat area keeps its colour; a tap added or reweighted needs a new
// divisor. uStrength mixes from the untouched pixel at 0 to the full blur at 1, and alpha stays
// that of the centre.
const char kBlurRelay[] =
    "precision mediump float;\n"
    "varying vec2 texCoord;\n"
    "varying vec2 vStep;\n"
    "uniform sampler2D uSrc;\n"
    "uniform float uStrength;\n"
    "void main() {\n"
    "  vec4 k = texture2D(uSrc, texCoord);\n"
    "  vec4 sum = k * 2.0;\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(0.0, -3.0)) * 1.5;\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(0.0, 3.0)) * 1.5;\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(-3.0, 0.0)) * 1.5;\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(3.0, 0.0)) * 1.5;\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(2.0, 6.0));\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(6.0, 2.0));\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(4.0, -5.0));\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(-2.0, -6.0));\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(-6.0, -2.0));\n"
    "  sum += texture2D(uSrc, texCoord + vStep * vec2(-4.0, 5.0));\n"
    "  vec4 n = sum / 14.0;\n"
    "  gl_FragColor = vec4(k.rgb * (1.0 - uStrength) + n.rgb * uStrength, k.a);\n"
    "}\n";

// Three planes, one 8-bit value each, to RGB through the matrix given by its columns.
#define YUV3_FRAGMENT(c0, c1, c2)                            \
  "precision mediump float;\n"                               \
  "varying vec2 texCoord;\n"                                 \
  "uniform sampler2D uTxtY;\n"                               \
  "uniform sampler2D uTxtU;\n"                               \
  "uniform sampler2D uTxtV;\n"                               \
  "void main() {\n"                                          \
  "  vec3 yuv = vec3(texture2D(uTxtY, texCoord).r,\n"        \
  "                  texture2D(uTxtU, texCoord).r - 0.5,\n"  \
  "                  texture2D(uTxtV, texCoord).r - 0.5);\n" \
  "  gl_FragColor = vec4(mat3(" c0 ", " c1 ", " c2           \
  ") * yuv, 1.0);\n"                                         \
  "}\n"

// A matrix is three strings, its columns for Y, Cb and Cr, because mat3 fills column by column.
// Commas inside the quotes do not split macro arguments, those between the strings do. Read
// across, the rows are R = Y + 1.4022 Cr, G = Y - 0.343 Cb - 0.7145 Cr and B = Y + 1.771 Cb. With
// both chroma values at 0 this gives R = G = B = Y, so greys stay grey.
#define MATRIX_A "1.0, 1.0, 1.0", "0.0, -0.343, 1.771", "1.4022, -0.7145, 0.0"
// BT.709 weights for full-range samples. MERGE_FRAGMENT spells out the same nine numbers in its
// own text, so a change here does not reach the merge shaders.
#define MATRIX_B "1.0, 1.0, 1.0", "0.0, -0.18732, 1.8556", "1.57481, -0.46813, 0.0"
// BT.601 full-range weights, close to matrix A: at Cb = 0.5 blue rises by 0.8825 here and by
// 0.8855 there.
#define MATRIX_K "1.0, 1.0, 1.0", "0.0, -0.343, 1.765", "1.4, -0.711, 0.0"
// BT.601 weights for video-range samples, larger because chroma spans 224 of the 255 steps. Luma
// needs its own stretch before the matrix, which kI420sp supplies: (y - 0.062745) * 1.164 takes
// 16/255 to 0 and 235/255 to about 1.
#define MATRIX_D "1.0, 1.0, 1.0", "0.0, -0.391, 2.018", "1.596, -0.813, 0.0"

// The extra step is needed because a matrix name counts as one argument when a macro call is
// matched. Here the name is expanded as it is substituted, and the rescan then sees three
// arguments for the next macro. YUV3_FRAGMENT(MATRIX_A) written directly would fail for want of
// two arguments.
#define YUV3(m) YUV3_FRAGMENT_I(m)
#define YUV3_FRAGMENT_I(c0, c1, c2) YUV3_FRAGMENT(c0, c1, c2)

// Luma is used as read, so 0 is black and 1 is white. For y = 0.5, Cb = 0 and Cr = 0.1 after the
// 0.5 is taken off, the result is about (0.64, 0.43, 0.5).
const char kI420[] = YUV3(MATRIX_A);
// Differs from kI420 in the matrix alone; the plane layout and the samplers are the same.
const char kJ420[] = YUV3(MATRIX_B);
// Full-size chroma planes need no other sampling code: texture coordinates are normalised, so the
// one texCoord finds the matching spot in a plane of any size.
const char kJ444[] = YUV3(MATRIX_K);

// Two planes: luma and a luminance-alpha chroma plane, which gives the first byte of each
// chroma pair in r (and g, b) and the second in a. `u` and `v` pick the channels; `y` maps
// the luma value.
#define YUV2_FRAGMENT(y, u, v, c0, c1, c2)         \
  "precision mediump float;\n"                     \
  "varying vec2 texCoord;\n"                       \
  "uniform sampler2D uTxtY;\n"                     \
  "uniform sampler2D uTxtUV;\n"                    \
  "void main() {\n"                                \
  "  vec4 uv = texture2D(uTxtUV, texCoord);\n"     \
  "  float y = texture2D(uTxtY, texCoord).r;\n"    \
  "  vec3 yuv = vec3(" y ", uv." u " - 0.5, uv." v \
  " - 0.5);\n"                                     \
  "  gl_FragColor = vec4(mat3(" c0 ", " c1 ", " c2 \
  ") * yuv, 1.0);\n"                               \
  "}\n"
// Same indirection as YUV3: four arguments go in, and the matrix name opens into three, making the
// six that the next macro takes. The y, u and v arguments are strings pasted into the shader,
// where "y" refers to the local variable that holds the luma sample.
#define YUV2(y, u, v, m) YUV2_FRAGMENT_I(y, u, v, m)
#define YUV2_FRAGMENT_I(y, u, v, c0, c1, c2) YUV2_FRAGMENT(y, u, v, c0, c1, c2)

// NV12 stores Cb first (read from r), NV21 Cr first (read from r). pNV21Full draws NV12 and
// pNV21Bt601 NV21, both BT.601 full range like every YUV picture the kit takes in; pJ420sp the
// Cr-first J420sp form (BT.709 full range).
const char kI420sp[] = YUV2("(y - 0.062745) * 1.164", "r", "a", MATRIX_D);
const char kJ420sp[] = YUV2("y", "a", "r", MATRIX_B);
const char kNV21Full[] = YUV2("y", "r", "a", MATRIX_K);
// Exchanging the two letters is the whole difference from kNV21Full. With the wrong one of the
// pair, red and blue tints trade places while greys still look right.
const char kNV21Bt601[] = YUV2("y", "a", "r", MATRIX_K);

// Copy at medium precision, used by two rows of the table that differ in name alone.
const char kRGBA[] =
    "precision mediump float;\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D uSrc;\n"
    "void main() { gl_FragColor = texture2D(uSrc, texCoord); }\n";

// Red and blue are exchanged in the shader, so the bytes can be uploaded in their stored order
// with no pass over them on the CPU. Same result as kSwapHigh, at medium precision.
const char kBGRA[] =
    "precision mediump float;\n"
    "varying vec2 texCoord;\n"
    "uniform sampler2D uSrc;\n"
    "void main() {\n"
    "  vec4 c = texture2D(uSrc, texCoord);\n"
    "  gl_FragColor = vec4(c.b, c.g, c.r, c.a);\n"
    "}\n";

// Blends of the source with a YUV picture (matrix B) and a mask plane at the flipped
// coordinate. `mask` names the mask sampler, `blend` the output colour.
#define MERGE_FRAGMENT(mask, blend)                                                          \
  "precision mediump float;\n"                                                               \
  "varying vec2 texCoord;\n"                                                                 \
  "varying vec2 texCoord2;\n"                                                                \
  "uniform sampler2D uSrc;\n"                                                                \
  "uniform sampler2D uTxtY;\n"                                                               \
  "uniform sampler2D uTxtU;\n"                                                               \
  "uniform sampler2D uTxtV;\n"                                                               \
  "uniform sampler2D uTxtY1;\n"                                                              \
  "void main() {\n"                                                                          \
  "  vec4 s = texture2D(uSrc, texCoord);\n"                                                  \
  "  vec3 yuv = vec3(texture2D(uTxtY, texCoord2).r,\n"                                       \
  "                  texture2D(uTxtU, texCoord2).r - 0.5,\n"                                 \
  "                  texture2D(uTxtV, texCoord2).r - 0.5);\n"                                \
  "  vec3 rgb = mat3(1.0, 1.0, 1.0, 0.0, -0.18732, 1.8556, 1.57481, -0.46813, 0.0) * yuv;\n" \
  "  float m = texture2D(" mask                                                              \
  ", texCoord2).r;\n"                                                                        \
  "  gl_FragColor = vec4(" blend                                                             \
  ", s.a);\n"                                                                                \
  "}\n"

// Screen blend: black in the picture leaves the source alone, white turns it white, and 0.5 over
// 0.5 gives 0.75. The result stays within 0 to 1 for inputs in that range, and the mask value has
// no part in it.
const char kMerScreen[] =
    MERGE_FRAGMENT("uTxtY1", "vec3(1.0) - (vec3(1.0) - s.rgb) * (vec3(1.0) - rgb)");
// The mask darkens the source, then the picture is added at full weight, so the picture has to be
// black where the mask is 0 or it shows there too. Source 0.6, mask 0.5 and picture 0.2 give 0.5.
const char kMerMinus[] = MERGE_FRAGMENT("uTxtY1", "s.rgb * (1.0 - m) + rgb");
const char kMerDark[] = MERGE_FRAGMENT("uTxtY", "s.rgb * m");
// Plain sum. It can pass 1, as 0.7 + 0.5 = 1.2 does; a normalised 8-bit target clamps that to 1
// when it is written.
const char kMerAdd[] = MERGE_FRAGMENT("uTxtY1", "s.rgb + rgb");
// Ordinary mix by the mask: 0 keeps the source, 1 shows the picture, and source 0.2 with picture
// 0.8 at mask 0.25 gives 0.15 + 0.2 = 0.35.
const char kMerSimple[] = MERGE_FRAGMENT("uTxtY1", "s.rgb * (1.0 - m) + rgb * m");

// Packs the luma of four neighbouring pixels into the four channels of one, so a row of 1280 luma
// bytes takes 320 RGBA pixels and can be read back as a plain byte plane. The weights add up to 1
// and there is no offset, so black gives 0 and white gives 1.
const char kRGBToY[] =
    "precision highp float;\n"
    "varying vec2 tc0;\n"
    "varying vec2 tc1;\n"
    "varying vec2 tc2;\n"
    "varying vec2 tc3;\n"
    "uniform sampler2D uSrc;\n"
    "const vec3 kY = vec3(0.299, 0.587, 0.114);\n"
    "void main() {\n"
    "  gl_FragColor = vec4(dot(texture2D(uSrc, tc0).rgb, kY), dot(texture2D(uSrc, tc1).rgb, kY),\n"
    "                      dot(texture2D(uSrc, tc2).rgb, kY), dot(texture2D(uSrc, tc3).rgb, kY));\n"
    "}\n";

// Packs four chroma samples into one pixel, with the weights pasted in as a string. Both sets used
// below add up to 0, so a grey gives 0 and the final 0.5 moves it to the neutral middle; without
// that, negative chroma would be cut off at 0 in an 8-bit target.
#define CHROMA4_FRAGMENT(coefficients)                                \
  "precision highp float;\n"                                          \
  "varying vec2 tc0;\n"                                               \
  "varying vec2 tc1;\n"                                               \
  "varying vec2 tc2;\n"                                               \
  "varying vec2 tc3;\n"                                               \
  "uniform sampler2D uSrc;\n"                                         \
  "const vec3 kC = vec3(" coefficients                                \
  ");\n"                                                              \
  "void main() {\n"                                                   \
  "  gl_FragColor = vec4(dot(texture2D(uSrc, tc0).rgb, kC),\n"        \
  "                      dot(texture2D(uSrc, tc1).rgb, kC),\n"        \
  "                      dot(texture2D(uSrc, tc2).rgb, kC),\n"        \
  "                      dot(texture2D(uSrc, tc3).rgb, kC)) + 0.5;\n" \
  "}\n"

// Blue difference: pure blue gives 0.439 + 0.5 = 0.939, pure red 0.352.
const char kRGBToU[] = CHROMA4_FRAGMENT("-0.148, -0.291, 0.439");
// Red difference: pure red gives 0.939, pure blue 0.429.
const char kRGBToV[] = CHROMA4_FRAGMENT("0.439, -0.368, -0.071");

// Writes U, V, U, V into one pixel, two chroma pairs with U first, so the bytes read back are an
// interleaved plane and not two separate ones. Pairs with kV8, which supplies one tap per chroma
// pair.
const char kRGBToUV[] =
    "precision highp float;\n"
    "varying vec2 tc0;\n"
    "varying vec2 tc1;\n"
    "uniform sampler2D uSrc;\n"
    "const vec3 kU = vec3(-0.148, -0.291, 0.439);\n"
    "const vec3 kV = vec3(0.439, -0.368, -0.071);\n"
    "void main() {\n"
    "  vec3 a = texture2D(uSrc, tc0).rgb;\n"
    "  vec3 b = texture2D(uSrc, tc1).rgb;\n"
    "  gl_FragColor = vec4(dot(a, kU), dot(a, kV), dot(b, kU), dot(b, kV)) + 0.5;\n"
    "}\n";

// Beauty filter, common head: skin smoothing by a green-channel high pass.
#define BEAUTY_HEAD                                                         \
  "precision highp float;\n"                                                \
  "varying vec2 texCoord;\n"                                                \
  "uniform sampler2D uSrc;\n"                                               \
  "uniform vec2 uStep;\n"                                                   \
  "uniform float uStrength;\n"                                              \
  "uniform vec4 uParam;\n"                                                  \
  "float tap(vec2 o) { return texture2D(uSrc, texCoord + o * uStep).g; }\n" \
  "float hardLight(float h) {\n"                                            \
  "  return h <= 0.5 ? 2.0 * h * h : 1.0 - 2.0 * (1.0 - h) * (1.0 - h);\n"  \
  "}\n"

// Steps 3 to 6: luminance weight, sharpened value, screen, lighten and soft-light mixes.
#define BEAUTY_BLEND                                                 \
  "  float a = pow(dot(q, vec3(0.299, 0.587, 0.114)), uParam.r);\n"  \
  "  vec3 s = q + (q - vec3(h)) * a * 0.1;\n"                        \
  "  s = clamp(pow(max(s, vec3(0.0)), vec3(uParam.g)), 0.0, 1.0);\n" \
  "  vec3 screen = vec3(1.0) - (vec3(1.0) - s) * (vec3(1.0) - q);\n" \
  "  vec3 lighten = max(s, q);\n"                                    \
  "  vec3 soft = 2.0 * q * s + q * q - 2.0 * q * q * s;\n"           \
  "  vec3 o = mix(q, screen, a);\n"                                  \
  "  o = mix(o, lighten, a);\n"                                      \
  "  o = mix(o, soft, uParam.b);\n"

// The blur weights are 20 + 4 * 4 + 6 * 2 + 8 = 56, so on flat skin blur equals q.g and h is 0.5,
// which hardLight leaves unchanged. Detail is driven to the ends: 0.6 goes 0.68, 0.795, 0.916,
// 0.986 and nearly 1 in five rounds. BEAUTY_BLEND reads q and h by name and declares a, s, screen,
// lighten, soft and o, so those names must stay free before it. o * sm treats o as a row, so an
// output channel is o dotted with a column of sm. uStrength 0 returns the input colour.
const char kBeauty18[] = BEAUTY_HEAD
    "void main() {\n"
    "  vec3 q = texture2D(uSrc, texCoord).rgb;\n"
    "  float blur = q.g * 20.0;\n"
    "  blur += (tap(vec2(0.0, -3.0)) + tap(vec2(0.0, 3.0)) + tap(vec2(-3.0, 0.0)) +\n"
    "           tap(vec2(3.0, 0.0))) * 4.0;\n"
    "  blur += (tap(vec2(2.0, 6.0)) + tap(vec2(6.0, 2.0)) + tap(vec2(4.0, -5.0)) +\n"
    "           tap(vec2(-2.0, -6.0)) + tap(vec2(-6.0, -2.0)) + tap(vec2(-4.0, 5.0))) * 2.0;\n"
    "  blur += tap(vec2(4.0, 9.0)) + tap(vec2(9.0, 4.0)) + tap(vec2(9.0, -4.0)) +\n"
    "          tap(vec2(4.0, -9.0)) + tap(vec2(-4.0, -9.0)) + tap(vec2(-9.0, -4.0)) +\n"
    "          tap(vec2(-9.0, 4.0)) + tap(vec2(-4.0, 9.0));\n"
    "  blur /= 56.0;\n"
    "  float h = q.g - blur + 0.5;\n"
    "  for (int i = 0; i < 5; ++i) h = hardLight(h);\n" BEAUTY_BLEND
    "  mat3 sm = mat3(1.1102, -0.0598, -0.061, -0.0774, 1.0826, -0.1186,\n"
    "                 -0.0228, -0.0228, 1.1772);\n"
    "  vec3 sat = clamp(o * sm, 0.0, 1.0);\n"
    "  o = mix(o, sat, uParam.a);\n"
    "  gl_FragColor = vec4(mix(q, o, uStrength), 1.0);\n"
    "}\n";

// Same method with the outer ring of eight taps left out and four sharpening rounds, which take
// 0.6 to 0.986. The weights add up to 1 within rounding, so flat areas still give h = 0.5. There
// is no saturation step, and uParam.a therefore has no effect here.
const char kBeauty10[] = BEAUTY_HEAD
    "void main() {\n"
    "  vec3 q = texture2D(uSrc, texCoord).rgb;\n"
    "  float blur = q.g * (1.0 / 3.0);\n"
    "  blur += tap(vec2(0.0, -3.0)) * 0.104166 + tap(vec2(0.0, 3.0)) * 0.104166;\n"
    "  blur += tap(vec2(-3.0, 0.0)) * 0.104167 + tap(vec2(3.0, 0.0)) * 0.104167;\n"
    "  blur += tap(vec2(2.0, 6.0)) * 0.041666 + tap(vec2(6.0, 2.0)) * 0.041667;\n"
    "  blur += tap(vec2(4.0, -5.0)) * 0.041666 + tap(vec2(-2.0, -6.0)) * 0.041667;\n"
    "  blur += tap(vec2(-6.0, -2.0)) * 0.041666 + tap(vec2(-4.0, 5.0)) * 0.041667;\n"
    "  float h = q.g - blur + 0.5;\n"
    "  for (int i = 0; i < 4; ++i) h = hardLight(h);\n" BEAUTY_BLEND
    "  gl_FragColor = vec4(mix(q, o, uStrength), 1.0);\n"
    "}\n";

}  // namespace

// Rows pair halves by varying: a fragment half may read just what its vertex half writes, so kV9
// goes with the merge shaders for texCoord2, and the packing shaders need tc0 and onward. A
// mismatch shows up when the program is linked, not when this compiles. The extern declaration in
// the header gives this const array external linkage.
const ShaderSource kShaderSources[] = {
    {"pCommon", kV1, kCopyHigh},
    {"pBasic", kV1, kCopyHigh},
    {"pColorExchange", kV1, kSwapHigh},
    {"pPreview", kV2, kCopyHigh},
    {"pPreviewBty", kV2, nullptr},
    {"pSpirit", kV2, kSpirit},
    {"pParticle", kV3, kParticle},
    {"pSakura", kV4, kSakura},
    {"pBlurRelay", kV5, kBlurRelay},
    {"pI420", kV2, kI420},
    {"pJ420", kV2, kJ420},
    {"pJ444", kV2, kJ444},
    {"pI420sp", kV2, kI420sp},
    {"pJ420sp", kV2, kJ420sp},
    {"pNV21Full", kV2, kNV21Full},
    {"pNV21Bt601", kV2, kNV21Bt601},
    {"pRGBA", kV2, kRGBA},
    {"pRGBAnormal", kV2, kRGBA},
    {"pBGRA", kV2, kBGRA},
    {"pMerScreen", kV9, kMerScreen},
    {"pMerMinus", kV9, kMerMinus},
    {"pMerDark", kV9, kMerDark},
    {"pMerAdd", kV9, kMerAdd},
    {"pMerSimple", kV9, kMerSimple},
    {"pRGBToY", kV6, kRGBToY},
    {"pRGBToU", kV7, kRGBToU},
    {"pRGBToV", kV7, kRGBToV},
    {"pRGBToUV", kV8, kRGBToUV},
};

// Has to be worked out here, where the array's length is known; the header declares the array
// without one, so sizeof would not compile elsewhere. New rows are counted without further edits.
const size_t kShaderSourceCount = sizeof(kShaderSources) / sizeof(kShaderSources[0]);

// Both forms declare the same uniforms and read just texCoord, so either can fill the null
// fragment beside kV2 without other changes. The pointer is to static text and must not be freed.
const char* BeautyFragmentSource(bool low_end) { return low_end ? kBeauty10 : kBeauty18; }
