// The test's handle on the stand-in libva (first on the library path of the
// test process): its own functions, from the library the encoder loaded.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "stream/vaapi_encoder.h"

namespace streamtest {

// Pointers to the fake's qv_fake_va_* exports, resolved once; qv_fake_va_coded_size has no pointer
// here.
struct FakeVA {
  int (*count)(const char*);
  void (*fail)(const char*, int);
  void (*offer)(int, int);
  void (*offer_all)();
  void (*nal_header)(int);
  int (*rendered)(int, int*, const void**);
  void (*clear_rendered)();
  void (*last_import)(uint32_t*, uint32_t*, uint32_t*);
  int (*conversions)();

  // Loading the encoder's VA-API bindings first puts libva.so.2 in the process, so RTLD_NOLOAD
  // returns that same library instead of loading another. Only count is checked for null, as the
  // sign that the loaded libva is the fake.
  static FakeVA& Get() {
    static FakeVA f = [] {
      FakeVA x{};
      EXPECT_EQ(stream::vaapi::Load(), 0);
      void* h = ::dlopen("libva.so.2", RTLD_NOW | RTLD_NOLOAD);
      EXPECT_NE(h, nullptr) << "the stand-in libva is not loaded";
      x.count = reinterpret_cast<decltype(x.count)>(::dlsym(h, "qv_fake_va_count"));
      x.fail = reinterpret_cast<decltype(x.fail)>(::dlsym(h, "qv_fake_va_fail"));
      x.offer = reinterpret_cast<decltype(x.offer)>(::dlsym(h, "qv_fake_va_offer"));
      x.offer_all = reinterpret_cast<decltype(x.offer_all)>(::dlsym(h, "qv_fake_va_offer_all"));
      x.nal_header = reinterpret_cast<decltype(x.nal_header)>(::dlsym(h, "qv_fake_va_nal_header"));
      x.rendered = reinterpret_cast<decltype(x.rendered)>(::dlsym(h, "qv_fake_va_rendered"));
      x.clear_rendered = reinterpret_cast<decltype(x.clear_rendered)>(::dlsym(h, "qv_fake_va_clear_rendered"));
      x.last_import = reinterpret_cast<decltype(x.last_import)>(::dlsym(h, "qv_fake_va_last_import"));
      x.conversions = reinterpret_cast<decltype(x.conversions)>(::dlsym(h, "qv_fake_va_conversions"));
      EXPECT_NE(x.count, nullptr) << "this is not the stand-in libva";
      return x;
    }();
    return f;
  }
  // Every codec on offer, no failure, NAL header type 0.
  void Reset() {
    // Leaves coded_size and the rendered record as they are.
    offer_all();
    nal_header(0x00);
    // Clears each listed injection; a name not in this list keeps any status set for it.
    for (const char* c : {"vaInitialize", "vaCreateConfig", "vaCreateSurfaces", "vaCreateContext",
                          "vaCreateBuffer:coded", "vaCreateConfig:vpp", "vaCreateContext:vpp", "vaBeginPicture",
                          "vaEndPicture", "vaSyncSurface", "vaMapBuffer", "vaBeginPicture:vpp",
                          "vaCreateSurfaces:import"}) {
      fail(c, 0);
    }
  }
  // Everything the encoder created is gone again.
  void ExpectBalanced() {
    // bad_destroy at 0 also shows that no id was destroyed twice or destroyed without being
    // created.
    for (const char* what : {"config", "context", "surface", "buffer", "bad_destroy"}) {
      EXPECT_EQ(count(what), 0) << what;
    }
    EXPECT_EQ(count("initialize"), count("terminate"));
  }
};

}  // namespace streamtest
