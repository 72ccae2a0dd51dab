/*
 * Finds the speech runtime bundle and downloads missing model files into a per-user cache.
 * DiscoverBundle walks the roots from BundleRoots in order and fills a BundleLayout from the first
 * root that has a kokoro folder. Fetch makes the voices folder and builds the repository address.
 * It then calls FetchIfMissing for the model and for each voice in turn, stopping at the first
 * error. FetchIfMissing streams into a hidden temporary file beside the destination and renames it
 * into place only after a 200 reply, fsync and close, so the final name never holds a partial
 * download.
 */
#include "tts/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/strings.h"

namespace tts {
namespace {

namespace fs = std::filesystem;

// Only the host can be replaced through the environment; RepositoryURL always appends this path to
// it.
constexpr const char* kDefaultRepository = "https://huggingface.co";
constexpr const char* kRepositoryPath = "/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/main";
// Seconds a transfer may crawl before failing; atomic so a test can set it while another thread
// reads it in FetchIfMissing.
std::atomic<long> g_stall_seconds{60};

// Purely lexical, with no file system access and no symlink resolution: "a/../b/./c" becomes
// "b/c".
std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// An unset variable and one set to the empty string both give the fallback.
std::string GetenvOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

base::Result<std::string> RepositoryURL() {
  std::string host = GetenvOr("QUORVANE_TTS_REPOSITORY", kDefaultRepository);
  if (!base::HasPrefix(host, "https://")) {
    return base::Error("QUORVANE_TTS_REPOSITORY must be an https address");
  }
  while (base::HasSuffix(host, "/")) host.pop_back();
  return host + kRepositoryPath;
}

// Read without changing it (umask() would, for a moment, for every thread).
mode_t ProcessUmask() {
  // The status file's Umask line holds the mask in octal, e.g. "Umask:\t0022"; strtol with base 8
  // reads "0022" as 022. If the file or the line is missing, 022 is returned.
  auto status = base::ReadFile("/proc/self/status");
  if (status) {
    for (const auto& line : base::Split(*status, "\n")) {
      if (!base::HasPrefix(line, "Umask:")) continue;
      auto v = base::TrimSpace(std::string_view(line).substr(6));
      return static_cast<mode_t>(std::strtol(std::string(v).c_str(), nullptr, 8));
    }
  }
  return 022;
}

}  // namespace

// Follows symlinks; any stat failure, such as a missing entry or a denied permission, counts as
// absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The order is significant because DiscoverBundle takes the first match, so the environment root
// beats every layout beside the executable. Each root is normalised: with exe "/opt/app/bin" and
// kind "tts", the third entry becomes "/opt/app/lib/quorvane/tts".
std::vector<std::string> BundleRoots(const std::string& kind, bool exe_dir_itself) {
  std::vector<std::string> roots;
  std::string env = GetenvOr("QUORVANE_RUNTIME_DIR");
  if (!env.empty()) roots.push_back(Clean(env + "/" + kind));
  std::string exe = base::ExecutableDir();
  roots.push_back(Clean(exe + "/runtime/" + kind));
  roots.push_back(Clean(exe + "/../lib/quorvane/" + kind));
  roots.push_back(Clean(exe + "/../Resources/runtime/" + kind));
  roots.push_back(Clean(exe + "/" + kind));
  if (exe_dir_itself) roots.push_back(Clean(exe));
  return roots;
}

// The first root with a kokoro folder is chosen even when it lacks the model or espeak-ng; unfound
// fields stay empty and no later root is tried. With no such root, every field is empty.
BundleLayout DiscoverBundle() {
  BundleLayout out;
  for (const auto& root : BundleRoots("tts", true)) {
    if (!DirExists(root + "/kokoro")) continue;
    out.Dir = root;
    if (FileExists(root + "/kokoro/model.onnx")) out.ModelPath = root + "/kokoro/model.onnx";
    if (DirExists(root + "/kokoro/voices")) out.VoicesDir = root + "/kokoro/voices";
    // In each candidate search, the first existing entry wins and the rest are not checked.
    for (const char* p : {"/espeak-ng/bin/espeak-ng", "/espeak-ng/espeak-ng"}) {
      if (FileExists(root + p)) {
        out.EspeakBin = root + p;
        break;
      }
    }
    for (const char* p : {"/espeak-ng/share/espeak-ng-data", "/espeak-ng/espeak-ng-data"}) {
      if (DirExists(root + p)) {
        out.EspeakDataDir = root + p;
        break;
      }
    }
    for (const char* p : {"/libonnxruntime.so", "/libonnxruntime.so.1.24.4", "/libonnxruntime.so.1.25.0"}) {
      if (FileExists(root + p)) {
        out.ORTLib = root + p;
        break;
      }
    }
    return out;
  }
  return out;
}

// XDG_CACHE_HOME is used only when it is absolute; a relative value falls back to HOME.
base::Result<std::string> DefaultCacheDir() {
  std::string xdg = GetenvOr("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return base::JoinPath(base::JoinPath(xdg, "quorvane"), "tts");
  std::string home = GetenvOr("HOME");
  if (home.empty()) return base::Error("$HOME is not defined");
  return home + "/.cache/quorvane/tts";
}

void SetStallBoundForTest(std::chrono::seconds bound) { g_stall_seconds = static_cast<long>(bound.count()); }

base::Error FetchIfMissing(const std::string& dst, const std::string& url, std::stop_token stop) {
  // Anything at dst counts as present, except an empty file: a download that
  // once left one behind is tried again.
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0)) return {};

  // The temporary file lives in the destination's folder so the final rename stays within one file
  // system. mkstemp rewrites the XXXXXX in place, which is why tmp.data() is passed.
  std::string tmp = base::JoinPath(base::DirName(dst), "." + base::BaseName(dst) + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  // mkstemp creates the file as 0600; fchmod widens it to what a plain create would give, e.g.
  // umask 022 yields 0644.
  mode_t mask = ProcessUmask();
  // Every failure after the file exists goes through here: fd is closed unless already cleared,
  // and the temporary file is removed.
  auto discard = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0666 & ~mask) != 0) return discard(base::Errorf("chmod {}: {}", tmp, std::strerror(errno)));

  base::Error write_err;
  // Retries EINTR and short writes until the chunk is fully written; on any other write error it
  // records write_err and returns false.
  auto sink = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_err = base::Errorf("write {}: {}", tmp, std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  base::DownloadOptions opts;
  opts.stall_time = std::chrono::seconds(g_stall_seconds.load());
  opts.stop = stop;
  auto got = base::HttpDownload(url, sink, opts);
  // A recorded write error is reported in preference to the download's own result.
  if (write_err) return discard(write_err);
  if (!got) return discard(got.error());
  // Any status other than 200 discards the file; the error carries the reply text.
  if (got->status != 200) return discard(base::Errorf("GET {}: {}", url, got->text));
  // Data reaches the disk before the rename, so the final name never points at a truncated file
  // after a crash.
  if (::fsync(fd) != 0) return discard(base::Errorf("sync {}: {}", tmp, std::strerror(errno)));
  int rc = ::close(fd);
  // fd is cleared before rc is checked so discard does not close it a second time.
  fd = -1;
  if (rc != 0) return discard(base::Errorf("close {}: {}", tmp, std::strerror(errno)));
  // rename replaces dst in one step, which overwrites an empty file left there earlier.
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return discard(base::Errorf("rename {} {}: {}", tmp, dst, std::strerror(errno)));
  }
  return {};
}

// The model is fetched before any voice, and the first failure stops the loop; files already
// downloaded stay, so a later call fetches only what is still missing. E.g. voice "af" gives
// <cache>/voices/af.bin from <repo>/voices/af.bin.
base::Error Fetch(const std::string& cache_dir, const std::vector<std::string>& voices, std::stop_token stop) {
  std::string voices_dir = base::JoinPath(cache_dir, "voices");
  if (auto err = base::MakeDirs(voices_dir, 0755)) return err;
  auto repo = RepositoryURL();
  if (!repo) return repo.error().Wrap("fetch model");
  // The variant names only the remote file; the local name is always model.onnx, so changing the
  // variant does not replace a model already cached.
  std::string remote = GetenvOr("TTS_KOKORO_VARIANT", "model.onnx");
  if (auto err = FetchIfMissing(base::JoinPath(cache_dir, "model.onnx"), *repo + "/onnx/" + remote, stop)) {
    return err.Wrap("fetch model");
  }
  for (const auto& voice : voices) {
    if (auto err = FetchIfMissing(base::JoinPath(voices_dir, voice + ".bin"), *repo + "/voices/" + voice + ".bin", stop)) {
      return err.Wrap("fetch voice " + voice);
    }
  }
  return {};
}

}  // namespace tts
