/*
 * Checks how UpdaterSettings::Load turns a TOML settings file into fields, and how it sorts what
 * goes wrong into three results: problems (errors, with file:line:column where known), warnings
 * (unknown keys) and blocker (the one problem that stops every run). Each test writes a
 * freshen.toml into a fresh TempTree, loads it into a new UpdaterSettings and inspects the fields.
 * Several tests also pass the loaded settings to TransferOptionsFrom, which copies the
 * transfer-related fields. The last test covers GetSettingsLocation, which reads the
 * FRESHEN_SETTINGS environment variable.
 */
#include "services/settings.h"

#include <gtest/gtest.h>

#include "services/paths.h"
#include "services/signature.h"
#include "tests/support/system.h"
#include "tests/support/temp_tree.h"

namespace freshen {
namespace {

// Each call generates a new key pair, so every caller gets a valid base64 public key. A generation
// failure is recorded by EXPECT_TRUE, and the key is still returned, so the test goes on to report
// its other checks.
std::string AKey() {
  KeyPair pair;
  EXPECT_TRUE(GenerateKeyPair(pair));
  return pair.publicKeyBase64;
}

// Sets every known key at once. Some keys map to fields with other names: min_speed_window_s fills
// lowSpeedTimeoutS, which TransferOptionsFrom then copies into minSpeedWindowS.
TEST(UpdaterSettings, ReadsEveryKey) {
  testing::TempTree tree;
  const std::string key = AKey();
  tree.File("freshen.toml", R"(
text_code = "deu"
page_url = "file:///opt/page.html"
base_directory = "app"
use_module_directory = true
server_url = "http://127.0.0.1:8080/"
manifest_name = "release.txt"
page_rect = [10, 40, 410, 340]
public_key = ")" + key + R"("
connect_timeout_s = 5
min_speed_window_s = 7
min_speed_bytes = 4096
program = "bin\\start"
ca_file = "certs/ca.pem"
ca_path = ")" + tree.Path("certs") +
                                R"("
)");
  // The certificate file has to exist before Load runs, because a ca_file that names no file is
  // reported as a problem (see the "missing CA file" row below).
  tree.File("certs/ca.pem", "a certificate");
  UpdaterSettings settings;
  settings.Load(tree.Path("freshen.toml"));
  // Comparing against an empty vector, rather than calling empty(), prints any unexpected problems
  // in the failure message.
  EXPECT_EQ(settings.problems, std::vector<std::string>{});
  EXPECT_TRUE(settings.warnings.empty());
  EXPECT_EQ(settings.blocker, "");
  EXPECT_EQ(settings.textCode, "deu");
  EXPECT_EQ(settings.pageUrl, "file:///opt/page.html");
  EXPECT_EQ(settings.baseDirectorySetting, "app");
  EXPECT_TRUE(settings.useModuleDirectory);
  EXPECT_EQ(settings.serverUrl, "http://127.0.0.1:8080/");
  EXPECT_EQ(settings.manifestName, "release.txt");
  EXPECT_EQ(settings.pageRect, (PageRect{10, 40, 410, 340}));
  EXPECT_EQ(settings.publicKey, key);
  EXPECT_EQ(settings.connectTimeoutS, 5);
  EXPECT_EQ(settings.lowSpeedTimeoutS, 7);
  EXPECT_EQ(settings.minSpeedBytes, 4096);
  // The TOML string "bin\\start" holds a backslash, so the expected value shows that Load turns
  // backslashes into forward slashes.
  EXPECT_EQ(settings.program, "bin/start");
  EXPECT_EQ(settings.caFile, tree.Path("certs/ca.pem")) << "relative to the settings file's folder";
  EXPECT_EQ(settings.caPath, tree.Path("certs")) << "absolute, as it stands";
  EXPECT_EQ(settings.settingsDirectory, tree.Root());

  const TransferOptions options = TransferOptionsFrom(settings);
  EXPECT_EQ(options.connectTimeoutS, 5);
  EXPECT_EQ(options.minSpeedWindowS, 7);
  EXPECT_EQ(options.minSpeedBytes, 4096);
  EXPECT_EQ(options.caFile, tree.Path("certs/ca.pem"));
  EXPECT_EQ(options.caPath, tree.Path("certs"));
}

// low_speed_timeout_s is still accepted as another name for the speed window. The keys this file
// leaves out keep their defaults: 1024 bytes for minSpeedBytes, "program" for program, and no CA
// file.
TEST(UpdaterSettings, ValuesAreNormalisedAndOlderNamesStillRead) {
  testing::TempTree tree;
  tree.File("freshen.toml", "server_url = \"http://127.0.0.1:8080/rel\"\nlow_speed_timeout_s = 9\n");
  UpdaterSettings settings;
  settings.Load(tree.Path("freshen.toml"));
  EXPECT_TRUE(settings.problems.empty());
  EXPECT_EQ(settings.serverUrl, "http://127.0.0.1:8080/rel/") << "the trailing slash is added";
  EXPECT_EQ(settings.lowSpeedTimeoutS, 9);
  EXPECT_EQ(settings.minSpeedBytes, 1024);
  EXPECT_EQ(settings.program, "program");
  EXPECT_EQ(settings.caFile, "");
}

// A missing file produces exactly one problem, and that problem is also the blocker. Every field
// still holds its default, and TransferOptionsFrom works on those defaults too.
TEST(UpdaterSettings, MissingFileGivesDefaultsAndIsNamedAsMissing) {
  testing::TempTree tree;
  UpdaterSettings settings;
  settings.Load(tree.Path("absent.toml"));
  ASSERT_EQ(settings.problems.size(), 1u);
  // find(...) == 0 requires the message to start with this text, not merely contain it.
  EXPECT_EQ(settings.problems[0].find("there is no settings file at " + tree.Path("absent.toml")), 0u)
      << settings.problems[0];
  EXPECT_EQ(settings.blocker, settings.problems[0]);
  EXPECT_EQ(settings.manifestName, "manifest.txt");
  EXPECT_EQ(settings.pageRect, PageRect{});
  EXPECT_FALSE(settings.useModuleDirectory);
  EXPECT_EQ(settings.program, "program");
  EXPECT_EQ(TransferOptionsFrom(settings).minSpeedBytes, 1024);
}

// Each row must produce exactly one problem. Every checked field except serverUrl must still hold
// its default (connectTimeoutS 15, manifestName "manifest.txt", and so on). serverUrl shows what
// happens to a good key in a bad file: it survives a type or value error elsewhere ("string for a
// bool", "short rectangle") but is lost on a syntax error ("malformed"), so a parse failure drops
// the whole file.
TEST(UpdaterSettings, BadFilesAreReportedWithLineAndColumnAndDefaultsKept) {
  struct Row {
    const char* name;
    std::string text;
    std::string problemHas;
    std::string serverUrl;  // what survives
  };
  // The columns point at where a value starts: in `server_url = "`, the 10-letter key plus " = "
  // fills 13 columns, so the string opens at column 14; `program = ` gives column 11 the same way.
  // 4294967296 is 2^32, one more than the largest 32-bit unsigned value.
  const std::vector<Row> rows = {
      {"malformed", "server_url = \"http://x/\"\nmanifest_name = \n", "freshen.toml:2:", ""},
      {"string for a bool", "server_url = \"http://x/\"\nuse_module_directory = \"yes\"\n",
       "freshen.toml:2:", "http://x/"},
      {"number for a string", "server_url = 5\n", "server_url must be a string", ""},
      {"short rectangle", "page_rect = [1, 2, 3]\nserver_url = \"http://x/\"\n", "page_rect", "http://x/"},
      {"rectangle of strings", "page_rect = [\"a\", 2, 3, 4]\n", "page_rect", ""},
      {"rectangle beyond 32 bits", "page_rect = [0, 0, 4294967296, 4]\n", "page_rect", ""},
      {"negative time-out", "connect_timeout_s = -1\n", "connect_timeout_s", ""},
      {"empty manifest name", "manifest_name = \"\"\n", "manifest_name", ""},
      {"server_url without a scheme", "server_url = \"example.com/rel/\"\n", "freshen.toml:1:14: server_url", ""},
      {"ftp server_url", "server_url = \"ftp://example.com/rel/\"\n", "http:// or https://", ""},
      {"program outside the installation", "program = \"../bin/sh\"\nserver_url = \"http://x/\"\n",
       "freshen.toml:1:11: program \"../bin/sh\" must be a relative path inside the installation", "http://x/"},
      {"absolute program", "program = \"/bin/sh\"\n", "program", ""},
      {"no minimum speed", "min_speed_bytes = 0\n", "min_speed_bytes must be a whole number of bytes", ""},
      {"missing CA file", "ca_file = \"nowhere.pem\"\n", "nowhere.pem is not a file", ""},
      {"CA folder that is a file", "ca_path = \"freshen.toml\"\n", "is not a folder", ""},
  };
  // Each row gets its own tree and its own settings object, so no row can see another row's file
  // or state.
  for (const Row& row : rows) {
    testing::TempTree tree;
    tree.File("freshen.toml", row.text);
    UpdaterSettings settings;
    settings.Load(tree.Path("freshen.toml"));
    // ASSERT stops the whole test at the first row with the wrong count, because indexing
    // problems[0] on a row with no problems would be out of range.
    ASSERT_EQ(settings.problems.size(), 1u) << row.name;
    EXPECT_NE(settings.problems[0].find(row.problemHas), std::string::npos) << row.name << ": " << settings.problems[0];
    EXPECT_EQ(settings.serverUrl, row.serverUrl) << row.name;
    EXPECT_EQ(settings.pageRect, PageRect{}) << row.name;
    EXPECT_EQ(settings.manifestName, "manifest.txt") << row.name;
    EXPECT_EQ(settings.connectTimeoutS, 15) << row.name;
    EXPECT_EQ(settings.program, "program") << row.name;
    EXPECT_EQ(settings.minSpeedBytes, 1024) << row.name;
  }
}

// The blocker is computed by Load itself, so the caller knows before starting any transfer whether
// a run can go ahead. A missing public_key does not block (the run goes unsigned), but a
// public_key that is present and invalid does block.
TEST(UpdaterSettings, WhatStopsEveryRunIsNamedBeforeAnyRun) {
  struct Row {
    const char* name;
    std::string text;
    std::string blockerHas;  // empty: a run may go ahead
  };
  const std::string key = AKey();
  const std::vector<Row> rows = {
      {"server and key", "server_url = \"http://x/\"\npublic_key = \"" + key + "\"\n", ""},
      {"server, no key: runs unsigned", "server_url = \"http://x/\"\n", ""},
      {"no server_url", "public_key = \"" + key + "\"\n", "freshen.toml: no server_url is set"},
      {"server_url refused", "server_url = \"ftp://x/\"\n", "freshen.toml:1:14: server_url"},
      {"server_url of the wrong type", "server_url = 5\n", "server_url must be a string"},
      {"malformed file", "server_url = \"http://x/\"\n[[\n", "freshen.toml:2:"},
      {"key that is no key", "server_url = \"http://x/\"\npublic_key = \"AAAA\"\n",
       "freshen.toml:2:14: the public_key setting is not a base64 Ed25519 public key"},
      {"key cut short", "server_url = \"http://x/\"\npublic_key = \"" + key.substr(0, 40) + "\"\n", "public_key"},
      {"key not base64", "server_url = \"http://x/\"\npublic_key = \"" + std::string(44, '!') + "\"\n", "public_key"},
  };
  for (const Row& row : rows) {
    testing::TempTree tree;
    tree.File("freshen.toml", row.text);
    UpdaterSettings settings;
    settings.Load(tree.Path("freshen.toml"));
    if (row.blockerHas.empty()) {
      EXPECT_EQ(settings.blocker, "") << row.name;
      continue;
    }
    EXPECT_NE(settings.blocker.find(row.blockerHas), std::string::npos) << row.name << ": " << settings.blocker;
  }
  // A bad key is never dropped: a run without it would install unchecked releases.
  testing::TempTree tree;
  tree.File("freshen.toml", "server_url = \"http://x/\"\npublic_key = \"AAAA\"\n");
  UpdaterSettings settings;
  settings.Load(tree.Path("freshen.toml"));
  EXPECT_EQ(settings.publicKey, "AAAA");
  EXPECT_EQ(settings.problems.size(), 1u);
}

// Warnings come in the same order as their keys appear in the file, and each one suggests the
// nearest known name. An unknown table such as [server] gives one warning for the table only, not
// one for each key inside it. Unknown keys never appear among the problems.
TEST(UpdaterSettings, UnknownKeysAreWarnedAboutWithTheClosestKnownOne) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const std::vector<Row> rows = {
      {"only known keys", "server_url = \"http://x/\"\nbase_directory = \"app\"\n", {}},
      {"a letter missing",
       "server_url = \"http://x/\"\npublickey = \"k\"\n",
       {"freshen.toml:2:1: unknown setting \"publickey\" is ignored; did you mean \"public_key\"?"}},
      {"a shortened name", "base_dir = \"app\"\n", {"did you mean \"base_directory\"?"}},
      {"two at once",
       "serverurl = \"http://x/\"\npage_rec = [0, 0, 1, 1]\n",
       {"did you mean \"server_url\"?", "did you mean \"page_rect\"?"}},
      {"swapped letters", "porgram = \"bin/app\"\n", {"did you mean \"program\"?"}},
      {"a table", "[server]\nurl = \"http://x/\"\n", {"unknown setting \"server\""}},
  };
  for (const Row& row : rows) {
    testing::TempTree tree;
    tree.File("freshen.toml", row.text);
    UpdaterSettings settings;
    settings.Load(tree.Path("freshen.toml"));
    ASSERT_EQ(settings.warnings.size(), row.warnings.size()) << row.name;
    for (size_t i = 0; i < row.warnings.size(); ++i) {
      EXPECT_NE(settings.warnings[i].find(row.warnings[i]), std::string::npos)
          << row.name << ": " << settings.warnings[i];
    }
    for (const std::string& problem : settings.problems) {
      EXPECT_EQ(problem.find("unknown"), std::string::npos) << row.name << ": warnings only";
    }
  }
}

// A page_url without a scheme is read as a file path, resolved against the settings file's folder,
// normalised (so "./skin/../page.html" becomes page.html) and percent-encoded: a space becomes %20
// and # becomes %23. Values with a scheme are kept exactly as written.
TEST(UpdaterSettings, APageGivenAsAPathIsTakenFromTheSettingsFolder) {
  struct Row {
    const char* name;
    std::string setting;
    std::string expected;  // "<dir>" stands for the settings file's folder's URL
  };
  const std::string r = testing::kRoot;
  const std::string rootUrl = testing::kRootUrl;
  const std::vector<Row> rows = {
      {"relative", "page/index.html", "<dir>page/index.html"},
      {"relative with dots", "./skin/../page.html", "<dir>page.html"},
      {"absolute", r + "opt/acme/page.html", rootUrl + "opt/acme/page.html"},
      {"a space and a hash are encoded", "my page#1.html", "<dir>my%20page%231.html"},
      {"an https URL as it stands", "https://example.com/page.html", "https://example.com/page.html"},
      {"a file URL as it stands", "file:///opt/page.html", "file:///opt/page.html"},
  };
  for (const Row& row : rows) {
    testing::TempTree tree;
    tree.File("freshen.toml", "page_url = \"" + row.setting + "\"\n");
    UpdaterSettings settings;
    settings.Load(tree.Path("freshen.toml"));
    std::string expected = row.expected;
    // "<dir>" is 5 characters long. The expected values join the file URL straight onto names such
    // as "page/index.html", so FileUrl(tree.Root()) must end with a slash for the comparison to
    // hold.
    if (const size_t at = expected.find("<dir>"); at != std::string::npos) {
      expected.replace(at, 5, FileUrl(tree.Root()));
    }
    EXPECT_EQ(settings.pageUrl, expected) << row.name;
  }
}

// A folder in place of the settings file exists but cannot be read as a file, so it gives a
// "cannot be read" problem rather than the "missing file" one, and the defaults are kept.
TEST(UpdaterSettings, AnUnreadableFileIsAProblemAndDefaultsAreUsed) {
  testing::TempTree tree;
  tree.Folder("freshen.toml");
  UpdaterSettings settings;
  settings.Load(tree.Path("freshen.toml"));
  ASSERT_EQ(settings.problems.size(), 1u);
  EXPECT_NE(settings.problems[0].find("cannot be read"), std::string::npos) << settings.problems[0];
  EXPECT_EQ(settings.manifestName, "manifest.txt");
}

// The test changes the process environment and clears FRESHEN_SETTINGS before it ends, so later
// tests see the default location. 13 is the length of "/freshen.toml", the file name expected next
// to the program when the variable is not set.
TEST(GetSettingsLocation, EnvironmentWinsOverTheProgramFolder) {
  testing::SetVariable("FRESHEN_SETTINGS", "/tmp/elsewhere.toml");
  EXPECT_EQ(GetSettingsLocation(), "/tmp/elsewhere.toml");
  testing::UnsetVariable("FRESHEN_SETTINGS");
  const std::string location = GetSettingsLocation();
  EXPECT_EQ(location.substr(location.size() - 13), "/freshen.toml");
}

}  // namespace
}  // namespace freshen
