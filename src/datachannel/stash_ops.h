// The stash group of a control channel: listing (0x63), uploads in pieces
// (0x64), downloads and probes (0x65) and deletions (0x66), over the
// handler's stash slot.
#pragma once

#include <memory>
#include <string>

#include "datachannel/ops.h"

namespace datachannel {

// Blobs larger than this are not sent ("too large").
inline constexpr int64_t kMaxStashDownload = int64_t{256} << 20;

// The `stash` factory of ControlOpsFactories.
std::unique_ptr<ControlOps> NewStashOps(ControlHandler& handler);

// ~/.quorvane/stash/files, where uploaded files are also copied for agents.
std::string StashFilesDir();

}  // namespace datachannel
