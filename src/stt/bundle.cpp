/*
 * Picks a whisper model file from a folder. It tries the models folder of each root in the order
 * tts::BundleRoots gives and stops at the first hit.
 */
#include "stt/bundle.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "tts/assets.h"

namespace stt {

std::string PickModel(const std::string& dir, const std::string& name) {
  if (!name.empty() && tts::FileExists(dir + "/" + name)) return dir + "/" + name;
  if (tts::FileExists(dir + "/ggml-distil-small.en-q5_0.bin")) return dir + "/ggml-distil-small.en-q5_0.bin";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  // Sorting the raw names gives byte order, so the choice does not depend on readdir's order.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (!base::HasPrefix(n, "ggml-") || !base::HasSuffix(n, ".bin") || n.size() < 9) continue;
    struct stat st {};
    // lstat does not follow links, so a link to a folder still counts; entries that cannot be
    // examined are skipped.
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return dir + "/" + n;
  }
  return "";
}

BundleLayout DiscoverBundle(const std::string& model_name) {
  for (const auto& root : tts::BundleRoots("stt", false)) {
    std::string model = PickModel(root + "/models", model_name);
    if (!model.empty()) return BundleLayout{root, model};
  }
  // No root held a model, so both fields are empty.
  return {};
}

}  // namespace stt
