/*
 * Runs one blocking HTTP GET or POST with libcurl. Each request gets a fresh easy handle that
 * collects the body into the result, reads the status only when the transfer succeeded, and is
 * freed before returning. Library-wide setup happens once, on the first request.
 */
#include "pairing/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace pairing {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so call_once guards it against requests started from
  // several threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reports every byte as taken; returning less would make curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

base::Result<HttpResult> Perform(const char* method, const std::string& url, const std::string* body,
                                 const std::string& content_type, std::chrono::milliseconds timeout) {
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (!curl) return base::Errorf("{} \"{}\": cannot start HTTP client", method, url);
  HttpResult out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  struct curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals, which matters when requests run on several threads.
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
  // A zero or negative timeout leaves only the 30 s connect limit.
  if (timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // A bare "Content-Type:" makes curl send no such header at all, and an empty "Expect:" stops
    // curl from waiting for 100-continue before sending the body.
    headers = curl_slist_append(headers, content_type.empty() ? "Content-Type:" : ("Content-Type: " + content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The error buffer holds curl's detailed message when curl wrote one; otherwise the generic
    // text for the code is used.
    return base::Errorf("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  return out;
}

}  // namespace

base::Result<HttpResult> HttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                                  std::chrono::milliseconds timeout) {
  return Perform("Post", url, &body, content_type, timeout);
}

base::Result<HttpResult> HttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  return Perform("Get", url, nullptr, "", timeout);
}

}  // namespace pairing
