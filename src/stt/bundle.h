// Where a whisper model is found: the "models" folder of a speech-to-text
// bundle beside the executable or under QUORVANE_RUNTIME_DIR.
#pragma once

#include <string>

namespace stt {

struct BundleLayout {
  std::string Dir;        // the bundle root chosen
  std::string ModelPath;  // the model file in its models folder
};

// The first root whose models folder holds a model (model_name preferred).
BundleLayout DiscoverBundle(const std::string& model_name);

// The model in dir: name when present, else ggml-distil-small.en-q5_0.bin,
// else the first "ggml-*.bin" entry in byte order that is no folder (a link
// counts by its own name). "" when none.
std::string PickModel(const std::string& dir, const std::string& name);

}  // namespace stt
