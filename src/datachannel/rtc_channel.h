// rtc::DataChannel seen as a datachannel::Channel.
#pragma once

#include <memory>

#include "datachannel/channel.h"
#include "rtc/data_channel.h"

namespace datachannel {

std::shared_ptr<Channel> WrapDataChannel(std::shared_ptr<rtc::DataChannel> dc);

}  // namespace datachannel
