// The synthesiser in the control channel's speech slot.
#pragma once

#include "datachannel/slots.h"
#include "tts/synth.h"

namespace tts {

// Forwards generation and the sample-rate query unchanged to the wrapped synth; it adds no
// buffering or conversion.
class SynthSlot : public datachannel::TTSDCHandler {
 public:
  // The synth is not owned and must outlive this slot, since each call goes straight through the
  // pointer.
  explicit SynthSlot(Synth* synth) : synth_(synth) {}
  base::Result<std::vector<float>> Generate(const base::Context& ctx, const std::string& text, const std::string& voice,
                                            float speed) override {
    return synth_->Generate(ctx, text, voice, speed);
  }
  int SampleRate() override { return synth_->SampleRate(); }

 private:
  Synth* synth_;
};

}  // namespace tts
