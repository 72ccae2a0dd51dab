// Debian's ffmpeg and ffprobe as the tests' decoder: a stream of H.264
// pictures back to raw 4:2:0 pictures, and what ffprobe reads in its headers.
// Both run with a clean environment (no LD_LIBRARY_PATH of fake libraries).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace testsupport {

// Decodes an Annex B H.264 stream; one raw yuv420p picture (width x height x
// 3/2 bytes) per decoded picture, in order.
base::Result<std::vector<std::string>> DecodeH264(const std::string& annexb, int width, int height);

// ffprobe's first video stream of an Annex B H.264 stream (codec_name,
// profile, width, height, ...).
base::Result<base::Json> ProbeH264(const std::string& annexb);

}  // namespace testsupport
