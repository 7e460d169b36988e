#include "services/read_file.h"

#include <fstream>
#include <sstream>

namespace freshen {

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on `text` only; a folder or a read error sets badbit on `in`.
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace freshen
