// QR codes as PNG images for the pairing page.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace localui {

// Encodes text (error-correction level M) into a square grey-scale PNG of
// size x size pixels: black modules on white, centred, with at least the
// standard quiet zone of 4 modules.
base::Result<std::string> QRCodePNG(std::string_view text, int size = 256);

}  // namespace localui
