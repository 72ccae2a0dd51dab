// A local HTTPS server for download tests (https_standin.py run by Debian's
// python3), with the certificate of devportal::MakeTestCA: it serves a
// folder, answers chosen paths with 404, a redirect, a body cut short or a
// stall, and records every request.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "devportal/testca.h"

namespace testsupport {

class HttpsStandin {
 public:
  // dir: a fresh folder for the certificate, the log and the served files
  // (root()).
  explicit HttpsStandin(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "root");
    auto ca = devportal::MakeTestCA(dir_.string());
    if (!ca.ok()) {
      error_ = "test CA: " + ca.error().message();
      return;
    }
    ca_ = *ca;
    base::SpawnOptions so;
    so.argv = {"/usr/bin/python3",
               std::string(QV_TESTSUPPORT_SOURCE_DIR) + "/https_standin.py",
               ca_.server_cert,
               ca_.server_key,
               root().string(),
               (dir_ / "port").string(),
               log_path(),
               (dir_ / "rules").string()};
    so.new_process_group = true;
    auto child = base::Spawn(so);
    if (!child.ok()) {
      error_ = child.error().message();
      return;
    }
    pid_ = child->pid;
    // Waits for the server to listen (it writes its port then), or to die.
    for (int i = 0; i < 3000; ++i) {
      auto port = base::ReadFile((dir_ / "port").string());
      if (port.ok() && !port->empty()) {
        port_ = std::stoi(*port);
        return;
      }
      if (base::TryWait(pid_)) {
        pid_ = -1;
        error_ = "https_standin.py exited";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "https_standin.py did not start";
  }
  ~HttpsStandin() {
    if (pid_ > 0) {
      base::KillGroup(pid_, SIGKILL);
      base::WaitExit(pid_);
    }
  }
  HttpsStandin(const HttpsStandin&) = delete;
  HttpsStandin& operator=(const HttpsStandin&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const { return "https://" + host + ":" + std::to_string(port_); }
  const std::string& ca_file() const { return ca_.ca_cert; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::string log_path() const { return (dir_ / "requests.log").string(); }

  // Lines "<path> 404", "<path> redirect <url>", "<path> cut <n>", "<path> stall",
  // "<path> status <n> [Name=Value ...]".
  void SetRules(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    (void)base::WriteFileAtomic((dir_ / "rules").string(), text, 0644);
  }
  // The headers of every request so far: [path, [[name, value], ...]].
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> RequestHeaders() const {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
    auto log = base::ReadFile(log_path() + ".headers");
    if (!log.ok()) return out;
    for (auto& l : base::Split(*log, "\n")) {
      auto j = base::ParseJSON(l);
      if (!j.ok() || !j->is_object()) continue;
      std::vector<std::pair<std::string, std::string>> hs;
      for (const auto& h : (*j)["headers"]) hs.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      out.emplace_back(j->value("path", ""), std::move(hs));
    }
    return out;
  }
  // "GET /path" for every request so far.
  std::vector<std::string> Requests() const {
    auto log = base::ReadFile(log_path());
    std::vector<std::string> out;
    if (!log.ok()) return out;
    for (auto& l : base::Split(*log, "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  devportal::TestCA ca_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
