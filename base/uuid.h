#pragma once
// Random identifiers for disk identities and GUIDs: 16 bytes from /dev/urandom, or from the
// C library's generator seeded with the time when /dev/urandom cannot be opened.
void tarnwick_gen_preudo_uuid(void *uuid);
