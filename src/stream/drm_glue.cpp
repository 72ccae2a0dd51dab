/*
 * Loads libdrm at run time and uses it to find the active outputs of cards 0 to 15, the plane that
 * scans out a given CRTC, and that plane's current framebuffer as a dmabuf descriptor. Load fills
 * the process-wide function table once under a mutex. Each entry point either calls Load first or,
 * as CapGrabDmabuf does, checks g_loaded. CapInit opens a card and records its descriptor, plane
 * and mode in a Capture; CapGrabDmabuf then exports one framebuffer per call, and CapClose
 * releases the descriptor. libdrm objects are held in unique_ptrs whose deleter calls the matching
 * free function.
 */
#include "stream/drm_glue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/dynlib.h"
#include "stream/glue_line.h"
#include "stream/vaapi_encoder.h"

namespace stream::drm {
namespace {

// The libdrm functions, resolved once.
struct Table {
  // Load fails with a code of its own when this one is missing. The getters named in Load's final
  // check are also required; every other entry may stay null and is checked where it is called.
  int (*drmPrimeHandleToFD)(int, uint32_t, uint32_t, int*) = nullptr;
  void (*drmModeFreeResources)(drmModeResPtr) = nullptr;
  void (*drmModeFreeConnector)(drmModeConnectorPtr) = nullptr;
  void (*drmModeFreeCrtc)(drmModeCrtcPtr) = nullptr;
  void (*drmModeFreePlaneResources)(drmModePlaneResPtr) = nullptr;
  void (*drmModeFreePlane)(drmModePlanePtr) = nullptr;
  void (*drmModeFreeFB2)(drmModeFB2Ptr) = nullptr;
  void (*drmModeFreeEncoder)(drmModeEncoderPtr) = nullptr;
  drmModeResPtr (*drmModeGetResources)(int) = nullptr;
  drmModeConnectorPtr (*drmModeGetConnector)(int, uint32_t) = nullptr;
  drmModeCrtcPtr (*drmModeGetCrtc)(int, uint32_t) = nullptr;
  drmModePlaneResPtr (*drmModeGetPlaneResources)(int) = nullptr;
  drmModePlanePtr (*drmModeGetPlane)(int, uint32_t) = nullptr;
  drmModeFB2Ptr (*drmModeGetFB2)(int, uint32_t) = nullptr;
  drmModeEncoderPtr (*drmModeGetEncoder)(int, uint32_t) = nullptr;
  int (*drmSetClientCap)(int, uint64_t, uint64_t) = nullptr;
  int (*drmDropMaster)(int) = nullptr;
  int (*drmIoctl)(int, unsigned long, void*) = nullptr;
};

// Serialises Load. g_fn is filled before g_loaded turns true, so code that sees true also sees the
// full table.
std::mutex g_load_mu;
std::unique_ptr<base::Library> g_lib;
Table g_fn;
std::atomic<bool> g_loaded{false};

// libdrm objects freed by their own function on every path.
template <typename T, void (*Table::*Free)(T*)>
struct Freer {
  // Free points at one of Table's members, so each alias below picks its own libdrm free function.
  // If that function did not resolve, the object is left unfreed.
  void operator()(T* p) const {
    if (p && g_fn.*Free) (g_fn.*Free)(p);
  }
};
using Resources = std::unique_ptr<drmModeRes, Freer<drmModeRes, &Table::drmModeFreeResources>>;
using Connector = std::unique_ptr<drmModeConnector, Freer<drmModeConnector, &Table::drmModeFreeConnector>>;
using Encoder = std::unique_ptr<drmModeEncoder, Freer<drmModeEncoder, &Table::drmModeFreeEncoder>>;
using Crtc = std::unique_ptr<drmModeCrtc, Freer<drmModeCrtc, &Table::drmModeFreeCrtc>>;
using PlaneResources = std::unique_ptr<drmModePlaneRes, Freer<drmModePlaneRes, &Table::drmModeFreePlaneResources>>;
using Plane = std::unique_ptr<drmModePlane, Freer<drmModePlane, &Table::drmModeFreePlane>>;
using FB2 = std::unique_ptr<drmModeFB2, Freer<drmModeFB2, &Table::drmModeFreeFB2>>;

void EnableUniversalPlanes(int fd) {
  // Without this capability the kernel lists only overlay planes, and the primary plane could not
  // be found.
  if (g_fn.drmSetClientCap) g_fn.drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
}

void DropMaster(int fd) {
  // Gives up any master status that opening the node granted, so this process does not hold the
  // display's mode setting.
  if (g_fn.drmDropMaster) g_fn.drmDropMaster(fd);
}

void GemClose(int fd, uint32_t handle) {
  drm_gem_close arg{};
  arg.handle = handle;
  // Without libdrm's wrapper, the raw ioctl is used.
  if (g_fn.drmIoctl) {
    g_fn.drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &arg);
  } else {
    ::ioctl(fd, DRM_IOCTL_GEM_CLOSE, &arg);
  }
}

}  // namespace

int Load() {
  std::lock_guard<std::mutex> lock(g_load_mu);
  // After a success this returns at once. A failed call stores nothing, so the next call tries
  // again.
  if (g_loaded) return 0;
  std::unique_ptr<base::Library> lib;
  // The versioned name is tried first, then the unversioned link.
  for (const char* name : {"libdrm.so.2", "libdrm.so"}) {
    auto opened = base::Library::Open(name, base::Library::Binding::kNow);
    if (opened.ok()) {
      lib = std::move(*opened);
      break;
    }
  }
  if (!lib) return -1;
  Table t;
  t.drmPrimeHandleToFD = lib->Get<decltype(t.drmPrimeHandleToFD)>("drmPrimeHandleToFD");
  // Returning here destroys lib, which closes the library.
  if (!t.drmPrimeHandleToFD) return -2;  // the library closes here
#define QV_DRM_FN(name) t.name = lib->Get<decltype(t.name)>(#name)
  QV_DRM_FN(drmModeFreeResources);
  QV_DRM_FN(drmModeFreeConnector);
  QV_DRM_FN(drmModeFreeCrtc);
  QV_DRM_FN(drmModeFreePlaneResources);
  QV_DRM_FN(drmModeFreePlane);
  QV_DRM_FN(drmModeFreeFB2);
  QV_DRM_FN(drmModeFreeEncoder);
  QV_DRM_FN(drmModeGetResources);
  QV_DRM_FN(drmModeGetConnector);
  QV_DRM_FN(drmModeGetCrtc);
  QV_DRM_FN(drmModeGetPlaneResources);
  QV_DRM_FN(drmModeGetPlane);
  QV_DRM_FN(drmModeGetFB2);
  QV_DRM_FN(drmModeGetEncoder);
  QV_DRM_FN(drmSetClientCap);
  QV_DRM_FN(drmDropMaster);
  QV_DRM_FN(drmIoctl);
#undef QV_DRM_FN
  if (!t.drmModeGetResources || !t.drmModeGetConnector || !t.drmModeGetCrtc || !t.drmModeGetPlaneResources ||
      !t.drmModeGetPlane || !t.drmModeGetFB2) {
    return -3;
  }
  // The table is published only after every required function has resolved.
  g_lib = std::move(lib);
  g_fn = t;
  g_loaded = true;
  return 0;
}

std::string ConnectorName(uint32_t connector_type, uint32_t connector_type_id, int card) {
  static const char* const kNames[] = {"Unknown",   "VGA",  "DVII", "DVID",      "DVIA",    "Composite",
                                       "SVIDEO",    "LVDS", "Component", "9PinDIN", "DP",      "HDMIA",
                                       "HDMIB",     "TV",   "eDP",       "VIRTUAL", "DSI",     "DPI"};
  // Types past the end of the table, such as 20, are named "Unknown". Type 14 with id 2 on card 1
  // gives "eDP-2 (card1)".
  const char* name = connector_type < std::size(kNames) ? kNames[connector_type] : "Unknown";
  return fmt::format("{}-{} (card{})", name, connector_type_id, card);
}

std::vector<Output> Enumerate(const Roots& roots, int max) {
  std::vector<Output> out;
  if (Load() != 0) return out;
  // Both this loop and the connector loop stop as soon as max outputs have been found.
  for (int card = 0; card < 16 && static_cast<int>(out.size()) < max; card++) {
    std::string path = fmt::format("{}/card{}", roots.dev, card);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    DropMaster(fd);
    Resources res(g_fn.drmModeGetResources(fd));
    for (int i = 0; res && i < res->count_connectors && static_cast<int>(out.size()) < max; i++) {
      Connector conn(g_fn.drmModeGetConnector(fd, res->connectors[i]));
      // An output needs a connected connector whose current encoder drives a CRTC with a valid
      // mode. Without drmModeGetEncoder, no output is ever found.
      if (!conn || conn->connection != DRM_MODE_CONNECTED || conn->encoder_id == 0) continue;
      if (!g_fn.drmModeGetEncoder) continue;
      Encoder enc(g_fn.drmModeGetEncoder(fd, conn->encoder_id));
      if (!enc || enc->crtc_id == 0) continue;
      Crtc crtc(g_fn.drmModeGetCrtc(fd, enc->crtc_id));
      if (!crtc || !crtc->mode_valid) continue;
      Output o;
      // Counts the outputs of earlier cards too, so card1's first output follows all of card0's.
      o.index = static_cast<int32_t>(out.size());
      o.width = crtc->mode.hdisplay;
      o.height = crtc->mode.vdisplay;
      o.crtc_id = enc->crtc_id;
      o.card_path = path;
      o.connector_name = ConnectorName(conn->connector_type, conn->connector_type_id, card);
      out.push_back(std::move(o));
    }
    // The resources are freed before the descriptor closes.
    res.reset();
    ::close(fd);
  }
  return out;
}

uint32_t FindPrimaryPlane(int fd, uint32_t crtc_id) {
  EnableUniversalPlanes(fd);
  int index = -1;
  {
    Resources res(g_fn.drmModeGetResources(fd));
    if (!res) return 0;
    // possible_crtcs bits refer to the CRTC's position in this array. A CRTC at index 2 matches
    // the planes whose mask has bit 0x4 set.
    for (int i = 0; i < res->count_crtcs; i++) {
      if (res->crtcs[i] == crtc_id) {
        index = i;
        break;
      }
    }
  }
  // Either the CRTC is unknown or its index lies past the 32-bit mask.
  if (index < 0 || index >= 32) return 0;
  PlaneResources planes(g_fn.drmModeGetPlaneResources(fd));
  if (!planes) return 0;
  uint32_t first_possible = 0;
  for (uint32_t i = 0; i < planes->count_planes; i++) {
    Plane p(g_fn.drmModeGetPlane(fd, planes->planes[i]));
    if (!p || !(p->possible_crtcs & (1u << index))) continue;
    // A plane already showing a framebuffer wins at once, ahead of any earlier candidate.
    if (p->fb_id != 0) return p->plane_id;
    if (first_possible == 0) first_possible = p->plane_id;
  }
  return first_possible;
}

int CapInit(Capture& cap, const std::string& card_path, uint32_t crtc_id, std::string* err) {
  auto fail = [&](std::string text) {
    // err receives at most 511 characters.
    if (err) *err = text.size() > 511 ? text.substr(0, 511) : std::move(text);
  };
  // The record is emptied first, so after any failure drm_fd stays -1 while card_path and crtc_id
  // keep the request.
  cap = Capture{};
  cap.card_path = card_path;
  cap.crtc_id = crtc_id;
  // A libdrm load failure also returns -1.
  if (Load() != 0) {
    fail("libdrm not available");
    return -1;
  }
  int fd = ::open(card_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    fail(fmt::format("open {}: {}", card_path, std::strerror(errno)));
    return -1;
  }
  DropMaster(fd);
  EnableUniversalPlanes(fd);
  uint32_t plane = FindPrimaryPlane(fd, crtc_id);
  if (plane == 0) {
    ::close(fd);
    fail(fmt::format("no primary plane for CRTC {}", crtc_id));
    return -2;
  }
  Crtc crtc(g_fn.drmModeGetCrtc(fd, crtc_id));
  if (!crtc || !crtc->mode_valid) {
    crtc.reset();
    ::close(fd);
    fail(fmt::format("CRTC {} has no active mode", crtc_id));
    return -3;
  }
  // The descriptor is stored only now; every earlier exit has already closed it.
  cap.drm_fd = fd;
  cap.plane_id = plane;
  cap.width = crtc->mode.hdisplay;
  cap.height = crtc->mode.vdisplay;
  GlueLine("drm_cap: init ok {} CRTC={} plane={} {}x{}", cap.card_path, crtc_id, plane, cap.width, cap.height);
  return 0;
}

int CapGrabDmabuf(Capture& cap, int* fd, uint32_t* pitch, uint32_t* format, uint64_t* modifier) {
  *fd = -1;
  if (cap.drm_fd < 0 || !g_loaded) return -1;
  uint32_t fb_id = 0;
  {
    // The plane is read again on every call, because the framebuffer it shows changes from frame
    // to frame. The plane object is freed as soon as fb_id is copied.
    Plane p(g_fn.drmModeGetPlane(cap.drm_fd, cap.plane_id));
    if (!p || p->fb_id == 0) return -1;
    fb_id = p->fb_id;
  }
  FB2 fb(g_fn.drmModeGetFB2(cap.drm_fd, fb_id));
  if (!fb) return -2;
  // Only the first buffer object is exported, and the pitch returned is that object's.
  uint32_t handle = fb->handles[0];
  if (handle == 0) return -3;
  int prime = -1;
  // The exported descriptor is close-on-exec and opened for reading and writing.
  int r = g_fn.drmPrimeHandleToFD(cap.drm_fd, handle, DRM_CLOEXEC | DRM_RDWR, &prime);
  int result = -4;
  if (r == 0 && prime >= 0) {
    *fd = prime;
    *pitch = fb->pitches[0];
    *format = fb->pixel_format;
    *modifier = fb->modifier;
    result = 0;
  }
  // The exported descriptor keeps the buffer; our handle on it goes.
  GemClose(cap.drm_fd, handle);
  return result;
}

void CapClose(Capture& cap) {
  if (cap.drm_fd >= 0) ::close(cap.drm_fd);
  cap = Capture{};
}

std::string FindRenderNode(const std::string& card_path, const Roots& roots) {
  const std::string prefix = roots.dev + "/card";
  // At least one character must follow "<dev>/card".
  if (card_path.size() <= prefix.size() || card_path.compare(0, prefix.size(), prefix) != 0) return card_path;
  std::string digits = card_path.substr(prefix.size());
  // At most four digits, so stoi cannot overflow; a name such as "card0-HDMI-A-1" fails the digit
  // test and is returned unchanged.
  if (digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return card_path;
  }
  int n = std::stoi(digits);
  std::string folder = fmt::format("{}/card{}/device/drm", roots.sys, n);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // The prefix test also skips "." and "..".
      if (std::strncmp(e->d_name, "renderD", 7) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // The smallest name in byte order wins, so "renderD128" comes before "renderD129". For
  // "/dev/dri/card1" with no entries found, the result is "/dev/dri/renderD129".
  if (!names.empty()) return roots.dev + "/" + *std::min_element(names.begin(), names.end());
  return fmt::format("{}/renderD{}", roots.dev, n + 128);
}

bool VaapiAvailable() { return Load() == 0 && vaapi::Load() == 0; }

}  // namespace stream::drm
