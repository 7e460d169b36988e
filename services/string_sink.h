#pragma once
// A transfer's body kept in memory: small documents (a manifest, an index) and tests.

#include <string>

#include "services/downloader.h"

namespace freshen {

class StringSink : public ByteSink {
 public:
  bool Write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

}  // namespace freshen
