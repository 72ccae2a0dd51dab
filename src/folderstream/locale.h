// Names in archives are UTF-8: libarchive converts them by the thread's
// character set, so archive work runs under a UTF-8 one on its own thread
// only, leaving the process's locale alone.
#pragma once

#include <locale.h>

namespace folderstream {

class Utf8Names {
 public:
  Utf8Names() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8) saved_ = uselocale(utf8);
  }
  ~Utf8Names() {
    if (saved_) uselocale(saved_);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t saved_ = static_cast<locale_t>(nullptr);
};

}  // namespace folderstream
