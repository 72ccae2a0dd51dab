// The collaborator slots of the control channel. The daemon fills them with
// the components that exist; an empty slot means the feature is absent and
// its requests are ignored (speech refuses instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace datachannel {

// The replicated store (stash).
class StashDCHandler {
 public:
  struct Blob {
    std::unique_ptr<std::istream> reader;
    std::string name;
    int64_t size = 0;
  };
  virtual ~StashDCHandler() = default;
  virtual std::string BlobPath(const std::string& hash) = 0;
  virtual base::Result<Blob> DCGet(const std::string& hash) = 0;
  virtual base::Error Delete(const std::string& hash) = 0;
  // The listing sent as control 0x63 (a JSON array).
  virtual base::Result<std::string> IPCListJSON() = 0;
  // Stores the content; returns its hash.
  virtual base::Result<std::string> Put(const std::string& name, std::istream& content, const std::string& origin) = 0;
};

// The shared documents.
class SharedDCHandler {
 public:
  struct Doc {
    std::string hash;  // empty when the document has no version
    std::string body;
  };
  virtual ~SharedDCHandler() = default;
  virtual Doc Get(const std::string& name) = 0;
  virtual std::vector<std::string> Names() = 0;
  // Replaces the document on `base_hash`; returns the new hash.
  virtual base::Result<std::string> Replace(const std::string& name, const std::string& base_hash,
                                            const std::string& body) = 0;
};

// The replicated allow-list document.
class AllowlistDCHandler {
 public:
  struct State {
    std::string text;
    std::string hash;
  };
  virtual ~AllowlistDCHandler() = default;
  virtual State CurrentText() = 0;
  virtual base::Result<std::string> Replace(const std::string& base_hash, const std::string& text) = 0;
};

// The speech synthesiser.
class TTSDCHandler {
 public:
  virtual ~TTSDCHandler() = default;
  // Mono samples at SampleRate(); an empty voice picks the default, speed 0
  // means 1.0. The context's deadline and stop end the work early.
  virtual base::Result<std::vector<float>> Generate(const base::Context& ctx, const std::string& text,
                                                    const std::string& voice, float speed) = 0;
  virtual int SampleRate() = 0;
};

// The transcriber (16 kHz mono samples).
class STTDCHandler {
 public:
  virtual ~STTDCHandler() = default;
  virtual int SampleRate() = 0;
  virtual base::Result<std::string> Transcribe(const std::vector<float>& samples) = 0;
};

}  // namespace datachannel
