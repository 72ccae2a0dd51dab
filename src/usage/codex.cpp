/*
 * Reads two rate-limit windows from a usage endpoint, using tokens kept in an auth file.
 * FetchUsage rereads the file through LoadTokens on every call, sends the access token and the
 * account id, and hands a 200 body to ParseCodexUsage. That parse looks up nested members with
 * Member and reads numbers with IntOrZero, so an absent part reads as 0 and only a number of the
 * wrong type fails.
 */
#include "usage/codex.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace usage {
namespace {

// A member that must be an integer when present; absent reads as 0.
base::Error IntOrZero(const base::Json& o, const char* key, int64_t* out) {
  *out = 0;
  // A non-object holder, such as the null Member returns, gives 0 without error.
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // A non-integer such as 12.5 fails here, and the message shows its JSON text.
  if (!it->is_number_integer()) {
    return base::Errorf("{}: cannot read {} as an integer", key, it->dump());
  }
  *out = it->get<int64_t>();
  return {};
}

const base::Json& Member(const base::Json& o, const char* key) {
  // A shared null is returned for a missing member or a non-object, so chained lookups never throw
  // and end in IntOrZero's zero.
  static const base::Json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

}  // namespace

std::unique_ptr<CodexClient> CodexClient::New(const std::string& auth_path, std::string base_url) {
  struct stat st {};
  // Only a missing file gives null; tokens are not read until FetchUsage.
  if (::stat(auth_path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  if (base_url.empty()) base_url = kDefaultChatGPTURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::unique_ptr<CodexClient>(new CodexClient(auth_path, std::move(base_url)));
}

base::Result<CodexUsage> ParseCodexUsage(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error();
  // The top level must be an object; a missing rate_limit or window just gives zeros.
  if (!doc->is_object()) return base::Error("usage answer is not a JSON object");
  const base::Json& rl = Member(*doc, "rate_limit");
  CodexUsage u;
  const base::Json& p = Member(rl, "primary_window");
  const base::Json& s = Member(rl, "secondary_window");
  // Each tuple pairs a window, a key and a destination; the first field of the wrong type ends the
  // parse with its error.
  for (auto [obj, key, out] : {std::tuple{&p, "used_percent", &u.PrimaryPercent}, {&p, "reset_at", &u.PrimaryResetAt},
                               {&s, "used_percent", &u.SecondaryPercent}, {&s, "reset_at", &u.SecondaryResetAt}}) {
    if (auto err = IntOrZero(*obj, key, out)) return err;
  }
  return u;
}

base::Result<std::pair<std::string, std::string>> CodexClient::LoadTokens() {
  auto text = base::ReadFile(auth_path_);
  if (!text.ok()) return text.error();
  auto doc = base::ParseJSON(*text);
  if (!doc.ok()) return doc.error();
  const base::Json& tokens = Member(*doc, "tokens");
  std::string access = base::GetString(tokens, "access_token");
  std::string account = base::GetString(tokens, "account_id");
  // An access token is required; the account id is optional and only logged when missing.
  if (access.empty()) return base::Errorf("no access_token in {}", auth_path_);
  if (account.empty()) QV_LOG("codex: no account_id in auth file, trying without");
  return std::pair{std::move(access), std::move(account)};
}

base::Result<CodexUsage> CodexClient::FetchUsage() {
  // The file is read on every fetch, so a token rewritten on disk is used at the next call.
  auto tokens = LoadTokens();
  if (!tokens.ok()) return tokens.error();
  base::HttpRequest req;
  req.method = "GET";
  req.url = base_url_ + "/backend-api/wham/usage";
  // An empty account id is sent as an empty header (curl's "Name;" form).
  req.headers = {"Authorization: Bearer " + tokens->first,
                 tokens->second.empty() ? std::string("ChatGPT-Account-Id;") : "ChatGPT-Account-Id: " + tokens->second,
                 "User-Agent: codex-cli"};
  req.timeout = timeout_;
  req.https_only = true;
  req.max_body = 4 << 20;
  auto res = base::HttpDo(req);
  if (!res.ok()) return res.error();
  // Any status other than 200 fails at once with up to 200 bytes of the body; there is no retry.
  if (res->status != 200) {
    return base::Errorf("codex HTTP {}: {}", res->status, std::string_view(res->body).substr(0, 200));
  }
  auto u = ParseCodexUsage(res->body);
  if (!u.ok()) return u.error().Wrap("codex parse");
  return *u;
}

}  // namespace usage
