// The NVIDIA back-end on this machine, which has no NVIDIA library, and the
// loading variants of the stand-ins, each in a process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "stream/nvfbc_glue.h"
#include "stream/nvfbc_pipeline.h"

#include "probe.h"

namespace {

using streamtest::OpenDescriptors;
using streamtest::Probe;

namespace nv = stream::nvfbc;

TEST(NvFBCReal, NothingLoadsHere) {
  EXPECT_EQ(nv::CudaLoad(), -1);
  EXPECT_EQ(nv::NvfbcLoad(), -1);
  EXPECT_EQ(nv::NvencLoad(), -1);
  EXPECT_FALSE(nv::ZeroCopyAvailable());
  stream::Pipeline pipeline(nullptr, {stream::NvFBCStarter()});
  auto r = stream::NvFBCStarter().start(pipeline, stream::DefaultSettings());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "nvfbc zero-copy not available");
  EXPECT_EQ(pipeline.Start(stream::DefaultSettings()).message(), "no video encoder available");
}

TEST(NvFBCLoad, Variants) {
  const std::string dir = QV_FAKELIB_DIR;
  const std::string rest = dir + "/nv:" + dir + "/nvfbc";
  struct Case {
    std::string fakes, result;
  } cases[] = {
      {rest, "cuda 0 nvfbc 0 nvenc 0 available 1\n"},
      {dir + "/nv-noentry:" + rest, "cuda 0 nvfbc 0 nvenc -2 available 0\n"},
      {dir + "/cuda-nocopy:" + rest, "cuda -2 nvfbc 0 nvenc 0 available 0\n"},
      {dir + "/cuda-nopush:" + rest, "cuda -2 nvfbc 0 nvenc 0 available 0\n"},
      {dir + "/cuda-nodestroy:" + rest, "cuda 0 nvfbc 0 nvenc 0 available 1\n"},
      {dir + "/nvfbc-noentry:" + rest, "cuda 0 nvfbc -2 nvenc 0 available 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Probe(c.fakes, "nv"), c.result) << c.fakes;
  // Without cuCtxDestroy_v2 an encoder is set up and closed as usual; only
  // its context stays.
  EXPECT_EQ(Probe(rest, "nvrun"), "init 0 contexts 0 allocations 0\n");
  EXPECT_EQ(Probe(dir + "/cuda-nodestroy:" + rest, "nvrun"), "init 0 contexts 1 allocations 0\n");
}

}  // namespace
