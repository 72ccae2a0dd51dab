// Sets (or, with nullptr, unsets) an environment variable for the life of
// the object and puts the old value back.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace testsupport {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (moved_) return;
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(ScopedEnv&& o) noexcept : name_(std::move(o.name_)), old_(std::move(o.old_)), moved_(o.moved_) {
    o.moved_ = true;
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool moved_ = false;
};

}  // namespace testsupport
