// Points and rectangles of the public interface's views, in points, origin at the top left.
#ifndef API_SERVICES_MORVO_GEOMETRY_H_
#define API_SERVICES_MORVO_GEOMETRY_H_

struct MorvoPoint {
  double x = 0;
  double y = 0;
};

struct MorvoRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// This edge lies just outside the rectangle as MorvoRectContains sees it.
inline double MorvoRectMaxX(const MorvoRect& r) { return r.x + r.width; }
inline double MorvoRectMaxY(const MorvoRect& r) { return r.y + r.height; }
// Left and top edges count as inside, right and bottom do not: with x 10 and width 5, 10 is in and
// 15 is out. Adjacent rectangles thus share no point, and a zero width or height contains none.
inline bool MorvoRectContains(const MorvoRect& r, MorvoPoint p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

inline bool operator==(const MorvoPoint& a, const MorvoPoint& b) {
  return a.x == b.x && a.y == b.y;
}
// Compares doubles exactly, with no tolerance, so values that differ by rounding are unequal.
inline bool operator==(const MorvoRect& a, const MorvoRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
inline bool operator!=(const MorvoRect& a, const MorvoRect& b) { return !(a == b); }

#endif  // API_SERVICES_MORVO_GEOMETRY_H_
