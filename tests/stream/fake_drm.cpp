// A stand-in for libdrm.so.2: cards, connectors, encoders, CRTCs, planes and
// framebuffers as a scenario describes them, one line per object:
//
//   card 0
//   crtc 31 1920x1080          (a CRTC with its active mode; "crtc 32 -": none)
//   encoder 21 31              (encoder 21 feeds CRTC 31; 0: none)
//   connector 41 11 1 on 21    (id, type, type-specific number, on/off, encoder)
//   plane 51 0x1 61            (id, possible_crtcs, framebuffer shown; 0: none)
//   fb 61 7 7680 0x34325258 0  (id, buffer handle, pitch, fourcc, modifier)
//
// Lines are separated by newlines or ';'. The scenario comes from the test
// (qv_fake_drm_scenario, found with dlsym) or, in a process the test starts,
// from QV_FAKE_DRM; without either there is one 1920x1080 HDMI output on
// card 0. A descriptor belongs to the card whose device file it has open
// (any file named cardN), so tests point the device root into a tree of
// plain files. drmPrimeHandleToFD gives a memfd holding the picture the test
// wrote (or pitch x height zero bytes). The fake records the objects it hands
// out and the handles closed with GEM_CLOSE (through drmIoctl); a call may be
// made to fail or to throw, and an export may be held until the test lets
// it go.
#include <drm.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Crtc {
  uint32_t id = 0;
  int width = 0, height = 0;  // 0: no active mode
};
struct Encoder {
  uint32_t id = 0, crtc_id = 0;
};
struct Connector {
  uint32_t id = 0, type = 0, type_id = 0, encoder_id = 0;
  bool connected = false;
};
struct Plane {
  uint32_t id = 0, possible_crtcs = 0, fb_id = 0;
};
struct Fb {
  uint32_t id = 0, handle = 0, pitch = 0, format = 0;
  uint64_t modifier = 0;
};
struct Card {
  std::vector<Crtc> crtcs;
  std::vector<Encoder> encoders;
  std::vector<Connector> connectors;
  std::vector<Plane> planes;
  std::vector<Fb> fbs;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // exports wait while set
  bool loaded = false;
  std::map<int, Card> cards;
  std::set<void*> alive;
  std::map<std::string, int> counts;
  std::map<std::string, int> fail;
  std::set<std::string> throws;
  std::vector<uint32_t> gem_closed;
  std::string picture;
  bool picture_set = false;
} g;

const char* kDefault =
    "card 0;crtc 31 1920x1080;encoder 21 31;connector 41 11 1 on 21;plane 51 0x1 61;fb 61 7 7680 0x34325258 0";

void Parse(const std::string& text) {
  g.cards.clear();
  std::string norm = text;
  for (char& c : norm) {
    if (c == ';') c = '\n';
  }
  std::istringstream lines(norm);
  std::string line;
  Card* card = nullptr;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    if (!(in >> kind)) continue;
    if (kind == "card") {
      int n = 0;
      in >> n;
      card = &g.cards[n];
      continue;
    }
    if (!card) continue;
    if (kind == "crtc") {
      Crtc c;
      std::string mode;
      in >> c.id >> mode;
      if (mode != "-") std::sscanf(mode.c_str(), "%dx%d", &c.width, &c.height);
      card->crtcs.push_back(c);
    } else if (kind == "encoder") {
      Encoder e;
      in >> e.id >> e.crtc_id;
      card->encoders.push_back(e);
    } else if (kind == "connector") {
      Connector c;
      std::string on;
      in >> c.id >> c.type >> c.type_id >> on >> c.encoder_id;
      c.connected = on == "on";
      card->connectors.push_back(c);
    } else if (kind == "plane") {
      Plane p;
      std::string mask;
      in >> p.id >> mask >> p.fb_id;
      p.possible_crtcs = static_cast<uint32_t>(std::strtoul(mask.c_str(), nullptr, 0));
      card->planes.push_back(p);
    } else if (kind == "fb") {
      Fb f;
      std::string format, modifier;
      in >> f.id >> f.handle >> f.pitch >> format >> modifier;
      f.format = static_cast<uint32_t>(std::strtoul(format.c_str(), nullptr, 0));
      f.modifier = std::strtoull(modifier.c_str(), nullptr, 0);
      card->fbs.push_back(f);
    }
  }
}

void LoadDefault() {
  if (g.loaded) return;
  g.loaded = true;
  const char* env = std::getenv("QV_FAKE_DRM");
  Parse(env ? env : kDefault);
}

// The card whose device file `fd` has open; nullptr for any other file.
Card* CardOf(int fd) {
  LoadDefault();
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return nullptr;
  path[n] = 0;
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  int card = -1;
  if (std::sscanf(base, "card%d", &card) != 1) return nullptr;
  auto it = g.cards.find(card);
  return it == g.cards.end() ? nullptr : &it->second;
}

// Called at the top of every libdrm function: counted, maybe failing or
// throwing. True when the call is to fail.
bool Enter(const char* call) {
  g.counts[call]++;
  if (g.throws.count(call)) throw std::runtime_error(std::string("fake fault in ") + call);
  return g.fail.count(call) != 0;
}

template <typename T>
T* New() {
  T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
  g.alive.insert(p);
  return p;
}
void Free(void* p, const char* what) {
  if (!p) return;
  if (!g.alive.erase(p)) {
    g.counts["bad_free"]++;
    return;
  }
  g.counts[what]++;
}

template <typename T>
T* Array(const std::vector<uint32_t>& v) {
  T* a = static_cast<T*>(std::calloc(v.size() + 1, sizeof(T)));
  for (size_t i = 0; i < v.size(); i++) a[i] = v[i];
  return a;
}

[[maybe_unused]] const Fb* FindFb(const Card& c, uint32_t id) {
  for (const Fb& f : c.fbs) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

[[maybe_unused]] int FbHeight(const Card& c, uint32_t fb_id) {
  for (const Plane& p : c.planes) {
    if (p.fb_id != fb_id) continue;
    for (size_t i = 0; i < c.crtcs.size() && i < 32; i++) {
      if (p.possible_crtcs & (1u << i)) return c.crtcs[i].height;
    }
  }
  return 16;
}

}  // namespace

extern "C" {

// ---- the test's handle on the fake ----
void qv_fake_drm_scenario(const char* text) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.loaded = true;
  Parse(text ? text : kDefault);
}
int qv_fake_drm_count(const char* what) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (std::string(what) == "alive") return static_cast<int>(g.alive.size());
  return g.counts[what];
}
// While on, an export waits (counted as "export_entered") until it is off.
void qv_fake_drm_hold(int on) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.hold = on != 0;
  g.cv.notify_all();
}
// Waits (really, ten seconds at most) until `n` exports have been entered.
int qv_fake_drm_wait_entered(int n) {
  std::unique_lock<std::mutex> lock(g.mu);
  return g.cv.wait_for(lock, std::chrono::seconds(10), [n] { return g.counts["export_entered"] >= n; }) ? 1 : 0;
}
void qv_fake_drm_reset_counts() {
  std::lock_guard<std::mutex> lock(g.mu);
  g.counts.clear();
  g.gem_closed.clear();
}
void qv_fake_drm_fail(const char* call, int on) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (on) {
    g.fail[call] = 1;
  } else {
    g.fail.erase(call);
  }
}
void qv_fake_drm_throw(const char* call, int on) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (on) {
    g.throws.insert(call);
  } else {
    g.throws.erase(call);
  }
}
// The handles closed with GEM_CLOSE so far; returns how many (at most max).
int qv_fake_drm_gem_closed(uint32_t* out, int max) {
  std::lock_guard<std::mutex> lock(g.mu);
  int n = 0;
  for (uint32_t h : g.gem_closed) {
    if (n < max) out[n] = h;
    n++;
  }
  return n;
}
void qv_fake_drm_picture(const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(g.mu);
  g.picture.assign(static_cast<const char*>(data), size);
  g.picture_set = true;
}

// ---- libdrm ----
int drmDropMaster(int) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("drmDropMaster");
  return 0;
}
int drmSetClientCap(int, uint64_t capability, uint64_t value) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("drmSetClientCap");
  if (capability == DRM_CLIENT_CAP_UNIVERSAL_PLANES && value == 1) g.counts["universal_planes"]++;
  return 0;
}
int drmIoctl(int, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(g.mu);
  Enter("drmIoctl");
  if (request == DRM_IOCTL_GEM_CLOSE) g.gem_closed.push_back(static_cast<drm_gem_close*>(arg)->handle);
  return 0;
}

drmModeResPtr drmModeGetResources(int fd) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetResources") || !c) return nullptr;
  auto* r = New<drmModeRes>();
  std::vector<uint32_t> ids;
  for (const auto& x : c->crtcs) ids.push_back(x.id);
  r->count_crtcs = static_cast<int>(ids.size());
  r->crtcs = Array<uint32_t>(ids);
  ids.clear();
  for (const auto& x : c->connectors) ids.push_back(x.id);
  r->count_connectors = static_cast<int>(ids.size());
  r->connectors = Array<uint32_t>(ids);
  ids.clear();
  for (const auto& x : c->encoders) ids.push_back(x.id);
  r->count_encoders = static_cast<int>(ids.size());
  r->encoders = Array<uint32_t>(ids);
  return r;
}
void drmModeFreeResources(drmModeResPtr r) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (!r) return;
  std::free(r->crtcs);
  std::free(r->connectors);
  std::free(r->encoders);
  Free(r, "free_resources");
  std::free(r);
}

drmModeConnectorPtr drmModeGetConnector(int fd, uint32_t id) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetConnector") || !c) return nullptr;
  for (const auto& x : c->connectors) {
    if (x.id != id) continue;
    auto* p = New<drmModeConnector>();
    p->connector_id = x.id;
    p->encoder_id = x.encoder_id;
    p->connector_type = x.type;
    p->connector_type_id = x.type_id;
    p->connection = x.connected ? DRM_MODE_CONNECTED : DRM_MODE_DISCONNECTED;
    return p;
  }
  return nullptr;
}
void drmModeFreeConnector(drmModeConnectorPtr p) {
  std::lock_guard<std::mutex> lock(g.mu);
  Free(p, "free_connector");
  std::free(p);
}

drmModeEncoderPtr drmModeGetEncoder(int fd, uint32_t id) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetEncoder") || !c) return nullptr;
  for (const auto& x : c->encoders) {
    if (x.id != id) continue;
    auto* p = New<drmModeEncoder>();
    p->encoder_id = x.id;
    p->crtc_id = x.crtc_id;
    return p;
  }
  return nullptr;
}
void drmModeFreeEncoder(drmModeEncoderPtr p) {
  std::lock_guard<std::mutex> lock(g.mu);
  Free(p, "free_encoder");
  std::free(p);
}

drmModeCrtcPtr drmModeGetCrtc(int fd, uint32_t id) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetCrtc") || !c) return nullptr;
  for (const auto& x : c->crtcs) {
    if (x.id != id) continue;
    auto* p = New<drmModeCrtc>();
    p->crtc_id = x.id;
    p->mode_valid = x.width > 0 ? 1 : 0;
    p->mode.hdisplay = static_cast<uint16_t>(x.width);
    p->mode.vdisplay = static_cast<uint16_t>(x.height);
    p->width = static_cast<uint32_t>(x.width);
    p->height = static_cast<uint32_t>(x.height);
    return p;
  }
  return nullptr;
}
void drmModeFreeCrtc(drmModeCrtcPtr p) {
  std::lock_guard<std::mutex> lock(g.mu);
  Free(p, "free_crtc");
  std::free(p);
}

drmModePlaneResPtr drmModeGetPlaneResources(int fd) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetPlaneResources") || !c) return nullptr;
  auto* r = New<drmModePlaneRes>();
  std::vector<uint32_t> ids;
  for (const auto& x : c->planes) ids.push_back(x.id);
  r->count_planes = static_cast<uint32_t>(ids.size());
  r->planes = Array<uint32_t>(ids);
  return r;
}
void drmModeFreePlaneResources(drmModePlaneResPtr r) {
  std::lock_guard<std::mutex> lock(g.mu);
  if (!r) return;
  std::free(r->planes);
  Free(r, "free_plane_resources");
  std::free(r);
}

drmModePlanePtr drmModeGetPlane(int fd, uint32_t id) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetPlane") || !c) return nullptr;
  for (const auto& x : c->planes) {
    if (x.id != id) continue;
    auto* p = New<drmModePlane>();
    p->plane_id = x.id;
    p->possible_crtcs = x.possible_crtcs;
    p->fb_id = x.fb_id;
    return p;
  }
  return nullptr;
}
void drmModeFreePlane(drmModePlanePtr p) {
  std::lock_guard<std::mutex> lock(g.mu);
  Free(p, "free_plane");
  std::free(p);
}

#ifndef QV_FAKE_DRM_NO_FB2
drmModeFB2Ptr drmModeGetFB2(int fd, uint32_t id) {
  std::lock_guard<std::mutex> lock(g.mu);
  Card* c = CardOf(fd);
  if (Enter("drmModeGetFB2") || !c) return nullptr;
  const Fb* f = FindFb(*c, id);
  if (!f) return nullptr;
  auto* p = New<drmModeFB2>();
  p->fb_id = f->id;
  p->pixel_format = f->format;
  p->modifier = f->modifier;
  p->handles[0] = f->handle;
  p->pitches[0] = f->pitch;
  return p;
}
#endif
void drmModeFreeFB2(drmModeFB2Ptr p) {
  std::lock_guard<std::mutex> lock(g.mu);
  Free(p, "free_fb2");
  std::free(p);
}

#ifndef QV_FAKE_DRM_NO_PRIME
int drmPrimeHandleToFD(int fd, uint32_t handle, uint32_t, int* prime_fd) {
  std::unique_lock<std::mutex> lock(g.mu);
  g.counts["export_entered"]++;
  g.cv.notify_all();
  g.cv.wait(lock, [] { return !g.hold; });
  Card* c = CardOf(fd);
  *prime_fd = -1;
  if (Enter("drmPrimeHandleToFD") || !c) return -1;
  const Fb* f = nullptr;
  for (const Fb& x : c->fbs) {
    if (x.handle == handle) f = &x;
  }
  if (!f) return -1;
  int m = ::memfd_create("fake-dmabuf", MFD_CLOEXEC);
  if (m < 0) return -1;
  if (g.picture_set) {
    size_t off = 0;
    while (off < g.picture.size()) {
      ssize_t w = ::write(m, g.picture.data() + off, g.picture.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  } else if (::ftruncate(m, static_cast<off_t>(f->pitch) * FbHeight(*c, f->id)) != 0) {
    ::close(m);
    return -1;
  }
  g.counts["exported"]++;
  *prime_fd = m;
  return 0;
}
#endif

}  // extern "C"
