// Captures everything written to file descriptors 1 and 2 (our streams and
// child processes alike) while it lives.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "base/files.h"

// Redirects descriptors 1 and 2 to stdout.txt and stderr.txt in the given folder, so child
// processes started meanwhile are captured too. Stop restores the saved descriptors. Out and Err
// call Stop first, so reading the output ends the capture.
class CaptureOutput {
 public:
  explicit CaptureOutput(const std::string& dir) : out_path_(dir + "/stdout.txt"), err_path_(dir + "/stderr.txt") {
    // Flushing first sends output buffered before construction to the real streams rather than
    // into the files.
    Flush();
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    int o = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
  }
  ~CaptureOutput() { Stop(); }
  void Stop() {
    if (saved_out_ < 0) return;
    Flush();
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    // -1 marks the capture as stopped, so later calls from Out, Err or the destructor do nothing.
    saved_out_ = saved_err_ = -1;
  }
  std::string Out() {
    Stop();
    auto s = base::ReadFile(out_path_);
    return s ? *s : "";
  }
  std::string Err() {
    Stop();
    auto s = base::ReadFile(err_path_);
    return s ? *s : "";
  }

 private:
  static void Flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::string out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};
