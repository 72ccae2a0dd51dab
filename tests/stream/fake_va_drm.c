/* A stand-in for libva-drm.so.2: any descriptor gives a display. */
#include <stddef.h>

static int display_token;

void* vaGetDisplayDRM(int fd) { return fd >= 0 ? &display_token : NULL; }
