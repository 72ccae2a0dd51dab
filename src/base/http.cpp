#include "base/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include "base/strings.h"

namespace base {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Result<HttpResult> Perform(const char* method, const std::string& url, const std::string* body,
                           const std::string& content_type, std::chrono::milliseconds timeout) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return Errorf("{} \"{}\": cannot start HTTP client", method, url);
  HttpResult out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Loopback addresses never go through a proxy.
  if (url.rfind("http://127.0.0.1", 0) == 0 || url.rfind("http://localhost", 0) == 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    headers = curl_slist_append(headers, content_type.empty() ? "Content-Type:" : ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return Errorf("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return out;
}

struct DownloadState {
  CURL* curl = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;
  std::string reason;     // of the last status line
  bool sink_refused = false;
};

// Status lines of every answer on the way (redirects included); the last
// one's reason phrase is kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  std::string_view line(data, size * n);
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
  if (code != 200) return size * n;  // only a 200 answer's body is wanted
  if (!(*st->sink)(std::string_view(data, size * n))) {
    st->sink_refused = true;
    return 0;
  }
  return size * n;
}

}  // namespace

Result<HttpResult> HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                            std::chrono::milliseconds timeout) {
  return Perform("Post", url, &body, content_type, timeout);
}

Result<HttpResult> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  return Perform("Get", url, nullptr, "", timeout);
}

Result<DownloadStatus> HttpDownload(const std::string& url, const std::function<bool(std::string_view)>& sink,
                                    const DownloadOptions& options) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return Errorf("Get \"{}\": cannot start HTTP client", url);
  DownloadState st;
  st.curl = curl;
  st.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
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
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.stall_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &st);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    if (st.sink_refused) return Errorf("Get \"{}\": writing the body failed", url);
    return Errorf("Get \"{}\": {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  DownloadStatus out;
  out.status = code;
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
    default: return "";
  }
}

}  // namespace base
