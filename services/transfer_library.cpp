/*
 * Ties libcurl's global set-up and clean-up to the life of one scope object.
 */
#include "services/transfer_library.h"

#include <curl/curl.h>

namespace freshen {

TransferLibraryScope::TransferLibraryScope() { curl_global_init(CURL_GLOBAL_DEFAULT); }

TransferLibraryScope::~TransferLibraryScope() { curl_global_cleanup(); }

}  // namespace freshen
