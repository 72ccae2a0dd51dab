#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "display/manager.h"

namespace {

TEST(DisplayManager, LinuxManagerLogsOnceAndDoesNothing) {
  std::vector<std::string> logs;
  base::SetLogSink([&](const std::string& l) { logs.push_back(l); });
  auto m = display::NewManager();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("display: privacy mode not available on this platform"), std::string::npos) << logs[0];

  // Harmless before any enable.
  m->DisablePrivacyMode();
  m->SleepPhysicalDisplays();
  EXPECT_FALSE(m->IsActive());

  // The stream controller's use: enable gives display 0 and no error, yet the
  // mode never becomes active, so the requested display stays in use.
  auto idx = m->EnablePrivacyMode(1920, 1080, 60);
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(*idx, 0);
  EXPECT_FALSE(m->IsActive());
  int requested = 1;
  int chosen = m->IsActive() ? *idx : requested;
  EXPECT_EQ(chosen, 1);
  m->SleepPhysicalDisplays();
  m->DisablePrivacyMode();
  m->Close();
  m->Close();
  EXPECT_EQ(logs.size(), 1u);  // nothing more was logged
  base::SetLogSink(nullptr);
}

}  // namespace
