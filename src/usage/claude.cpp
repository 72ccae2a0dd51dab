/*
 * Reads usage windows from an OAuth usage endpoint and parses the times and retry delays that come
 * with them. OAuthClient::New checks that the credentials file exists and loads the token once.
 * FetchUsage takes the token under mu_ and calls DoFetch; on a 401 it reloads the file and asks
 * again only with a different token. DoFetch builds the HTTPS request, turns a 429 into a
 * rate-limit error whose delay comes from RetryAfterDelay, and hands a 200 body to
 * ParseOAuthResponse, which converts reset times with IsoToUnix. A credentials file that fails to
 * parse is logged by byte position only.
 */
#include "usage/claude.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <date/date.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace usage {
namespace {

const re2::RE2& DateTimeRe() {
  // Captures the date, time and zone; a fraction is matched but dropped, so "T14:00:00.9Z" counts
  // as 14:00:00.
  static const re2::RE2 re(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
  return re;
}

// -1 when the text is no date-time of the form (or `zulu` is not allowed).
int64_t Parse(std::string_view text, bool zulu) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string zone;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), DateTimeRe(), &y, &mo, &d, &h, &mi, &s, &zone))
    return -1;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  // ok() rejects impossible days such as February 30; seconds above 59 fail as well.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return -1;
  int64_t offset = 0;
  if (zone == "Z") {
    if (!zulu) return -1;
  } else {
    // The zone is "+hh:mm" or "-hh:mm" here, so the two substrings are its hours and minutes.
    const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
    if (oh > 23 || om > 59) return -1;
    // "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
  // Subtracting the offset gives UTC: "T14:00:00+02:00" becomes 12:00 UTC.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() - offset;
}

}  // namespace

int64_t IsoToUnix(std::string_view text) {
  // Empty text gives 0 without parsing.
  if (text.empty()) return 0;
  // A negative result (a time before 1970) is treated like a failure, so such times end as 0.
  if (int64_t t = Parse(text, true); t >= 0) return t;
  // The second try trims the text but refuses "Z", so a padded "...Z" gives 0 while a padded
  // "...+00:00" parses.
  if (int64_t t = Parse(base::TrimUnicodeSpace(text), false); t >= 0) return t;
  return 0;
}

std::chrono::seconds RetryAfterDelay(std::string_view v) {
  constexpr std::chrono::seconds kDefault{300}, kMax{3600};
  if (v.empty()) return kDefault;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  // A lone sign counts as absent and gives the default.
  if (i == v.size()) return kDefault;
  int64_t n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return kDefault;
    // Accumulation stops past one million, which keeps n from overflowing; the 3600 cap still
    // applies.
    if (n < 1'000'000) n = n * 10 + (v[i] - '0');
  }
  // Only the upper bound is enforced: "-5" gives -5 s.
  if (neg) n = -n;
  return std::chrono::seconds{n > kMax.count() ? kMax.count() : n};
}

namespace {

// Why the credentials file is no JSON, by position only: the parser's own
// text quotes the bytes it read, and those may be a token.
std::string ParseFailure(std::string_view text, const base::Error& err) {
  // Nesting errors pass through unchanged; any other error is replaced by a position found with a
  // second parse.
  if (base::HasPrefix(err.message(), "JSON nested")) return err.message();
  try {
    (void)base::Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // Only the offset is logged, e.g. "syntax error at byte 17".
    return fmt::format("syntax error at byte {}", e.byte);
  } catch (const std::exception&) {
  }
  // Used when the second parse raises no parse error.
  return "invalid JSON";
}

// A window of the answer; absent or null gives nothing.
const base::Json* Window(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Below a minute only seconds print, below an hour minutes and seconds, otherwise all three: 3725
// gives "1h2m5s", -90 gives "-1m30s".
std::string FormatDelay(std::chrono::seconds d) {
  int64_t s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, s % 3600 / 60, s % 60);
}

base::Result<Data> ParseOAuthResponse(std::string_view body) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok()) return doc.error().Wrap("parse response");
  if (!doc->is_object()) {
    return base::Errorf("parse response: json: cannot unmarshal {} into the usage answer", doc->type_name());
  }
  Data d;
  d.FetchedAt = std::chrono::system_clock::now();
  // This order fixes the order of Entries.
  const std::pair<const char*, const char*> windows[] = {{"five_hour", "Current session"},
                                                         {"seven_day", "Current week (all models)"}};
  for (const auto& [key, label] : windows) {
    const base::Json* w = Window(*doc, key);
    if (!w) continue;
    if (!w->is_object()) return base::Errorf("parse response: json: {} is not an object", key);
    Entry e;
    e.Label = label;
    if (auto u = w->find("utilization"); u != w->end() && !u->is_null()) {
      if (!u->is_number()) return base::Errorf("parse response: json: {}.utilization is not a number", key);
      const double v = u->get<double>();
      // Values beyond the int64 range become 0; others are truncated, so 41.9 gives 41 and -0.5
      // gives 0.
      e.Percent = v >= 9.2e18 || v <= -9.2e18 ? 0 : static_cast<int64_t>(v);  // toward zero
    }
    std::string resets;
    if (auto err = base::ReadString(*w, "resets_at", &resets)) return err.Wrap("parse response");
    // A resets_at that IsoToUnix cannot read gives ResetsAt 0.
    e.ResetsAt = IsoToUnix(resets);
    d.Entries.push_back(std::move(e));
  }
  if (const base::Json* x = Window(*doc, "extra_usage")) {
    if (!x->is_object()) return base::Error("parse response: json: extra_usage is not an object");
    if (auto u = x->find("used_credits"); u != x->end() && !u->is_null()) {
      if (!u->is_number()) return base::Error("parse response: json: used_credits is not a number");
      d.ExtraSpent = u->get<double>();
    }
  }
  // extra_usage alone does not make an answer.
  if (d.Entries.empty()) return base::Error("no usage entries in response");
  return d;
}

std::unique_ptr<OAuthClient> OAuthClient::New(const std::string& credentials_path, std::string base_url) {
  struct stat st {};
  // Only a missing file gives null; other stat failures, such as denied access, still create a
  // client whose load fails and is logged.
  if (::stat(credentials_path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
  if (base_url.empty()) base_url = kDefaultAnthropicURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::unique_ptr<OAuthClient> c(new OAuthClient(credentials_path, std::move(base_url)));
  c->LoadCredentials();
  return c;
}

void OAuthClient::LoadCredentials() {
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    QV_LOG("oauth: failed to read credentials: {}", text.error().message());
    return;
  }
  auto doc = base::ParseJSON(*text);
  if (!doc.ok()) {
    QV_LOG("oauth: failed to parse credentials: {}", ParseFailure(*text, doc.error()));
    return;
  }
  if (!doc->is_object()) {
    QV_LOG("oauth: failed to parse credentials: json: cannot unmarshal {} into an object", doc->type_name());
    return;
  }
  std::string access;
  // An absent or null claudeAiOauth leaves access empty, and that empty value is stored, clearing
  // an earlier token.
  if (auto it = doc->find("claudeAiOauth"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      QV_LOG("oauth: failed to parse credentials: json: claudeAiOauth is not an object");
      return;
    }
    std::string refresh;  // read for its type only: the client never renews
    base::Error err = base::ReadString(*it, "accessToken", &access);
    if (!err) err = base::ReadString(*it, "refreshToken", &refresh);
    if (err) {
      QV_LOG("oauth: failed to parse credentials: {}", err.message());
      return;
    }
  }
  // Every failure returns before this point and leaves the previous token in place.
  std::lock_guard<std::mutex> lock(mu_);
  access_token_ = std::move(access);
}

std::string OAuthClient::Token() {
  std::lock_guard<std::mutex> lock(mu_);
  return access_token_;
}

base::Result<Data> OAuthClient::DoFetch(const std::string& token, long* status, std::chrono::seconds* retry_after) {
  *status = 0;
  base::HttpRequest req;
  req.method = "GET";
  req.url = base_url_ + "/api/oauth/usage";
  req.headers = {"Authorization: Bearer " + token, "anthropic-beta: oauth-2025-04-20"};
  req.timeout = timeout_;
  req.https_only = true;
  req.max_body = 4 << 20;
  auto res = base::HttpDo(req);
  if (!res.ok()) return res.error();
  *status = res->status;
  if (res->status == 429) {
    const auto delay = RetryAfterDelay(res->Header("Retry-After"));
    QV_LOG("oauth: 429 rate limited, Retry-After: {}", FormatDelay(delay));
    if (retry_after) *retry_after = delay;
    return base::Error(fmt::format("rate limited (retry after {})", FormatDelay(delay)), kErrRateLimited);
  }
  if (res->status == 200) return ParseOAuthResponse(res->body);
  // Any other status fails with at most the first 200 bytes of the body in the message.
  return base::Error(fmt::format("HTTP {}: {}", res->status, std::string_view(res->body).substr(0, 200)), kErrHTTP);
}

base::Result<Data> OAuthClient::FetchUsage(std::chrono::seconds* retry_after) {
  std::string token = Token();
  // An empty token triggers one reload before giving up.
  if (token.empty()) {
    LoadCredentials();
    token = Token();
    if (token.empty()) return base::Error("no OAuth access token");
  }
  long status = 0;
  auto first = DoFetch(token, &status, retry_after);
  // Only a 401 leads to a second request.
  if (first.ok() || status != 401) return first;
  // Claude Code renews its own token and writes it to the file: read it
  // once more, and ask again only with a token other than the refused one.
  QV_LOG("oauth: 401, re-reading credentials from disk");
  LoadCredentials();
  const std::string fresh = Token();
  // An empty token, or the same one, after the reload returns the first 401 error.
  if (fresh.empty() || fresh == token) return first;
  // The second call may set *retry_after in its turn.
  return DoFetch(fresh, &status, retry_after);
}

}  // namespace usage
