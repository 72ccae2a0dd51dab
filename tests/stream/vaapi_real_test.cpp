// The VA-API encoder with the real libva and libva-drm of this machine,
// which has no GPU: loading works, and initialisation fails cleanly.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "stream/vaapi_encoder.h"

#include "probe.h"

namespace {

using streamtest::OpenDescriptors;
using streamtest::Probe;

namespace va = stream::vaapi;

// True when every byte of e equals a default Encoder, so a failed Init must leave no partial state
// behind.
bool Empty(const va::Encoder& e) {
  va::Encoder zero;
  return std::memcmp(&e, &zero, sizeof e) == 0;
}

TEST(VaapiReal, LoadsAndFailsWithoutADevice) {
  ASSERT_EQ(va::Load(), 0);
  ASSERT_EQ(va::Load(), 0);  // once
  va::Encoder e;
  std::string err;
  EXPECT_EQ(va::Init(e, "/dev/dri/renderD128", 1920, 1080, "h264", 3000000, 60, &err), -1);
  EXPECT_EQ(err, "open /dev/dri/renderD128: No such file or directory");
  EXPECT_TRUE(Empty(e));
  int before = OpenDescriptors();
  // /dev/null opens but is no DRM device; the unchanged descriptor count shows that Init closes
  // what it opened before returning -2.
  EXPECT_EQ(va::Init(e, "/dev/null", 1920, 1080, "h264", 3000000, 60, &err), -2);
  EXPECT_EQ(err, "vaGetDisplayDRM failed");
  EXPECT_TRUE(Empty(e));
  EXPECT_EQ(OpenDescriptors(), before);
  va::Close(e);
}

}  // namespace

namespace {

TEST(VaapiLoad, Variants) {
  const std::string dir = QV_FAKELIB_DIR;
  struct Case {
    std::string fakes;
    std::string result;
  } cases[] = {
      {"", "0\n"},
      {dir + "/va", "0\n"},
      {dir + "/va-absent", "-1\n"},
      {dir + "/va-drm-absent", "-2\n"},
      {dir + "/va-nosync", "-3\n"},
  };
  // Probe runs Load against the given fake libraries, none meaning the machine's own, and returns
  // what it prints; each absent or broken fake has its own code.
  for (const auto& c : cases) EXPECT_EQ(Probe(c.fakes), c.result) << c.fakes;
}

}  // namespace
