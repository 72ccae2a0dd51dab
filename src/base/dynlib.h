// Native libraries loaded at run time by name (X11, PipeWire, NVIDIA, VA-API,
// speech engines): none of them is linked, so the program starts and runs
// without them and each feature checks for its library when it needs it.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace base {

class Library {
 public:
  // kLazy resolves functions on first call (RTLD_LAZY); kNow resolves every
  // symbol at load time (RTLD_NOW).
  enum class Binding { kLazy, kNow };

  // Opens the library by file name (the loader's search path applies) or by
  // path. The error is the loader's own text.
  static Result<std::unique_ptr<Library>> Open(const std::string& name, Binding binding);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The address of an exported symbol; nullptr when the library lacks it.
  void* Symbol(const char* name) const;
  // The same, typed: `auto f = lib->Get<int (*)(void*)>("fn");`
  template <typename F>
  F Get(const char* name) const {
    return reinterpret_cast<F>(Symbol(name));
  }
  const std::string& name() const { return name_; }

 private:
  Library(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;
  std::string name_;
};

}  // namespace base
