/*
 * Drives libcurl's easy interface for two kinds of transfer. HttpDo, and HttpGet and HttpPost,
 * which only fill an HttpRequest for it, keep the body in memory through Collect, with an optional
 * size cap, and the last answer's headers through CollectHeader. HttpDownload streams a 200
 * answer's body to the caller's sink through OnBody, keeps the last status line's reason through
 * OnHeader and checks a stop token through OnProgress. Each call makes and frees its own handle,
 * and the callbacks reach their state through the user pointer given with the matching *DATA
 * option, so that state lives on the caller's stack for the whole curl_easy_perform.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace base {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Threads making their first request at once all wait for this one global init.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collector {
  std::string* body = nullptr;
  size_t max = 0;
  bool too_long = false;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collector*>(user);
  size_t len = size * n;
  // max 0 means no limit. With max 1000, 800 bytes kept and a 300-byte piece, 1100 > 1000: the
  // piece is refused and the body keeps its 800 bytes.
  if (c->max != 0 && c->body->size() + len > c->max) {
    c->too_long = true;
    // A count other than len makes libcurl fail the transfer; too_long lets HttpDo report the cap
    // instead of libcurl's write error.
    return 0;  // ends the transfer
  }
  c->body->append(data, len);
  return len;
}

// Header lines; a status line starts the set of a new answer (redirects).
size_t CollectHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  // Each status line, including those of redirects, clears the list, so only the last answer's
  // headers remain.
  if (HasPrefix(line, "HTTP/")) {
    headers->clear();
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are dropped.
  if (colon != std::string_view::npos) {
    headers->emplace_back(ToLower(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// "Get", "Post": the method as error texts name it.
std::string MethodName(const std::string& method) {
  // "POST" gives "Post"; an empty method gives "Get".
  if (method.empty()) return "Get";
  std::string out = ToLower(method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct DownloadState {
  CURL* curl = nullptr;
  // Borrowed from HttpDownload's caller, which outlives the transfer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::stop_token stop;
  std::string reason;     // of the last status line
  bool sink_refused = false;
};

// Status lines of every answer on the way (redirects included); the last
// one's reason phrase is kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  std::string_view line(data, size * n);
  // "HTTP/1.1 404 Not Found" keeps "Not Found"; "HTTP/2 200" has no second space and keeps "",
  // which HttpDownload later fills from HttpStatusText. Clearing first drops a redirect's reason.
  if (HasPrefix(line, "HTTP/")) {
    line = TrimSpace(line);
    st->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) st->reason = std::string(TrimSpace(line.substr(sp2 + 1)));
    }
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  // Redirect and error bodies are read fully but thrown away, so the transfer goes on to the next
  // answer.
  if (code != 200) return size * n;  // only a 200 answer's body is wanted
  if (!(*st->sink)(std::string_view(data, size * n))) {
    st->sink_refused = true;
    // Returning 0 makes libcurl abort with a write error; sink_refused tells HttpDownload that the
    // sink caused it.
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<DownloadState*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Result<HttpResult> HttpDo(const HttpRequest& req) {
  GlobalInit();
  const std::string method = MethodName(req.method);
  const std::string& url = req.url;
  CURL* curl = curl_easy_init();
  if (!curl) return Errorf("{} \"{}\": cannot start HTTP client", method, url);
  HttpResult out;
  Collector collector{&out.body, req.max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which a multi-threaded process needs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collector);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The connect limit applies whether or not an overall timeout is set.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  if (req.https_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!req.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, req.ca_file.c_str());
  // Loopback addresses never go through a proxy.
  if (url.rfind("http://127.0.0.1", 0) == 0 || url.rfind("http://localhost", 0) == 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // A timeout of 0 sets no overall limit.
  if (req.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  if (req.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl reads the body from req without copying it, and req outlives curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // A bare "Content-Type:" removes the type libcurl would add for a POST; "Expect:" likewise
    // stops libcurl from sending "Expect: 100-continue".
    headers = curl_slist_append(headers, req.content_type.empty() ? "Content-Type:" : ("Content-Type: " + req.content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  // Both are freed before any check, so every return path releases them.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Checked before rc, since hitting the cap also makes perform fail; the message then names the
  // limit.
  if (collector.too_long) return Errorf("{} \"{}\": answer longer than {} bytes", method, url, req.max_body);
  if (rc != CURLE_OK) {
    // errbuf holds libcurl's detailed text when it filled it, else the code's generic text is
    // used.
    return Errorf("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return out;
}

std::string HttpResult::Header(std::string_view name) const {
  std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    // Stored names are already lower case, so lowering name makes the match case-blind; the first
    // match wins.
    if (k == want) return v;
  }
  return "";
}

Result<HttpResult> HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                            std::chrono::milliseconds timeout) {
  // No size cap, HTTPS restriction or CA file is set here.
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.content_type = content_type;
  req.timeout = timeout;
  return HttpDo(req);
}

Result<HttpResult> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  return HttpDo(req);
}

Result<DownloadStatus> HttpDownload(const std::string& url, const std::function<bool(std::string_view)>& sink,
                                    const DownloadOptions& options) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return Errorf("Get \"{}\": cannot start HTTP client", url);
  DownloadState st;
  st.curl = curl;
  st.sink = &sink;
  st.stop = options.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Plain HTTP is refused, for the first request and for every redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE replaces the system's trust, as for the daemon's other TLS.
  const char* ca = std::getenv("SSL_CERT_FILE");
  if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // libcurl aborts once the speed stays below stall_bytes per second for stall_time seconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  // Without this libcurl never calls OnProgress, and a stop request would go unseen.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &st);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // A refused sink also yields a write error, so it is tested first; a callback abort can then
    // only be a stop request.
    if (st.sink_refused) return Errorf("Get \"{}\": writing the body failed", url);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Errorf("Get \"{}\": cancelled", url);
    return Errorf("Get \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  DownloadStatus out;
  out.status = code;
  // "HTTP/2 200" gives an empty reason, then "OK", then "200 OK"; an unknown code such as 299 with
  // no reason gives just "299".
  std::string reason = st.reason.empty() ? std::string(HttpStatusText(code)) : st.reason;
  out.text = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
  return out;
}

std::string_view HttpStatusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes outside this table give "", which callers treat as no known text.
    default: return "";
  }
}

}  // namespace base
