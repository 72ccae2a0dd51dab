// libpipewire-0.3.so.0 loaded by name (lazy binding) and the entry points the
// capture task calls.
#pragma once

#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pipewire/keys.h>
#include <pipewire/main-loop.h>
#include <pipewire/properties.h>
#include <pipewire/stream.h>

namespace capture::pw {

struct Api {
  void (*init)(int*, char***);
  pw_main_loop* (*main_loop_new)(const spa_dict*);
  void (*main_loop_destroy)(pw_main_loop*);
  int (*main_loop_quit)(pw_main_loop*);
  pw_loop* (*main_loop_get_loop)(pw_main_loop*);
  int (*main_loop_run)(pw_main_loop*);
  pw_context* (*context_new)(pw_loop*, pw_properties*, size_t);
  void (*context_destroy)(pw_context*);
  pw_core* (*context_connect)(pw_context*, pw_properties*, size_t);
  int (*core_disconnect)(pw_core*);
  pw_properties* (*properties_new)(const char*, ...);
  pw_stream* (*stream_new)(pw_core*, const char*, pw_properties*);
  void (*stream_destroy)(pw_stream*);
  void (*stream_add_listener)(pw_stream*, spa_hook*, const pw_stream_events*, void*);
  int (*stream_connect)(pw_stream*, spa_direction, uint32_t, pw_stream_flags, const spa_pod**, uint32_t);
  pw_buffer* (*stream_dequeue_buffer)(pw_stream*);
  int (*stream_queue_buffer)(pw_stream*, pw_buffer*);
};

// The loaded entry points, or nullptr when the library (or one of them) is
// missing; loaded once and kept, and pw_init run once.
const Api* Load();

}  // namespace capture::pw
