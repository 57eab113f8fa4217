#pragma once
// Why the last disk job or request failed, in the words of the line the engine logged for it, so
// every front end can show the reason itself and not only "it failed".
#include <cstddef>

// Forgets the kept reason: called when a new request that writes a disk is accepted for checking.
void tarnwick_reason_clear(void);
// Logs the message (level 1, a line end added) and keeps it as the reason unless one is kept
// already: the first failure is the cause, what follows is its consequence.
void tarnwick_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Keeps text as the reason unless one is kept already, without logging it (the caller did).
void tarnwick_reason_note(const char *text);
// Copies the kept reason into out (len bytes); empty when there is none.
void tarnwick_reason_get(char *out, size_t len);
