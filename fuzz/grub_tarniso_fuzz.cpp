// libFuzzer target: the commands of the boot menu's GRUB module tarniso on untrusted lists and
// files. The module runs signed under secure boot, on ISO files and checksum files that anyone
// may have put on the stick; here its C source runs against stand-ins of the GRUB kernel
// functions it calls (the environment is a map whose values are freed when set again, as GRUB's
// are; a file is a buffer in memory; time passes a second per call).
//
// Input: [command] [size] payload. The payload is split at its first 0 byte into A and B.
//   tarn_sort / tarn_pop / tarn_has: the list in the variable is A; tarn_has looks for B
//   tarn_isoinfo / tarn_pesigned / tarn_sha256: the file is the whole payload repeated up to
//   (size + 1) x 4 KiB (so that a short input reaches the volume descriptors at 32 KiB and the
//   boot catalog)
//   tarn_sumfor: the checksum file is A, the name B;  tarn_wait_key: the argument is A
//   tarn_sift: the path is A, the lists B;  tarn_add_entry, tarn_add_sum: the ISO is A, the
//   checksum files B;
//   tarn_next_entry: the list of entries is A
//   tarn_kernel_args: the boot configuration is A, the mark B (archisobasedir= when B is empty);
//   what it keeps must be plain printable words, none of those that steer the menu's own line
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> g_env;
std::map<std::string, int (*)(void *, int, char **)> g_commands;
std::vector<uint8_t> g_file;
uint64_t g_now_ms;

struct MemFile {
    uint64_t pos;
};

} // namespace

extern "C" {
int grub_errno = 0;

void *grub_file_open(const char *, int)
{
    return new MemFile{0};
}
long grub_file_read(void *file, void *buf, size_t len)
{
    auto *f = static_cast<MemFile *>(file);
    size_t left = f->pos < g_file.size() ? g_file.size() - f->pos : 0;
    size_t n = len < left ? len : left;
    if (n)
        memcpy(buf, g_file.data() + f->pos, n);
    f->pos += n;
    return static_cast<long>(n);
}
uint64_t grub_file_seek(void *file, uint64_t offset)
{
    auto *f = static_cast<MemFile *>(file);
    if (offset > g_file.size()) {
        grub_errno = 9; // "attempt to seek outside of the file"
        return static_cast<uint64_t>(-1);
    }
    uint64_t old = f->pos;
    f->pos = offset;
    return old;
}
int grub_file_close(void *file)
{
    delete static_cast<MemFile *>(file);
    return 0;
}
int grub_env_set(const char *name, const char *val)
{
    g_env[name] = val;
    return 0;
}
const char *grub_env_get(const char *name)
{
    auto it = g_env.find(name);
    return it == g_env.end() ? nullptr : it->second.c_str();
}
void *grub_malloc(size_t size)
{
    return malloc(size);
}
void grub_free(void *p)
{
    free(p);
}
int grub_error(int n, const char *, ...)
{
    grub_errno = n;
    return n;
}
void *grub_register_command_prio(const char *name, int (*func)(void *, int, char **), const char *, const char *,
                                 int)
{
    g_commands[name] = func;
    return &g_commands[name];
}
void grub_unregister_command(void *) {}
int grub_getkey_noblock(void)
{
    return 0;
}
void grub_millisleep(uint32_t) {}
uint64_t grub_get_time_ms(void)
{
    return g_now_ms += 1000;
}
void grub_mod_init(void *mod);
}

namespace {

int run(const char *command, std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    grub_errno = 0;
    return g_commands.at(command)(nullptr, static_cast<int>(argv.size()), argv.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_commands.empty())
        grub_mod_init(nullptr);
    if (size < 2)
        return 0;
    const uint8_t command = data[0] % 12, scale = data[1];
    const uint8_t *payload = data + 2;
    size_t len = size - 2;
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(payload, 0, len));
    std::string a(reinterpret_cast<const char *>(payload), zero ? static_cast<size_t>(zero - payload) : len);
    std::string b = zero ? std::string(reinterpret_cast<const char *>(zero + 1), len - a.size() - 1) : std::string();
    b = b.substr(0, b.find('\0'));
    g_env.clear();
    g_file.clear();
    g_now_ms = 0;

    switch (command) {
    case 0:
        g_env["l"] = a;
        run("tarn_sort", {"l"});
        break;
    case 1:
        // Pops until the list is empty: each pop takes an item or fails.
        g_env["l"] = a;
        for (size_t i = 0; i <= a.size() && run("tarn_pop", {"l", "item"}) == 0; i++)
            ;
        break;
    case 2:
        g_env["l"] = a;
        run("tarn_has", {"l", b});
        break;
    case 3:
    case 4:
    case 5: {
        size_t file_size = (static_cast<size_t>(scale) + 1) * 4096;
        if (len == 0)
            g_file.assign(file_size, 0);
        for (size_t i = 0; len != 0 && i < file_size; i++)
            g_file.push_back(payload[i % len]);
        const char *names[] = {"tarn_isoinfo", "tarn_pesigned", "tarn_sha256"};
        if (command == 5)
            run(names[command - 3], {"f", "h"});
        else
            run(names[command - 3], {"f"});
        break;
    }
    case 6:
        g_file.assign(a.begin(), a.end());
        run("tarn_sumfor", {"sums", b, "h"});
        break;
    case 7:
        run("tarn_wait_key", {a});
        break;
    case 8:
        // A name the search meets: A is the path, B what the lists held before.
        g_env["l"] = b;
        g_env["s"] = b;
        g_env["p"] = b;
        run("tarn_sift", {a, "l", "s", "p"});
        break;
    case 9:
        // An ISO's entries: A the path, B the checksum files.
        g_env["s"] = b;
        run("tarn_add_entry", {"e", a, "1 MiB", "memdisk"});
        run("tarn_add_sum", {"e", a, "s"});
        break;
    case 10:
        // Takes entries until the list is empty: each call takes an item or fails.
        g_env["e"] = a;
        for (size_t i = 0; i <= a.size() && run("tarn_next_entry", {"e"}) == 0; i++)
            ;
        break;
    default: {
        g_file.assign(a.begin(), a.end());
        if (run("tarn_kernel_args", {"cfg", b.empty() ? "archisobasedir=" : b, "k", "img_loop"}) != 0)
            break;
        const std::string kept = g_env["k"];
        if (kept.size() > 1024)
            abort();
        size_t start = 0;
        while (start < kept.size()) {
            size_t end = kept.find(' ', start);
            if (end == std::string::npos)
                end = kept.size();
            const std::string word = kept.substr(start, end - start);
            for (char c : word)
                if (c <= ' ' || c > '~' || strchr("$\"'\\`;{}|&<>", c))
                    abort();
            for (const char *never : {"rdinit=", "initrd=", "BOOT_IMAGE=", "img_loop="})
                if (word.compare(0, strlen(never), never) == 0)
                    abort();
            if (word.empty() || word[0] == '=' || strncasecmp(word.c_str(), "tarnwick.", 9) == 0)
                abort();
            start = end + 1;
        }
        break;
    }
    }
    return 0;
}
