// Feeds arbitrary bytes to the stash synchroniser as messages from another
// host, over a real store in a temporary folder. Whatever arrives, nothing is
// written outside the stash folder, the blob folder holds only blobs named by
// their hash (and transfers still being gathered), and every stored blob's
// bytes hash to its name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "stash/sha256.h"
#include "stash/syncer.h"

namespace {

namespace fs = std::filesystem;

struct World {
  fs::path root;
  std::shared_ptr<stash::Store> store;
  std::shared_ptr<stash::Syncer> syncer;
  size_t runs = 0;
};

World& Get() {
  static World* w = [] {
    auto* world = new World;
    char tmpl[] = "/tmp/qv-stash-fuzz-XXXXXX";
    world->root = ::mkdtemp(tmpl);
    world->store = *stash::Store::New((world->root / "data").string());
    world->store->SetHostName("alpha");
    stash::TransportFuncs f;
    f.SendFunc = [](const std::string&, std::string_view) { return base::Error(); };
    f.OnlineFunc = [] { return std::vector<std::string>{"beta"}; };
    world->syncer = stash::Syncer::New(world->store, std::make_shared<stash::RelayTransport>(f), nullptr);
    std::atexit([] { fs::remove_all(Get().root); });
    return world;
  }();
  return *w;
}

void Check(World& w) {
  for (const auto& e : fs::directory_iterator(w.root)) {
    if (e.path().filename() != "data") __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(w.root / "data")) {
    if (e.path().filename() != "stash") __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(w.root / "data/stash")) {
    const std::string name = e.path().filename().string();
    // The manifest is written through a temporary file beside it (a delayed
    // save may be under way on the timer thread).
    if (name != "blobs" && name.rfind("manifest.json", 0) != 0 && name.rfind(".", 0) != 0) __builtin_trap();
  }
  for (const auto& e : fs::directory_iterator(w.root / "data/stash/blobs")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".tmp-", 0) == 0) continue;
    if (!stash::IsHash(name)) __builtin_trap();
    auto bytes = base::ReadFile(e.path().string());
    if (bytes.ok() && stash::Sha256Hex(*bytes) != name) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = Get();
  w.syncer->HandleMessage("beta", std::string_view(reinterpret_cast<const char*>(data), size));
  if (++w.runs % 64 == 0) Check(w);
  return 0;
}
