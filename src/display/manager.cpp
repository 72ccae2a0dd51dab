/*
 * Supplies the Manager for this build: NewManager logs that privacy mode is unavailable and
 * returns a manager whose methods do nothing and report it inactive.
 */
#include "display/manager.h"

#include "base/log.h"

namespace display {
namespace {

class NoopManager final : public Manager {
 public:
  void Close() override {}
  void DisablePrivacyMode() override {}
  base::Result<int> EnablePrivacyMode(int, int, int) override { return 0; }
  bool IsActive() override { return false; }
  void SleepPhysicalDisplays() override {}
};

}  // namespace

std::unique_ptr<Manager> NewManager() {
  QV_LOG("display: privacy mode not available on this platform");
  return std::make_unique<NoopManager>();
}

}  // namespace display
