// Marks the types and functions that libmorvo.so exports. The kit is compiled with hidden
// symbol visibility: everything else stays inside the library.
#ifndef MORVO_MORVO_EXPORT_H_
#define MORVO_MORVO_EXPORT_H_

#define MORVO_EXPORT __attribute__((visibility("default")))

#endif  // MORVO_MORVO_EXPORT_H_
