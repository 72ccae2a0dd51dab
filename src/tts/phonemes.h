// IPA phonemes from the espeak-ng program, run once per utterance with the
// text on its standard input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tts {

// Which espeak-ng to run: bin "" means "espeak-ng" from PATH. A folder "lib"
// beside the program's folder goes first in the child's LD_LIBRARY_PATH;
// dataDir (when not empty) becomes its ESPEAK_DATA_PATH. Called once at
// start-up, before any phonemes are asked for.
void SetEspeakPaths(const std::string& bin, const std::string& dataDir);

// The phonemes of text in voice ("" is "en-gb") on one line. Blank text
// gives "" without starting the program. Errors read "espeak-ng: <cause>".
// Without a context the call is bounded by 5 s.
base::Result<std::string> Phonemize(const base::Context& ctx, std::string_view text, std::string_view voice);
base::Result<std::string> Phonemize(std::string_view text, std::string_view voice);

// The program's version text, trimmed; the cause alone on failure. Without a
// context the call is bounded by 2 s.
base::Result<std::string> CheckEspeak(const base::Context& ctx);
base::Result<std::string> CheckEspeak();

// Internals, also used by the tests.
// The command line for the configured program with its environment: ours
// without secrets, with ESPEAK_DATA_PATH and LD_LIBRARY_PATH as set.
base::SpawnOptions EspeakCmd(const std::vector<std::string>& args);
// The few IPA fixes the synthesiser needs, in one left-to-right pass.
std::string NormalizeIPA(std::string_view s);

}  // namespace tts
