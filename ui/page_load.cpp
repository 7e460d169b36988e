/*
 * Chooses between the configured page and the bundled one. Start navigates to the configured URL.
 * The first load failure, reported directly or as an empty document in OnLoaded, records why and
 * navigates to the bundled page once. The first page that then loads is marked shown, told why it
 * stands in if it does, and given the replayed calls.
 */
#include "ui/page_load.h"

#include "services/log_line.h"
#include "ui/page_protocol.h"

namespace freshen {
namespace {

constexpr char kEmptyDocument[] = "about:blank";

}  // namespace

PageLoad::PageLoad(std::string url, std::string bundledUrl, ScriptBridge& script)
    : url_(std::move(url)),
      bundledUrl_(std::move(bundledUrl)),
      script_(script) {}

void PageLoad::Start(platform::Browser& browser) {
  browser_ = &browser;
  browser.Navigate(url_);
}

bool PageLoad::OnLoadFailed(const std::string& url, const std::string& reason) {
  if (shown_ || !browser_) return false;
  // The fallback happens at most once: a second failure, or a failure when the configured page
  // already is the bundled one, is only logged.
  if (fellBack() || url_ == bundledUrl_) {
    LogError("the bundled page " + bundledUrl_ + " cannot be loaded" + (fellBack() ? " either: " : ": ") + reason);
    return false;
  }
  // An empty URL from the browser is taken to mean the configured page.
  failedUrl_ = url.empty() ? url_ : url;
  failure_ = reason;
  LogError("the page " + failedUrl_ + " cannot be loaded (" + reason + "); the bundled page is shown instead");
  browser_->Navigate(bundledUrl_);
  return true;
}

void PageLoad::OnLoaded(const std::string& url) {
  // A load the browser refuses outright (a port it never connects to) ends in an
  // empty document instead of a failure.
  if (!shown_ && url == kEmptyDocument && url_ != kEmptyDocument &&
      OnLoadFailed(url_, "the browser refused to load it")) {
    return;
  }
  shown_ = true;
  if (fellBack()) script_.Call(kPageNotLoadedScriptFunction, {failedUrl_, failure_});
  script_.Replay();
}

}  // namespace freshen
