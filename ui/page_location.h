#pragma once
// Where the page comes from when the settings name none.

#include <string>

namespace freshen {

// file:// URL of page/index.html beside the program (`moduleDirectory` ends with "/").
std::string BundledPageUrl(const std::string& moduleDirectory);

// The page the window shows: `pageUrl` when set, the bundled page otherwise.
std::string PageUrlFor(const std::string& pageUrl, const std::string& moduleDirectory);

}  // namespace freshen
