#pragma once
// A transfer's body kept in memory, for tests of the downloader.

#include <string>

#include "services/downloader.h"

namespace freshen::testing {

class StringSink : public ByteSink {
 public:
  bool Write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  std::string text;
};

}  // namespace freshen::testing
