#pragma once
// libarchive converts names between an archive's declared charset and the
// thread's locale; in the C locale it gives up on non-ASCII names. Holding one
// of these makes the calling thread's character type UTF-8 for its lifetime,
// without touching the process-wide locale other threads see.

#include <locale.h>

namespace freshen {

#ifdef _WIN32
// Windows: archive names are read in their wide form (archive_names.h), which
// needs no locale.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {}
  ~Utf8ThreadLocale() {}
};
#else

class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_) previous_ = uselocale(utf8_);
  }
  ~Utf8ThreadLocale() {
    if (!utf8_) return;
    uselocale(previous_);
    freelocale(utf8_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = static_cast<locale_t>(0);
};
#endif

}  // namespace freshen
