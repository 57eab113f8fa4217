#pragma once
// Why the last disk job or request failed, in the words of the line the engine logged for it, so
// every front end can show the reason itself and not only "it failed".
#include <cstddef>

// Forgets the kept reason: called when a new request that writes a disk is accepted for checking.
void tarnwick_reason_clear(void);
// Logs the message (level 1, a line end added) and keeps it as the reason unless one is kept
// already: the first failure is the cause, what follows is its consequence.
void tarnwick_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A write to the disk failed with the system error err (0 for a short write): logs the system's
// words ("<what> failed: Operation not permitted") and keeps the reason in the user's words. A disk
// that refuses writes (EPERM, EROFS, EACCES) gives TARN_WRITE_PROTECTED_TEXT.
void tarnwick_fail_write(int err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The reason kept for a disk that refuses every write, with what the user can do.
extern const char *const TARN_WRITE_PROTECTED_TEXT;
// 1 when err is how the kernel answers a write to a read-only or write-protected disk.
int tarnwick_errno_write_protected(int err);
// Keeps text as the reason unless one is kept already, without logging it (the caller did).
void tarnwick_reason_note(const char *text);
// Copies the kept reason into out (len bytes); empty when there is none.
void tarnwick_reason_get(char *out, size_t len);
