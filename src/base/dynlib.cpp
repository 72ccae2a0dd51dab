/*
 * Wraps the dynamic loader: Open loads a library into an owning Library, Symbol looks names up,
 * and the destructor unloads it.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace base {

Result<std::unique_ptr<Library>> Library::Open(const std::string& name, Binding binding) {
  ::dlerror();
  void* h = ::dlopen(name.c_str(), binding == Binding::kNow ? RTLD_NOW : RTLD_LAZY);
  if (!h) {
    const char* why = ::dlerror();
    return Error(why ? why : name + ": cannot open shared object file");
  }
  return std::unique_ptr<Library>(new Library(h, name));
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

void* Library::Symbol(const char* name) const {
  ::dlerror();
  return ::dlsym(handle_, name);
}

}  // namespace base
