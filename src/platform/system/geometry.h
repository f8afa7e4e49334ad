// Stand-in for the platform's geometry value: a size in points or pixels, as doubles.
#ifndef PLATFORM_SYSTEM_GEOMETRY_H_
#define PLATFORM_SYSTEM_GEOMETRY_H_

namespace platform {

struct Size {
  double width = 0;
  double height = 0;
};

inline bool operator==(const Size& a, const Size& b) {
  return a.width == b.width && a.height == b.height;
}

}  // namespace platform

#endif  // PLATFORM_SYSTEM_GEOMETRY_H_
