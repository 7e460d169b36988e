/*
 * Turns manifest values into typed fields and builds the fixed names that client and server share.
 * LongNumberOf is the one lenient, saturating parser; NumberOf narrows its result to 32 bits. The
 * private lookups each read one key and give a missing key a neutral value: none for a size or
 * long, empty text otherwise. FromRecords fills a Manifest through them, then moves the whole map
 * in, so keys this client does not read are kept.
 */
#include "services/release_format.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace freshen {
namespace {

constexpr char kPackageNamePrefix[] = "package-";
constexpr char kPackageNameSuffix[] = ".zip";

// A size key's value; a negative one is no size at all.
std::optional<uint64_t> SizeOf(const KeyValueMap& records, const char* key) {
  // A present key whose value fails to parse still counts as present: "-1" gives no size, but
  // "abc" gives 0, because LongNumberOf returns 0 without digits.
  const auto found = records.find(key);
  if (found == records.end()) return std::nullopt;
  const int64_t size = LongNumberOf(found->second);
  if (size < 0) return std::nullopt;
  return static_cast<uint64_t>(size);
}

std::optional<int64_t> LongOf(const KeyValueMap& records, const char* key) {
  const auto found = records.find(key);
  if (found == records.end()) return std::nullopt;
  return LongNumberOf(found->second);
}

// A missing key and a key with an empty value both give the empty string, so callers cannot tell
// the two apart.
std::string TextOf(const KeyValueMap& records, const char* key) {
  const auto found = records.find(key);
  return found == records.end() ? std::string() : found->second;
}

}  // namespace

bool IsReservedName(const std::string& safeName) {
  // A std::string copy lets the folder prefix be formed. The "freshen-" prefix test reserves every
  // name that begins with it, including anything under the delta folder.
  const std::string hold = kHoldFolderName;
  return safeName == kListFileName || safeName == kPackageListName || safeName == kAuxiliaryFileName ||
         safeName.rfind("freshen-", 0) == 0 || safeName == hold || safeName.rfind(hold + "/", 0) == 0;
}

int64_t LongNumberOf(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  uint64_t number = 0;
  // 2^63 is the magnitude of INT64_MIN, so "-9223372036854775808" parses exactly rather than
  // saturating.
  constexpr uint64_t kLimit = uint64_t{INT64_MAX} + 1;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    // If number is already above kLimit/10, then number*10 is above kLimit whatever digit follows.
    // kLimit+1 maps to INT64_MAX for a positive value and INT64_MIN for a negative one, and any
    // further digits are ignored.
    if (number > kLimit / 10) {  // saturated either way; stop before the product could wrap
      number = kLimit + 1;
      break;
    }
    number = number * 10 + static_cast<uint64_t>(value[i] - '0');
  }
  // Example: "-5" gives 5, then -5. Any magnitude of at least 2^63 gives INT64_MIN.
  if (negative) return number >= kLimit ? INT64_MIN : -static_cast<int64_t>(number);
  return number > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(number);
}

int32_t NumberOf(const std::string& value) {
  // Example: "3000000000" is read as 3000000000, then clamped to INT32_MAX. "-x" gives 0.
  return static_cast<int32_t>(std::clamp<int64_t>(LongNumberOf(value), INT32_MIN, INT32_MAX));
}

std::string PackageName(int32_t updateVersion) {
  return kPackageNamePrefix + std::to_string(updateVersion) + kPackageNameSuffix;
}

std::string CompressedBlobName(const std::string& sha256) { return kDeltaFolderName + sha256 + ".zst"; }

std::string PatchBlobName(const std::string& fromSha256, const std::string& toSha256) {
  return kDeltaFolderName + toSha256 + ".from-" + fromSha256 + ".zst";
}

// The records are taken by value and moved only at the end, after every lookup has read them;
// moving them earlier would leave the lookups an empty map.
Manifest Manifest::FromRecords(KeyValueMap records) {
  Manifest manifest;
  manifest.packageVersion = NumberOf(TextOf(records, kUpdateVersionKey));
  manifest.packageSizeKb = NumberOf(TextOf(records, kUpdateSizeKey));
  manifest.listHash = TextOf(records, kFileListVersionKey);
  manifest.server = TextOf(records, kServerKey);
  manifest.packageHash = TextOf(records, kPackageHashKey);
  manifest.packageSize = SizeOf(records, kPackageSizeKey);
  manifest.listSize = SizeOf(records, kListSizeKey);
  manifest.maxFileSize = SizeOf(records, kMaxFileSizeKey);
  manifest.sequence = LongOf(records, kSequenceKey);
  manifest.expires = LongOf(records, kExpiresKey);
  manifest.indexHash = TextOf(records, kIndexHashKey);
  manifest.indexSize = SizeOf(records, kIndexSizeKey);
  manifest.records = std::move(records);
  return manifest;
}

}  // namespace freshen
