// A scripted PowerShell parser helper for the tests. It speaks the helper's
// frames (4-byte little-endian length, then the body) on standard input and
// output and answers from a scenario file beside itself: "<argv[0]>.json".
// Every start and every request it reads is appended to "<argv[0]>.log" as
// "start <pid>" and "request <length>".
//
// Scenario keys (all optional):
//   "replies":          {"<command text>": "<reply body>"}; other commands get
//                       a reply whose ParseErr names the miss
//   "echo":             reply with a one-segment tree whose text is the command
//   "pad_to":           pad the echo reply with spaces to exactly this length
//   "raw_len":          send this reply length instead of a reply ...
//   "raw_body":         ... followed by this many bytes of "x", then exit
//   "exit_after_reply": exit after every reply
//   "exit_at_start":    exit at once without reading anything
//   "hang":             read the request, then never answer
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

std::string log_path;

void Log(const std::string& line) {
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool WriteLen(uint32_t n) {
  const char h[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return WriteAll(1, h, 4);
}

std::string EchoReply(const std::string& req, size_t pad_to) {
  nlohmann::json node = {{"Type", "CommandExpressionAst"}, {"Start", 0}, {"End", req.size()}, {"Text", req}};
  std::string body = nlohmann::json{{"Ast", node}, {"Errors", nlohmann::json::array()}, {"ParseErr", ""}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  log_path = self + ".log";
  Log("start " + std::to_string(::getpid()));

  nlohmann::json sc = nlohmann::json::object();
  {
    std::ifstream in(self + ".json");
    std::stringstream ss;
    ss << in.rdbuf();
    if (!ss.str().empty()) sc = nlohmann::json::parse(ss.str());
  }
  if (sc.value("exit_at_start", false)) return 0;

  for (;;) {
    unsigned char h[4];
    if (!ReadFull(0, reinterpret_cast<char*>(h), 4)) return 0;
    uint32_t n = uint32_t{h[0]} | uint32_t{h[1]} << 8 | uint32_t{h[2]} << 16 | uint32_t{h[3]} << 24;
    std::string req(n, '\0');
    if (!ReadFull(0, req.data(), n)) return 0;
    Log("request " + std::to_string(n));

    if (sc.value("hang", false)) {
      for (;;) ::pause();
    }
    if (sc.contains("raw_len")) {
      WriteLen(sc["raw_len"].get<uint32_t>());
      std::string body(sc.value("raw_body", size_t{0}), 'x');
      WriteAll(1, body.data(), body.size());
      return 0;
    }
    std::string body;
    if (sc.value("echo", false)) {
      body = EchoReply(req, sc.value("pad_to", size_t{0}));
    } else if (sc.contains("replies") && sc["replies"].contains(req)) {
      body = sc["replies"][req].get<std::string>();
    } else {
      body = nlohmann::json{{"ParseErr", "no scenario for this command"}}.dump();
    }
    if (!WriteLen(static_cast<uint32_t>(body.size())) || !WriteAll(1, body.data(), body.size())) return 1;
    if (sc.value("exit_after_reply", false)) return 0;
  }
}
