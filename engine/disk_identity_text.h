#pragma once
// A disk's identity as one line of text, for a caller that must carry it from one process to
// another: the non-destructive install script takes it when it asks its question and hands it back
// to tarncli right before its first write.
#include <cstddef>

#include "disk_identity.h"

// Writes the identity (valid ones only) as text into out; 0, or 1 when it does not fit or is not
// valid.
int tarnwick_identity_format(const tarnwick_disk_identity *id, char *out, size_t len);
// Reads text written by tarnwick_identity_format; 0, or 1 for anything else (id then not valid).
int tarnwick_identity_parse(const char *text, tarnwick_disk_identity *id);
