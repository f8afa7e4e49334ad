// Points, sizes and rectangles of the public interface, as doubles; views in points with the
// origin at the top left, picture sizes in pixels.
#ifndef MORVO_MORVO_GEOMETRY_H_
#define MORVO_MORVO_GEOMETRY_H_

struct MorvoPoint {
  double x = 0;
  double y = 0;
};

struct MorvoSize {
  double width = 0;
  double height = 0;
};

struct MorvoRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

inline double MorvoRectMaxX(const MorvoRect& r) { return r.x + r.width; }
inline double MorvoRectMaxY(const MorvoRect& r) { return r.y + r.height; }
inline bool MorvoRectContains(const MorvoRect& r, MorvoPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

inline bool operator==(const MorvoPoint& a, const MorvoPoint& b) {
  return a.x == b.x && a.y == b.y;
}
inline bool operator==(const MorvoSize& a, const MorvoSize& b) {
  return a.width == b.width && a.height == b.height;
}
inline bool operator==(const MorvoRect& a, const MorvoRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
inline bool operator!=(const MorvoRect& a, const MorvoRect& b) { return !(a == b); }

#endif  // MORVO_MORVO_GEOMETRY_H_
