/*
 * Loads the updater's TOML settings into an UpdaterSettings record, turning each unreadable or
 * mistyped value into a located problem line while the field keeps its default. Load resets the
 * record, reads and parses the file, then drives a Reader that pulls each known key in turn. The
 * Reader remembers every key it was asked for, so the last step can warn about the file's other
 * keys, each paired with the nearest known key from ClosestKey. After the raw reads, Load checks
 * and normalises the server URL, public key, page URL, program path and CA locations, and keeps
 * the first cause that stops updating in blocker.
 */
#include "services/settings.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "services/log_line.h"
#include "services/paths.h"
#include "services/read_file.h"
#include "services/signature.h"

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
  // The Reader keeps references to the table, the file name and the problem list, so all three
  // must outlive it; Load holds them as locals that do.
  Reader(const toml::table& table, const std::string& file, std::vector<std::string>& problems)
      : table_(table),
        file_(file),
        problems_(problems) {}

  // An absent key leaves the field untouched, which after Load's reset is its default. A present
  // value of another type, such as text_code = 5, adds a problem and also leaves the field as it
  // was.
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

  // A timeout must be an integer from 1 to 3600; 0 or 3601 is reported like a wrong type, and the
  // default stays.
  void Seconds(const char* key, long& field) { Whole(key, field, 1, 3600, "a whole number of seconds from 1 to 3600"); }

  // Only an integer node whose value lies in [least, most] is stored; anything else, including an
  // integer out of range, is a problem and the field keeps what it held.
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
  // Returns its text.
  const std::string& Problem(const char* key, const std::string& message) {
    // Find also marks the key as known, so a problem reported on a key never turns it into an
    // unknown-key warning; when the key is not in the file, the line names only the file.
    const auto* node = Find(key);
    problems_.push_back((node ? Where(file_, node->source()) : file_) + ": " + message);
    return problems_.back();
  }

  // Once every key was read: one warning for each key of the file that none asked for.
  void WarnAboutUnknownKeys(std::vector<std::string>& warnings) const {
    // Relies on known_ holding every key read so far, so it has to run after the last read; a key
    // read later would be reported as unknown.
    std::vector<std::pair<toml::source_position, std::string>> unknown;
    for (const auto& [key, node] : table_) {
      const std::string name(key.str());
      // Known keys are compared exactly, so a key that differs only in case is unknown.
      if (std::find(known_.begin(), known_.end(), name) != known_.end()) continue;
      unknown.emplace_back(key.source().begin, Where(file_, key.source()) + ": unknown setting \"" + name +
                                                   "\" is ignored; did you mean \"" + ClosestKey(name, known_) + "\"?");
    }
    // In the file's order, not the table's.
    std::sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [where, warning] : unknown) warnings.push_back(std::move(warning));
  }

  // Accepts only an array of exactly four integers that each fit in int32. Any other shape, such
  // as three entries or a string among them, leaves the whole rectangle at its default rather than
  // taking some of the values.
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
  // Every key asked for is a known one.
  const toml::node* Find(const char* key) {
    // Registering here rather than in each reader makes every key a reader asks for known,
    // including keys absent from the file; duplicates are kept out, so known_ lists distinct
    // names.
    if (std::find(known_.begin(), known_.end(), key) == known_.end()) known_.emplace_back(key);
    return table_.get(key);
  }

  // Reports at the value's position, not the key's.
  void WrongType(const char* key, const toml::node& node, const char* wanted) {
    problems_.push_back(Where(file_, node.source()) + ": " + key + " must be " + wanted + "; the default is used");
  }

  const toml::table& table_;
  const std::string& file_;
  std::vector<std::string>& problems_;
  std::vector<std::string> known_;
};

// A URL when it starts with a scheme of two letters or more; a path otherwise.
bool HasScheme(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

// Runs a weighted edit distance with adjacent swaps from `key` to each candidate and keeps the
// cheapest. On a tie the earlier candidate wins, because only a strictly lower cost replaces the
// current best.
std::string ClosestKey(const std::string& key, const std::vector<std::string>& known) {
  // Costs: a letter the key lacks 1, two letters swapped 1, a wrong or an extra letter 2.
  const auto distance = [&key](const std::string& to) {
    std::vector<std::vector<size_t>> d(key.size() + 1, std::vector<size_t>(to.size() + 1));
    // Column zero: reducing the first i letters of key to nothing drops i extra letters at 2 each.
    // Row zero: building the first j letters of `to` from nothing supplies j missing letters at 1
    // each.
    for (size_t i = 0; i <= key.size(); ++i) d[i][0] = 2 * i;
    for (size_t j = 0; j <= to.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= key.size(); ++i) {
      for (size_t j = 1; j <= to.size(); ++j) {
        size_t best = std::min({d[i][j - 1] + 1, d[i - 1][j] + 2, d[i - 1][j - 1] + (key[i - 1] == to[j - 1] ? 0 : 2)});
        // Worked example: "tiemout" against "timeout" matches "ti", then "em" against "me" is one
        // swap costing 1, and the rest matches, so the distance is 1; counting them as two wrong
        // letters would cost 4.
        if (i > 1 && j > 1 && key[i - 1] == to[j - 2] && key[i - 2] == to[j - 1])
          best = std::min(best, d[i - 2][j - 2] + 1);
        d[i][j] = best;
      }
    }
    return d[key.size()][to.size()];
  };
  // With no candidates the loop never runs, and the result is empty.
  std::string closest;
  size_t best = SIZE_MAX;
  for (const std::string& candidate : known) {
    if (const size_t cost = distance(candidate); cost < best) {
      best = cost;
      closest = candidate;
    }
  }
  return closest;
}

// Every call starts from the built-in defaults, so loading twice never mixes two files. An empty
// location keeps the defaults with no problem, no blocker and an empty settingsDirectory.
void UpdaterSettings::Load(const std::string& location) {
  *this = UpdaterSettings{};
  if (location.empty()) return;
  // Set before the existence check, so a missing file still leaves the folder from which relative
  // paths would be resolved.
  settingsDirectory = ParentOf(Utf8FromPath(std::filesystem::absolute(PathFromUtf8(location)))) + "/";
  std::error_code ec;
  // With the error_code overload, a failed check reads as false and is reported as a missing file.
  if (!std::filesystem::exists(PathFromUtf8(location), ec)) {
    blocker = "there is no settings file at " + location +
              " (it is $FRESHEN_SETTINGS when set, else freshen.toml beside the program)";
    problems.push_back(blocker);
    return;
  }

  toml::table table;
  // Read here rather than by the parser's own stream, which is not close-on-exec.
  if (const std::optional<std::string> text = ReadWholeFile(location); !text) {
    problems.push_back(location + ": cannot be read; built-in defaults are used");
    blocker = problems.back();
  } else {
    try {
      table = toml::parse(*text, location);
    } catch (const toml::parse_error& error) {
      problems.push_back(Where(location, error.source()) + ": " + std::string(error.description()) +
                         "; built-in defaults are used");
      blocker = problems.back();
    }
  }
  // Runs even when reading or parsing failed. Against the empty table every field keeps its
  // default and no unknown-key warning appears, and the checks below still run, but the earlier
  // failure already holds blocker and they do not replace it.
  Reader read(table, location, problems);
  read.Text("text_code", textCode);
  read.Text("page_url", pageUrl);
  read.Text("base_directory", baseDirectorySetting);
  read.Flag("use_module_directory", useModuleDirectory);
  // Counting problems around this one read shows whether server_url had the wrong type. That
  // problem becomes the blocker unless an earlier one holds it, since without a usable URL nothing
  // can be fetched.
  const size_t problemsBeforeServer = problems.size();
  read.Text("server_url", serverUrl);
  if (problems.size() > problemsBeforeServer && blocker.empty()) blocker = problems.back();
  read.Text("manifest_name", manifestName);
  read.Rect("page_rect", pageRect);
  read.Text("public_key", publicKey);
  read.Seconds("connect_timeout_s", connectTimeoutS);
  // Both names fill the same field, and the newer name is read second, so when a file sets both,
  // min_speed_window_s wins; both keys count as known.
  read.Seconds("low_speed_timeout_s", lowSpeedTimeoutS);  // the earlier name of min_speed_window_s
  read.Seconds("min_speed_window_s", lowSpeedTimeoutS);
  read.Whole("min_speed_bytes", minSpeedBytes, 1, int64_t{1} << 30, "a whole number of bytes from 1 to 1073741824");
  read.Text("program", program);
  read.Text("ca_file", caFile);
  read.Text("ca_path", caPath);
  // An explicitly empty manifest_name passes the string read, so it is caught here and replaced
  // with the default.
  if (manifestName.empty()) {
    problems.push_back(location + ": manifest_name must not be empty; the default is used");
    manifestName = UpdaterSettings{}.manifestName;
  }
  if (!serverUrl.empty()) {
    // The normalised form replaces the setting. A refused URL empties serverUrl and makes its
    // problem, placed at the server_url line, the blocker.
    Result<std::string> normal = NormalizeServerUrl(serverUrl);
    serverUrl = normal ? std::move(*normal) : std::string();
    if (!normal) blocker = read.Problem("server_url", normal.cause() + "; there is no server to update from");
  } else if (blocker.empty()) {
    blocker = location + ": no server_url is set; there is no server to update from";
  }
  // A key that is no key must not let releases in unchecked, nor wait for the
  // server to be refused: it stops every run from the start.
  if (!publicKey.empty()) {
    if (Status key = CheckPublicKey(publicKey); !key) {
      // A malformed key is always a problem, and it becomes the blocker unless an earlier cause
      // already holds it.
      const std::string& problem = read.Problem("public_key", key.cause());
      if (blocker.empty()) blocker = problem;
    }
  }
  // A page given as a path is resolved from the settings file's folder and turned into a file URL,
  // so "page.html" beside the settings file works wherever the program runs from; an empty pageUrl
  // stays empty and means the bundled page.
  if (!pageUrl.empty() && !HasScheme(pageUrl)) {
    pageUrl = FileUrl(ResolveSettingsPath(pageUrl, settingsDirectory));
  }
  // Whatever SafeRelativePath refuses falls back to the default "program", with a problem placed
  // at the program line.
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
  // A missing CA file or folder is only a problem, not a blocker; through ec, a failed check also
  // counts as missing.
  if (!caFile.empty() && !std::filesystem::is_regular_file(PathFromUtf8(caFile), ec)) {
    read.Problem("ca_file", "ca_file " + caFile + " is not a file; secure transfers fail until it is");
  }
  if (!caPath.empty() && !std::filesystem::is_directory(PathFromUtf8(caPath), ec)) {
    read.Problem("ca_path", "ca_path " + caPath + " is not a folder; secure transfers fail until it is");
  }
  // Last, so that every key read above is known.
  read.WarnAboutUnknownKeys(warnings);
}

// lowSpeedTimeoutS becomes the window of the minimum-speed rule, paired with minSpeedBytes; the CA
// paths pass on already resolved from the settings folder.
TransferOptions TransferOptionsFrom(const UpdaterSettings& settings) {
  return TransferOptions{.connectTimeoutS = settings.connectTimeoutS,
                         .minSpeedWindowS = settings.lowSpeedTimeoutS,
                         .minSpeedBytes = settings.minSpeedBytes,
                         .caFile = settings.caFile,
                         .caPath = settings.caPath};
}

std::string GetSettingsLocation() {
  const char* fromEnvironment = std::getenv("FRESHEN_SETTINGS");
  // An empty FRESHEN_SETTINGS counts as unset, so the file beside the program is used.
  if (fromEnvironment && *fromEnvironment) return fromEnvironment;
  return ModuleDirectory() + "freshen.toml";
}

void StartupService(const std::string& location, uint32_t processId, const UpdaterSettings& settings) {
  // Problems are logged before warnings, each prefixed with "settings: "; the process id appears
  // only in this first line.
  LogInfo("process " + std::to_string(processId) + " reads settings from " + location);
  for (const std::string& problem : settings.problems) LogWarning("settings: " + problem);
  for (const std::string& warning : settings.warnings) LogWarning("settings: " + warning);
}

}  // namespace freshen
