// Linked into every program of a ThreadSanitizer build (see CMakeLists.txt).
// The sanitizer runtime asks for these defaults before it reads TSAN_OPTIONS.

__attribute__((visibility("default"), used)) const char* __tsan_default_options(void) {
  return "suppressions=" QV_TSAN_SUPPRESSIONS;
}
