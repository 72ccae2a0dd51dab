// The VA-API encoder with the real libva and libva-drm of this machine,
// which has no GPU: loading works, and initialisation fails cleanly.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "stream/vaapi_encoder.h"

namespace {

namespace va = stream::vaapi;

int OpenDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d)) n++;
  if (d) ::closedir(d);
  return n;
}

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
  EXPECT_EQ(va::Init(e, "/dev/null", 1920, 1080, "h264", 3000000, 60, &err), -2);
  EXPECT_EQ(err, "vaGetDisplayDRM failed");
  EXPECT_TRUE(Empty(e));
  EXPECT_EQ(OpenDescriptors(), before);
  va::Close(e);
}

}  // namespace

namespace {

std::string Probe(const std::string& fakes) {
  std::string cmd = "env -u LD_LIBRARY_PATH " + (fakes.empty() ? "" : "LD_LIBRARY_PATH=" + fakes + " ") +
                    std::string(QV_BIN_DIR) + "/vaapi_load_probe";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[32] = {0};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out;
}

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
  for (const auto& c : cases) EXPECT_EQ(Probe(c.fakes), c.result) << c.fakes;
}

}  // namespace
