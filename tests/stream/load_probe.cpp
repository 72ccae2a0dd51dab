// Prints what loading the VA-API libraries gives in a fresh process (the
// test chooses the library path).
#include <cstdio>

#include "stream/vaapi_encoder.h"

int main() {
  std::printf("%d\n", stream::vaapi::Load());
  return 0;
}
