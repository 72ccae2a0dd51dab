// The replicated allow-list: follows the shared document "allowlist". Every
// change of the document's active version is installed as the current rule
// set, mirrored into allowlist.txt and told to the subscribers. It is the
// control channel's allow-list slot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "datachannel/slots.h"
#include "sharedblobs/store.h"

namespace allowlist {

inline constexpr const char* kDocument = "allowlist";

class DistStore : public datachannel::AllowlistDCHandler {
 public:
  // Subscribes to the document "allowlist" of `docs`.
  static std::shared_ptr<DistStore> New(std::shared_ptr<sharedblobs::Store> docs, std::string data_dir);

  // Installs the active version, or seeds the document from the file when
  // there is none. Always succeeds (failures are logged).
  base::Error Bootstrap();
  // The rules text and its hash, in that order.
  State CurrentText() override;
  // Refuses the whole text with "parse: <error>" when any line is bad;
  // otherwise stores it on base_hash (stale bases refused by the store).
  // When it returns, the new rules are installed and the subscribers told.
  base::Result<std::string> Replace(const std::string& base_hash, const std::string& text) override;
  // Told (with the rules text) of every change of the active version.
  void Subscribe(std::function<void(const std::string& text)> fn);

 private:
  DistStore(std::shared_ptr<sharedblobs::Store> docs, std::string data_dir);
  void Apply(const std::string& body);

  const std::shared_ptr<sharedblobs::Store> docs_;
  const std::string data_dir_;
  std::mutex mu_;
  std::string current_hash_;
  std::string current_text_;
  std::vector<std::function<void(const std::string&)>> subscribers_;
};

}  // namespace allowlist
