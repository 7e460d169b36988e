#include "services/settings.h"

#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"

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

  void Seconds(const char* key, long& field) { Whole(key, field, 1, 3600, "a whole number of seconds from 1 to 3600"); }

  void Whole(const char* key, long& field, int64_t least, int64_t most, const char* wanted) {
    if (const auto* node = Find(key)) {
      const auto value = node->value<int64_t>();
      if (node->is_integer() && value && *value >= least && *value <= most) {
        field = static_cast<long>(*value);
      } else {
        WrongType(key, *node, wanted);
      }
    }
  }

  // A problem with a value that was read; placed at the key's line when present.
  void Problem(const char* key, const std::string& message) {
    const auto* node = Find(key);
    problems_.push_back((node ? Where(file_, node->source()) : file_) + ": " + message);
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
  settingsDirectory = ParentOf(Utf8FromPath(std::filesystem::absolute(PathFromUtf8(location)))) + "/";
  std::error_code ec;
  if (!std::filesystem::exists(PathFromUtf8(location), ec)) return;

  toml::table table;
  // Read here rather than by the parser's own stream, which is not close-on-exec.
  if (const std::optional<std::string> text = ReadWholeFile(location); !text) {
    problems.push_back(location + ": cannot be read; built-in defaults are used");
  } else {
    try {
      table = toml::parse(*text, location);
    } catch (const toml::parse_error& error) {
      problems.push_back(Where(location, error.source()) + ": " + std::string(error.description()) +
                         "; built-in defaults are used");
    }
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
  read.Seconds("low_speed_timeout_s", lowSpeedTimeoutS);  // the earlier name of min_speed_window_s
  read.Seconds("min_speed_window_s", lowSpeedTimeoutS);
  read.Whole("min_speed_bytes", minSpeedBytes, 1, int64_t{1} << 30, "a whole number of bytes from 1 to 1073741824");
  read.Text("program", program);
  read.Text("ca_file", caFile);
  read.Text("ca_path", caPath);
  if (manifestName.empty()) {
    problems.push_back(location + ": manifest_name must not be empty; the default is used");
    manifestName = UpdaterSettings{}.manifestName;
  }
  if (!serverUrl.empty()) {
    Result<std::string> normal = NormalizeServerUrl(serverUrl);
    serverUrl = normal ? std::move(*normal) : std::string();
    if (!normal) read.Problem("server_url", normal.cause() + "; there is no server to update from");
  }
  if (const std::optional<std::string> safe = SafeRelativePath(program)) {
    program = *safe;
  } else {
    read.Problem("program", "program \"" + program +
                                "\" must be a relative path inside the installation (no \"..\", no leading \"/\"); "
                                "the default \"program\" is used");
    program = UpdaterSettings{}.program;
  }
  // A CA setting that names nothing is kept: dropping it would trust the system's
  // store instead of the one named, and the transfers fail with the cause instead.
  caFile = ResolveSettingsPath(caFile, settingsDirectory);
  caPath = ResolveSettingsPath(caPath, settingsDirectory);
  if (!caFile.empty() && !std::filesystem::is_regular_file(PathFromUtf8(caFile), ec)) {
    read.Problem("ca_file", "ca_file " + caFile + " is not a file; secure transfers fail until it is");
  }
  if (!caPath.empty() && !std::filesystem::is_directory(PathFromUtf8(caPath), ec)) {
    read.Problem("ca_path", "ca_path " + caPath + " is not a folder; secure transfers fail until it is");
  }
}

TransferOptions TransferOptionsFrom(const UpdaterSettings& settings) {
  return TransferOptions{.connectTimeoutS = settings.connectTimeoutS,
                         .minSpeedWindowS = settings.lowSpeedTimeoutS,
                         .minSpeedBytes = settings.minSpeedBytes,
                         .caFile = settings.caFile,
                         .caPath = settings.caPath};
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
