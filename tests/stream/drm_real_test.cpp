// DRM/KMS capture with the real libdrm and libva of this machine, which has
// no GPU, and the loading variants, each in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "stream/drm_glue.h"
#include "stream/drm_vaapi.h"

#include "probe.h"

namespace {

using streamtest::OpenDescriptors;
using streamtest::Probe;

namespace drm = stream::drm;

// This machine has no GPU, so Load succeeds against the real libdrm but finds no displays. The
// starter then fails with that message. The pipeline's only starter is this one, so the pipeline
// reports no encoder and leaves the active codec empty.
TEST(DRMReal, NoOutputsHereAndNoBackEnd) {
  ASSERT_EQ(drm::Load(), 0);
  EXPECT_TRUE(stream::DRMDisplays().empty());
  ASSERT_TRUE(stream::DRMVaapiAvailable());
  stream::Pipeline pipeline(nullptr, {stream::DRMVaapiStarter()});
  auto r = stream::DRMVaapiStarter().start(pipeline, stream::DefaultSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no DRM displays found");
  EXPECT_EQ(pipeline.Start(stream::DefaultSettings()).message(), "no video encoder available");
  EXPECT_EQ(pipeline.ActiveCodec(), "");
}

// Each case gives a connector type, its type-specific number and a card index, plus the name
// expected back. Types 99, 0 and 18 all give "Unknown". The card always follows in parentheses:
// type 10, number 1, card 15 gives "DP-1 (card15)".
TEST(DRMReal, ConnectorNames) {
  struct Case {
    uint32_t type, id;
    int card;
    const char* want;
  } cases[] = {{11, 1, 0, "HDMIA-1 (card0)"}, {14, 1, 0, "eDP-1 (card0)"},   {99, 1, 0, "Unknown-1 (card0)"},
               {0, 2, 1, "Unknown-2 (card1)"}, {17, 3, 2, "DPI-3 (card2)"},   {10, 1, 15, "DP-1 (card15)"},
               {9, 1, 0, "9PinDIN-1 (card0)"}, {18, 1, 0, "Unknown-1 (card0)"}};
  for (const auto& c : cases) EXPECT_EQ(drm::ConnectorName(c.type, c.id, c.card), c.want) << c.type;
}

// Without sysfs, the card number picks the node: card1 gives renderD129 and card0 gives
// renderD128. A path that names no card comes back unchanged.
TEST(DRMReal, RenderNodeWithoutSysfs) {
  EXPECT_EQ(drm::FindRenderNode("/dev/dri/card1"), "/dev/dri/renderD129");
  EXPECT_EQ(drm::FindRenderNode("/dev/dri/card0"), "/dev/dri/renderD128");
  EXPECT_EQ(drm::FindRenderNode("/dev/foo"), "/dev/foo");
}

// Each case pairs a folder of fake libraries (empty: none) with a mode and Probe's exact expected
// output. In "drm" mode, Load reports -1, -2 or -3 for the absent, no-PRIME and no-FB2 fakes. In
// "start" mode, the starter's message comes first, then the pipeline's.
TEST(DRMLoad, Variants) {
  const std::string dir = QV_FAKELIB_DIR;
  struct Case {
    std::string fakes, mode, result;
  } cases[] = {
      {"", "drm", "0\n"},
      {dir + "/drm", "drm", "0\n"},
      {dir + "/drm-absent", "drm", "-1\n"},
      {dir + "/drm-noprime", "drm", "-2\n"},
      {dir + "/drm-nofb2", "drm", "-3\n"},
      {"", "start", "no DRM displays found\nno video encoder available\n"},
      {dir + "/va-absent", "start", "DRM/VA-API not available\nno video encoder available\n"},
      {dir + "/drm-absent", "start", "DRM/VA-API not available\nno video encoder available\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Probe(c.fakes, c.mode), c.result) << c.fakes << " " << c.mode;
}

}  // namespace
