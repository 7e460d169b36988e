#include "tools/signing_key.h"

#include <cerrno>
#include <cstring>

#include "services/file_io.h"
#include "services/read_file.h"
#include "services/signature.h"

namespace freshen {

Status WriteSigningKey(const std::string& path, std::string& publicKeyBase64) {
  KeyPair pair;
  if (Status made = GenerateKeyPair(pair); !made) return made;
  // O_EXCL: an existing key is never overwritten, or releases signed with it could not be followed.
  // On Windows the file takes its folder's permissions (there are no mode bits to set).
  const int fd = OpenPath(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Status::Fail("cannot create " + path + ": " + std::strerror(errno));
  const bool written =
      ::write(fd, pair.privatePem.data(), pair.privatePem.size()) == static_cast<ssize_t>(pair.privatePem.size());
  if (::close(fd) != 0 || !written) {
    RemoveFile(path);
    return Status::Fail("cannot write " + path);
  }
  publicKeyBase64 = pair.publicKeyBase64;
  return Status::Ok();
}

Status ReadSigningKey(const std::string& path, std::string& privatePem) {
  const auto text = ReadWholeFile(path);
  if (!text) return Status::Fail("cannot read the signing key " + path);
  std::string publicKey;
  if (Status valid = PublicKeyOf(*text, publicKey); !valid) return Status::Fail(path + ": " + valid.cause());
  privatePem = *text;
  return Status::Ok();
}

}  // namespace freshen
