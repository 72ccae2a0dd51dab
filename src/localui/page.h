// The pairing page: one self-contained HTML document (style and script inline).
#pragma once

#include <string_view>

namespace localui {

std::string_view PairingPageHTML();

}  // namespace localui
