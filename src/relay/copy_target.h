// The file copy target: serves streams of kind "qcp-push" (a file arrives
// and is renamed into place on a clean close, or a folder stream is spooled
// and extracted) and "qcp-pull" (a file or a folder stream is sent). Paths are absolute or relative to the home folder ("~" has no
// meaning).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "relay/stream.h"

namespace relay {

void HandleQCPPush(const StreamPtr& s, const OpenPayload& p);
// A folder is packed into an unnamed file in `spool_dir` (the temporary
// folder when empty) before it is sent.
void HandleQCPPull(const StreamPtr& s, const OpenPayload& p, const std::string& spool_dir = "");

// The mode word of a copy: permission bits, set-user-id (bit 23),
// set-group-id (bit 22), sticky (bit 20).
uint32_t ModeWord(mode_t mode);
mode_t FileMode(uint32_t word);

}  // namespace relay
