/*
 * Opens libpipewire-0.3.so.0 with lazy binding and resolves each Api entry point by its C name. On
 * full success it releases the handle so the library stays mapped, then runs pw_init. If any
 * symbol is missing, the result is null and the handle is dropped. Load caches a successful result
 * behind a function-local mutex.
 */
#include "capture/pipewire_glue.h"

#include <memory>
#include <mutex>

#include "base/dynlib.h"

namespace capture::pw {
namespace {

// Stores the lookup even when it is null and reports whether it was found; the && chain in LoadApi
// stops at the first missing name.
template <typename F>
bool Resolve(const base::Library& lib, const char* name, F* out) {
  *out = lib.Get<F>(name);
  return *out != nullptr;
}

std::unique_ptr<Api> LoadApi() {
  auto lib = base::Library::Open("libpipewire-0.3.so.0", base::Library::Binding::kLazy);
  if (!lib.ok()) return nullptr;
  auto api = std::make_unique<Api>();
  const base::Library& l = **lib;
  bool ok = Resolve(l, "pw_init", &api->init) && Resolve(l, "pw_main_loop_new", &api->main_loop_new) &&
            Resolve(l, "pw_main_loop_destroy", &api->main_loop_destroy) &&
            Resolve(l, "pw_main_loop_quit", &api->main_loop_quit) &&
            Resolve(l, "pw_main_loop_get_loop", &api->main_loop_get_loop) &&
            Resolve(l, "pw_main_loop_run", &api->main_loop_run) && Resolve(l, "pw_context_new", &api->context_new) &&
            Resolve(l, "pw_context_destroy", &api->context_destroy) &&
            Resolve(l, "pw_context_connect", &api->context_connect) &&
            Resolve(l, "pw_core_disconnect", &api->core_disconnect) &&
            Resolve(l, "pw_properties_new", &api->properties_new) &&
            Resolve(l, "pw_stream_new", &api->stream_new) && Resolve(l, "pw_stream_destroy", &api->stream_destroy) &&
            Resolve(l, "pw_stream_add_listener", &api->stream_add_listener) &&
            Resolve(l, "pw_stream_connect", &api->stream_connect) &&
            Resolve(l, "pw_stream_dequeue_buffer", &api->stream_dequeue_buffer) &&
            Resolve(l, "pw_stream_queue_buffer", &api->stream_queue_buffer);
  if (!ok) return nullptr;
  // The library stays loaded for the life of the process.
  (void)lib->release();
  // pw_init runs with no arguments, only after every symbol has resolved and the library is
  // pinned.
  api->init(nullptr, nullptr);
  return api;
}

}  // namespace

const Api* Load() {
  static std::mutex mu;
  static std::unique_ptr<Api> api;
  std::lock_guard<std::mutex> lock(mu);
  // A null result is not stored, so a failed load is attempted again on the next call.
  if (!api) api = LoadApi();
  return api.get();
}

}  // namespace capture::pw
