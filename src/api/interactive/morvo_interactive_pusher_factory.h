// The interactive pusher's factory for the public pusher. The public pusher installs it on its
// way to every pusher it makes, so a program that links the kit's libraries and reaches the
// public pusher has interactive mode, whatever its linker keeps.
#ifndef API_INTERACTIVE_MORVO_INTERACTIVE_PUSHER_FACTORY_H_
#define API_INTERACTIVE_MORVO_INTERACTIVE_PUSHER_FACTORY_H_

// Installs the factory unless one is installed already (a test's stays).
void MorvoInstallInteractivePusherFactory();

#endif  // API_INTERACTIVE_MORVO_INTERACTIVE_PUSHER_FACTORY_H_
