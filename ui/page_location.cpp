/*
 * Builds the page URL, falling back to page/index.html in the module folder when the settings name
 * none.
 */
#include "ui/page_location.h"

#include "services/paths.h"

namespace freshen {

std::string BundledPageUrl(const std::string& moduleDirectory) { return FileUrl(moduleDirectory + "page/index.html"); }

std::string PageUrlFor(const std::string& pageUrl, const std::string& moduleDirectory) {
  return pageUrl.empty() ? BundledPageUrl(moduleDirectory) : pageUrl;
}

}  // namespace freshen
