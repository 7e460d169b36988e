#pragma once
// The settings record and how it is found and loaded. Loaded once on the main
// thread before any other thread starts; read-only afterwards, from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "services/downloader.h"

namespace freshen {

struct PageRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 480;
  int32_t bottom = 320;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  friend bool operator==(const PageRect&, const PageRect&) = default;
};

struct UpdaterSettings {
  std::string textCode;
  std::string pageUrl;  // empty: the bundled page; a URL, or a path taken from the settings file's folder
  std::string baseDirectorySetting;
  std::string serverUrl;  // checked and normalised (NormalizeServerUrl); empty when absent or refused
  std::string manifestName = "manifest.txt";
  PageRect pageRect;
  bool useModuleDirectory = false;
  std::string publicKey;            // base64 Ed25519 public key; empty: releases are not checked
  std::string program = "program";  // the program inside the installation, a safe relative path
  long connectTimeoutS = 15;
  // The minimum speed: transfers moving fewer than minSpeedBytes a second over
  // lowSpeedTimeoutS seconds are given up (min_speed_bytes, min_speed_window_s).
  long lowSpeedTimeoutS = 30;
  long minSpeedBytes = 1024;
  // Trusted CAs instead of the system's (ca_file, ca_path), resolved from the
  // settings file's folder; empty: the system's store.
  std::string caFile;
  std::string caPath;

  // Folder of the settings file, with a trailing "/"; relative base directories
  // are taken from here. Empty when no location is known.
  std::string settingsDirectory;

  // Problems met while loading, one line each with file, line and column; every
  // field that could not be read keeps its default. Empty when all went well.
  std::vector<std::string> problems;
  // Doubts that stop nothing: keys this client does not know, each with the
  // known key closest to it (a misspelt public_key would otherwise go unseen).
  std::vector<std::string> warnings;
  // Why no update can run with these settings (no settings file, no usable
  // server_url, a public_key that is no key), for a person; empty when one can.
  // Also among the problems, except a missing server_url.
  std::string blocker;

  // Fills the record from the TOML file at `location`. A missing file gives the
  // defaults and a problem that names it; a malformed file or a value of the
  // wrong type is a problem, an unknown key a warning; none stops start-up.
  void Load(const std::string& location);
};

// The known key closest to `key` by an edit distance that counts a missing
// letter less than a wrong one ("base_dir" is nearer "base_directory" than
// "page_url"); empty when `known` is.
std::string ClosestKey(const std::string& key, const std::vector<std::string>& known);

// What every transfer keeps to, from the settings.
TransferOptions TransferOptionsFrom(const UpdaterSettings& settings);

// FRESHEN_SETTINGS when set, else freshen.toml beside the running program.
std::string GetSettingsLocation();

// Start-up hook of the settings component: logs where the settings came from
// and the process id it was given, any load problems and warnings.
void StartupService(const std::string& location, uint32_t processId, const UpdaterSettings& settings);

}  // namespace freshen
