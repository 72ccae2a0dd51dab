// A plain HTTP/1.1 exchange over a socket, so tests can send any Host and
// Origin headers they like.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace uitest {

// status stays 0 when the connection fails or the reply has no blank line after its headers.
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends the given headers exactly as given plus Connection and Content-Length, then reads until
// the server closes. The std::map sends headers sorted by name, and the Connection: close header
// is what lets the read loop end.
inline RawReply RawRequest(int port, const std::string& method, const std::string& target,
                           const std::map<std::string, std::string>& headers, const std::string& body = "") {
  RawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection returns a reply with status 0, which no test expects as a status.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  auto head_end = resp.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = resp.substr(0, head_end);
  out.body = resp.substr(head_end + 4);
  auto sp = head.find(' ');
  // The status is the three characters after the first space of the status line, e.g. "HTTP/1.1
  // 403 Forbidden" gives 403.
  out.status = std::stoi(head.substr(sp + 1, 3));
  size_t pos = head.find("\r\n");
  // pos starts at the end of the status line; each pass takes the text up to the next CRLF as one
  // header line. Names are lower-cased, leading spaces of the value are dropped, and a repeated
  // name keeps its last value.
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers[name] = value;
    }
    pos = next;
  }
  return out;
}

}  // namespace uitest
