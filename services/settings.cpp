#include "services/settings.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "services/log_line.h"
#include "services/paths.h"

namespace freshen {
namespace {

std::string Where(const std::string& file, const toml::source_region& region) {
  std::ostringstream where;
  where << file << ":" << region.begin.line << ":" << region.begin.column;
  return where.str();
}

// Reads one key into `field` when present and of the right type; records a
// problem (and keeps the default) when present with another type.
class Reader {
 public:
  Reader(const toml::table& table, const std::string& file, std::vector<std::string>& problems)
      : table_(table),
        file_(file),
        problems_(problems) {}

  void Text(const char* key, std::string& field) {
    if (const auto* node = Find(key)) {
      if (const auto value = node->value<std::string>()) {
        field = *value;
      } else {
        WrongType(key, *node, "a string");
      }
    }
  }

  void Flag(const char* key, bool& field) {
    if (const auto* node = Find(key)) {
      if (const auto value = node->value<bool>()) {
        field = *value;
      } else {
        WrongType(key, *node, "true or false");
      }
    }
  }

  void Seconds(const char* key, long& field) {
    if (const auto* node = Find(key)) {
      const auto value = node->value<int64_t>();
      if (node->is_integer() && value && *value > 0 && *value <= 3600) {
        field = static_cast<long>(*value);
      } else {
        WrongType(key, *node, "a whole number of seconds from 1 to 3600");
      }
    }
  }

  void Rect(const char* key, PageRect& field) {
    const auto* node = Find(key);
    if (!node) return;
    const auto* array = node->as_array();
    int64_t values[4];
    bool ok = array && array->size() == 4;
    for (size_t i = 0; ok && i < 4; ++i) {
      const auto value = (*array)[i].value<int64_t>();
      ok = (*array)[i].is_integer() && value && *value >= INT32_MIN && *value <= INT32_MAX;
      if (ok) values[i] = *value;
    }
    if (!ok) {
      WrongType(key, *node, "an array of four integers [left, top, right, bottom]");
      return;
    }
    field = {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]), static_cast<int32_t>(values[2]),
             static_cast<int32_t>(values[3])};
  }

 private:
  const toml::node* Find(const char* key) const { return table_.get(key); }

  void WrongType(const char* key, const toml::node& node, const char* wanted) {
    problems_.push_back(Where(file_, node.source()) + ": " + key + " must be " + wanted + "; the default is used");
  }

  const toml::table& table_;
  const std::string& file_;
  std::vector<std::string>& problems_;
};

}  // namespace

void UpdaterSettings::Load(const std::string& location) {
  *this = UpdaterSettings{};
  if (location.empty()) return;
  settingsDirectory = ParentOf(std::filesystem::absolute(location).string()) + "/";
  std::error_code ec;
  if (!std::filesystem::exists(location, ec)) return;

  toml::table table;
  try {
    table = toml::parse_file(location);
  } catch (const toml::parse_error& error) {
    problems.push_back(Where(location, error.source()) + ": " + std::string(error.description()) +
                       "; built-in defaults are used");
  }
  Reader read(table, location, problems);
  read.Text("text_code", textCode);
  read.Text("page_url", pageUrl);
  read.Text("base_directory", baseDirectorySetting);
  read.Flag("use_module_directory", useModuleDirectory);
  read.Text("server_url", serverUrl);
  read.Text("manifest_name", manifestName);
  read.Rect("page_rect", pageRect);
  read.Text("public_key", publicKey);
  read.Seconds("connect_timeout_s", connectTimeoutS);
  read.Seconds("low_speed_timeout_s", lowSpeedTimeoutS);
  if (manifestName.empty()) {
    problems.push_back(location + ": manifest_name must not be empty; the default is used");
    manifestName = UpdaterSettings{}.manifestName;
  }
}

std::string GetSettingsLocation() {
  const char* fromEnvironment = std::getenv("FRESHEN_SETTINGS");
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return ModuleDirectory() + "freshen.toml";
}

void StartupService(const std::string& location, uint32_t processId, const UpdaterSettings& settings) {
  LogInfo("process " + std::to_string(processId) + " reads settings from " + location);
  for (const std::string& problem : settings.problems) LogWarning("settings: " + problem);
}

}  // namespace freshen
