/*
 * Opens inputs and replaces reports in a directory whose contents may change while the program
 * runs. Both directions build their path with log_dir_path, which refuses a name that does not
 * fit. Reading opens first and then judges the descriptor, so the file that was checked is the
 * file that is read. Writing fills a newly created temporary file and renames it over the old one
 * only after the flush and the close have succeeded.
 */
#include "log_dir_files.h"

#include "report.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int TEMP_NAME_ATTEMPTS = 64;

const char *kind_of_file(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// A temporary name beside dir/name that no one can have guessed: ".name.XXXXXXXXXXXX".
bool temp_path(char *out, size_t size, const char *dir, const char *name)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[12];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random)))
        return false;
    char suffix[sizeof(random) + 1];
    // The divisor is 62, the letters without their terminator: a random byte of 200 gives index
    // 14, the letter o.
    for (size_t i = 0; i < sizeof(random); i++)
        suffix[i] = letters[random[i] % (sizeof(letters) - 1)];
    suffix[sizeof(random)] = '\0';
    int n = snprintf(out, size, "%s/.%s.%s", dir, name, suffix);
    return n >= 0 && static_cast<size_t>(n) < size;
}

} // namespace

bool log_dir_path(char *out, size_t size, const char *dir, const char *name)
{
    // snprintf returns the length it wanted, without the terminator: "logs" and "env.txt" give 12
    // and need a size of at least 13.
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

FILE *log_dir_open_input(const char *dir, const char *name)
{
    char path[REPORT_PATH_SIZE];
    if (!log_dir_path(path, sizeof(path), dir, name))
        return nullptr;
    // No blocking open: a FIFO in place of an input would wait for a writer forever.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // ELOOP can also come from links in the directory part, so lstat confirms that the last
        // component itself is the link.
        if (err == ELOOP && lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
            fprintf(stderr, "Note: %s is a symbolic link; taken as missing\n", path);
        else if (err != ENOENT)
            fprintf(stderr, "Note: cannot open %s: %s; taken as missing\n", path, strerror(err));
        return nullptr;
    }
    struct stat st;
    bool regular = false;
    if (fstat(fd, &st) != 0)
        fprintf(stderr, "Note: cannot open %s: %s; taken as missing\n", path, strerror(errno));
    else if (!S_ISREG(st.st_mode))
        fprintf(stderr, "Note: %s is %s; taken as missing\n", path, kind_of_file(st.st_mode));
    else
        regular = true;
    if (!regular) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

bool log_dir_write_file(const char *dir, const char *name, void (*writer)(FILE *, const void *),
                        const void *context)
{
    char final_path[REPORT_PATH_SIZE];
    char temp[REPORT_PATH_SIZE];
    if (!log_dir_path(final_path, sizeof(final_path), dir, name))
        return false;
    int fd = -1;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS && fd < 0; attempt++) {
        if (!temp_path(temp, sizeof(temp), dir, name))
            return false;
        // O_EXCL refuses a name that already exists, even as a dangling link, so the descriptor is
        // a file created here. EEXIST alone leads to another attempt.
        fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(temp);
        return false;
    }
    writer(f, context);
    // The writer returns nothing, so its failures are read from the stream: ferror remembers a
    // failed write even when this last flush succeeds.
    bool ok = fflush(f) == 0 && !ferror(f);
    if (fclose(f) != 0)
        ok = false;
    if (ok && rename(temp, final_path) != 0)
        ok = false;
    if (!ok)
        unlink(temp);
    return ok;
}
