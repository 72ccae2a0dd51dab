// The files speech needs beyond the executable: a runtime bundle found beside
// it (or under QUORVANE_RUNTIME_DIR), and the per-user cache into which the
// Kokoro model and voices are downloaded when no bundle holds them. Every call
// reads the environment and the file system afresh.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace tts {

struct BundleLayout {
  std::string Dir;            // the bundle root chosen
  std::string ModelPath;      // <root>/kokoro/model.onnx
  std::string VoicesDir;      // <root>/kokoro/voices
  std::string EspeakBin;      // <root>/espeak-ng/bin/espeak-ng or <root>/espeak-ng/espeak-ng
  std::string EspeakDataDir;  // <root>/espeak-ng/share/espeak-ng-data or <root>/espeak-ng/espeak-ng-data
  std::string ORTLib;         // the ONNX Runtime library in the root
};

// The first root whose "kokoro" entry is a folder, and what it holds.
BundleLayout DiscoverBundle();

// <user cache folder>/quorvane/tts (not created).
base::Result<std::string> DefaultCacheDir();

// Downloads <cache>/model.onnx and <cache>/voices/<voice>.bin that are
// missing from the model repository (QUORVANE_TTS_REPOSITORY, https only,
// default https://huggingface.co; TTS_KOKORO_VARIANT names the model file).
// A stop request (the daemon shutting down) ends a transfer in progress.
base::Error Fetch(const std::string& cache_dir, const std::vector<std::string>& voices, std::stop_token stop = {});

// Internals, also used by the tests.
// The roots tried, in order (QUORVANE_RUNTIME_DIR/<kind> first when set).
std::vector<std::string> BundleRoots(const std::string& kind, bool exe_dir_itself);
base::Error FetchIfMissing(const std::string& dst, const std::string& url, std::stop_token stop = {});
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// How long a transfer may crawl under 1 KiB/s before it fails (60 s).
void SetStallBoundForTest(std::chrono::seconds bound);

}  // namespace tts
