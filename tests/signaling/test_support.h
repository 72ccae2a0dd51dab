// Shared pieces of the portal client tests: captured log lines.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "support/log_capture.h"

namespace sigtest {

using testsupport::LogCapture;

}  // namespace sigtest
