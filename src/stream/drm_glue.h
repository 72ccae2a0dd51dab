// DRM/KMS capture for the VA-API back-end: the active outputs of the
// machine's cards, the plane that feeds one output's CRTC, and that plane's
// current framebuffer exported as a dmabuf every frame. libdrm is loaded once
// per process, by name, with immediate binding.
//
// Results are 0 for success and a negative code per failing step; the glue's
// own lines go straight to standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stream::drm {

// Where the device nodes and their sysfs entries live: /dev/dri and
// /sys/class/drm on every host. Tests and the test build of the executable
// point them into a tree of their own.
struct Roots {
  std::string dev = "/dev/dri";
  std::string sys = "/sys/class/drm";
};

// One active output.
struct Output {
  int32_t index = 0;  // position in the enumeration, over all cards
  int32_t width = 0;  // the CRTC's active mode
  int32_t height = 0;
  uint32_t crtc_id = 0;
  std::string card_path;       // <dev>/card0 for card 0
  std::string connector_name;  // "HDMIA-1 (card0)"
};

// The capture of one plane. drm_fd is -1 while nothing is open.
struct Capture {
  int32_t drm_fd = -1;
  uint32_t crtc_id = 0;
  uint32_t plane_id = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string card_path;
};

// 0; -1 libdrm does not open; -2 drmPrimeHandleToFD is missing; -3 another
// required function is missing. Once loaded it stays; after a failure nothing
// stays loaded and a later call tries again.
int Load();

// "<type name>-<type-specific number> (card<card>)", e.g. "HDMIA-1 (card0)".
std::string ConnectorName(uint32_t connector_type, uint32_t connector_type_id, int card);

// The connected outputs with an active mode on cards 0..15, at most `max`.
// Empty when libdrm cannot be loaded.
std::vector<Output> Enumerate(const Roots& roots, int max);

// The plane that scans out for the CRTC: the first one that may feed it and
// shows a framebuffer, else the first one that may feed it; 0 when none.
uint32_t FindPrimaryPlane(int fd, uint32_t crtc_id);

// Opens the card and finds the output's plane and mode: 0; -1 the card does
// not open; -2 no plane; -3 no active mode. On failure the reason is in `err`
// and nothing stays open.
int CapInit(Capture& cap, const std::string& card_path, uint32_t crtc_id, std::string* err);

// The plane's current framebuffer as a dmabuf descriptor (-1 on failure),
// with its first plane's pitch, fourcc and modifier: 0; -1 no plane or no
// framebuffer on it; -2 no framebuffer object; -3 no buffer handle; -4 the
// export failed. The caller closes the descriptor.
int CapGrabDmabuf(Capture& cap, int* fd, uint32_t* pitch, uint32_t* format, uint64_t* modifier);

// Closes the card; the record is empty again. Nothing on an empty record.
void CapClose(Capture& cap);

// The render node of a card: "<dev>/card<N>" gives the first "renderD*" entry
// of "<sys>/card<N>/device/drm" as "<dev>/renderD*", else "<dev>/renderD<N+128>";
// any other path is returned unchanged.
std::string FindRenderNode(const std::string& card_path, const Roots& roots = {});

// Both libdrm and the VA-API libraries load.
bool VaapiAvailable();

}  // namespace stream::drm
