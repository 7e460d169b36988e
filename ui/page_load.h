#pragma once
// Which page the window shows: the one the settings name, or the bundled page
// in its place when that one cannot be loaded, so the window is never empty.
// The bundled page is told why it stands in. UI thread only.

#include <string>

#include "platform/platform.h"
#include "ui/script_bridge.h"

namespace freshen {

class PageLoad {
 public:
  // `url`: the page to show; `bundledUrl`: the one to fall back on. `script`
  // must outlive the object.
  PageLoad(std::string url, std::string bundledUrl, ScriptBridge& script);
  PageLoad(const PageLoad&) = delete;
  PageLoad& operator=(const PageLoad&) = delete;

  // Loads the page into `browser`, which must outlive the object.
  void Start(platform::Browser& browser);

  // A failed main-frame load before any page was shown: logged, and the
  // bundled page loaded instead; true then. A failure of the bundled page
  // itself, or of a later navigation, is left to the browser (false).
  bool OnLoadFailed(const std::string& url, const std::string& reason);
  // A page has loaded: the bundled page standing in learns why, and every page
  // what it missed while it was loading (ScriptBridge::Replay). An empty
  // document in place of the first page is that page refused: a failure.
  void OnLoaded(const std::string& url);

  const std::string& url() const { return url_; }
  bool fellBack() const { return !failure_.empty(); }

 private:
  std::string url_;
  std::string bundledUrl_;
  ScriptBridge& script_;
  platform::Browser* browser_ = nullptr;
  bool shown_ = false;     // a page has loaded
  std::string failedUrl_;  // the page the bundled one stands in for
  std::string failure_;    // why; empty while nothing failed
};

}  // namespace freshen
