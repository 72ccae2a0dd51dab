#include "app/app.h"

#include "base/log.h"
#include "base/process.h"

namespace app {

int Main(int argc, char** argv) {
  base::IgnoreSigpipe();
  QV_LOG("quorvane-host v0.9.12 starting");
  return 0;
}

}  // namespace app
