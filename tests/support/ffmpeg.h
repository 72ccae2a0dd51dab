// Debian's ffmpeg and ffprobe as the tests' decoder: a stream of H.264 or HEVC
// pictures back to raw 4:2:0 pictures, and what ffprobe reads in its headers;
// and ffmpeg's libx265 as a maker of HEVC access units.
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
// The same for an Annex B HEVC stream.
base::Result<std::vector<std::string>> DecodeHEVC(const std::string& annexb, int width, int height);

// Codes raw yuv420p pictures (width x height x 3/2 bytes each) with libx265,
// lossless and without reordering: one Annex B access unit per picture, each
// beginning with an access unit delimiter, the first an IDR picture carrying
// VPS, SPS and PPS.
base::Result<std::vector<std::string>> EncodeHEVCUnits(const std::vector<std::string>& pictures, int width,
                                                       int height);

// What ffmpeg prints at -v warning while decoding the stream ("" for a clean
// stream).
base::Result<std::string> DecodeWarnings(const std::string& annexb);

// ffprobe's first video stream of an Annex B H.264 stream (codec_name,
// profile, width, height, ...).
base::Result<base::Json> ProbeH264(const std::string& annexb);

// What ffmpeg's trace_headers bitstream filter prints for the stream's
// headers (at -loglevel debug).
base::Result<std::string> TraceH264Headers(const std::string& annexb);

}  // namespace testsupport
