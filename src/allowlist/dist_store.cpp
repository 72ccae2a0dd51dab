/*
 * Bridges the shared document store and the process-wide rule set. New registers a callback
 * holding only a weak pointer, so a destroyed DistStore stops receiving bodies. Each body goes
 * through Apply, which installs the parsed rules, mirrors the text into allowlist.txt and tells
 * subscribers when the hash moved. mu_ guards the text, hash and subscriber list; callbacks run
 * from a copy after the lock is released, so a subscriber may call back into this object.
 */
#include "allowlist/dist_store.h"

#include "allowlist/current.h"
#include "base/files.h"
#include "base/log.h"

namespace allowlist {

DistStore::DistStore(std::shared_ptr<sharedblobs::Store> docs, std::string data_dir)
    : docs_(std::move(docs)), data_dir_(std::move(data_dir)) {}

std::shared_ptr<DistStore> DistStore::New(std::shared_ptr<sharedblobs::Store> docs, std::string data_dir) {
  std::shared_ptr<DistStore> s(new DistStore(std::move(docs), std::move(data_dir)));
  std::weak_ptr<DistStore> weak = s;
  s->docs_->Subscribe(kDocument, [weak](const std::string& body) {
    if (auto self = weak.lock()) self->Apply(body);
  });
  return s;
}

void DistStore::Apply(const std::string& body) {
  // The hash is read from the store when Apply runs rather than passed with the body.
  const std::string hash = docs_->Get(kDocument).hash;
  // An empty body installs the empty set and leaves the mirror file alone; subscribers get "" only
  // when the text was not already empty, so repeated clears stay silent.
  if (body.empty()) {
    bool was_empty = false;
    std::vector<std::function<void(const std::string&)>> subs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      was_empty = current_text_.empty();
      current_text_.clear();
      current_hash_.clear();
      subs = subscribers_;
    }
    SetCurrent(RuleSet{});
    if (was_empty) return;
    for (auto& fn : subs) fn("");
    return;
  }
  auto [set, err] = ParseRules(std::string_view(body));
  if (err) QV_LOG("allowlist: parse LWW winner {:.12}: {} (installing partial set)", hash, err.message());
  const size_t n = set.Rules.size();
  SetCurrent(std::move(set));
  const std::string path = FilePath(data_dir_);
  // A failed mirror write is only logged; the rules stay installed.
  if (auto werr = base::WriteFileAtomic(path, body, 0644)) {
    QV_LOG("allowlist: mirror to {}: {}", path, werr.message());
  }
  bool changed = false;
  std::vector<std::function<void(const std::string&)>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Re-applying the same version installs the set again but tells no one; only a new hash
    // reaches subscribers.
    changed = hash != current_hash_;
    current_hash_ = hash;
    current_text_ = body;
    subs = subscribers_;
  }
  if (!changed) return;
  QV_LOG("allowlist: active set = {:.12} ({} rules)", hash, n);
  for (auto& fn : subs) fn(body);
}

base::Error DistStore::Bootstrap() {
  auto doc = docs_->Get(kDocument);
  // A stored version wins over the file; the file seeds the document, on an empty base hash, only
  // when the store has none.
  if (!doc.hash.empty()) {
    Apply(doc.body);
    return {};
  }
  const std::string path = FilePath(data_dir_);
  auto text = base::ReadFile(path);
  if (!text.ok() || text->empty()) return {};
  auto hash = docs_->Replace(kDocument, "", *text);
  if (!hash.ok()) {
    QV_LOG("allowlist: seed from {}: {}", path, hash.error().message());
  } else {
    QV_LOG("allowlist: seeded from {} ({} bytes)", path, text->size());
  }
  return {};
}

datachannel::AllowlistDCHandler::State DistStore::CurrentText() {
  std::lock_guard<std::mutex> lock(mu_);
  return State{current_text_, current_hash_};
}

base::Result<std::string> DistStore::Replace(const std::string& base_hash, const std::string& text) {
  // Unlike Apply, which installs a partial set, this refuses the text if any line is bad; the
  // parsed set is only a check and is dropped.
  auto [set, err] = ParseRules(std::string_view(text));
  if (err) return err.Wrap("parse");
  return docs_->Replace(kDocument, base_hash, text);
}

void DistStore::Subscribe(std::function<void(const std::string& text)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.push_back(std::move(fn));
}

}  // namespace allowlist
