// An error record of the screen-share classes: domain, code and a text for people.
#ifndef SCREENSHARE_QIV_ERROR_H_
#define SCREENSHARE_QIV_ERROR_H_

#include <cstdint>
#include <string>

struct QivError {
  std::string domain;
  int64_t code = 0;
  std::string reason;
};

#endif  // SCREENSHARE_QIV_ERROR_H_
