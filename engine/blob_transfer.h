#pragma once
// Brings a file into the holding area by one of its cheaper forms: the blob (a
// patch or the compressed file) is fetched into the hold (a transfer cut short
// continues on the next run), then decoded beside it, a patch against the
// installed copy. The installed copy is opened through the installation root,
// so a link planted in its place is never followed, and it, the blob and the
// output are mapped files: decoding holds no window on the heap. Only output
// that hashes to the listed value takes the file's place in the hold.

#include <string>

#include "engine/file_forms.h"
#include "engine/installation.h"
#include "engine/manifest_check.h"
#include "engine/run_environment.h"
#include "services/release_index.h"
#include "services/status.h"

namespace freshen {

struct FormOutcome {
  Status status = Status::Ok();
  // The transfer was cut short and its bytes are kept for the next run to
  // continue: trying another form now would throw that away.
  bool resumable = false;
};

// Leaves the verified file at hold/<entry.sha256>. `form` is a patch or the
// compressed file; a patch applies to the copy installed at `safeName`. The
// blob's download is capped at its offered size, its decoding at the listed
// size. `step` is what the page is told while the blob moves.
FormOutcome BringBlobToHold(RunEnvironment& env, const Installation& installation, const ManifestCheck& check,
                            const std::string& safeName, const IndexEntry& entry, const FileForm& form,
                            ProgressEvent step);

// The blob's name in the hold ("<to>.from-<from>.zst", "<sha256>.zst").
std::string HeldBlobName(const IndexEntry& entry, const FileForm& form);

}  // namespace freshen
