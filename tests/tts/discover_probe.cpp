// Prints what the speech bundle discovery finds from where this program is
// installed: one "key=value" line per field.
#include <cstdio>

#include "stt/bundle.h"
#include "tts/assets.h"

int main() {
  tts::BundleLayout t = tts::DiscoverBundle();
  std::printf("tts.Dir=%s\ntts.ModelPath=%s\ntts.VoicesDir=%s\ntts.EspeakBin=%s\ntts.EspeakDataDir=%s\ntts.ORTLib=%s\n",
              t.Dir.c_str(), t.ModelPath.c_str(), t.VoicesDir.c_str(), t.EspeakBin.c_str(), t.EspeakDataDir.c_str(),
              t.ORTLib.c_str());
  stt::BundleLayout s = stt::DiscoverBundle("");
  std::printf("stt.Dir=%s\nstt.ModelPath=%s\n", s.Dir.c_str(), s.ModelPath.c_str());
  return 0;
}
