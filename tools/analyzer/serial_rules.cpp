#include "serial_rules.h"

#include "byte_search.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const panic_keys[] = {"kernel panic", "Kernel panic", "Kernel Panic", "not syncing."};
// The line that closes a panic report repeats the panic's own line: an error line, but not a
// panic of its own.
const char *const panic_end_keys[] = {"---[ end Kernel panic", "---[ end kernel panic"};
// The line that closes an oops's report ("---[ end trace 0000000000000000 ]---").
const char report_end_key[] = "---[ end trace";
const char *const fault_keys[] = {"BUG:", "Oops:", "Call Trace"};
const char *const harmless_keys[] = {
    "ACPI:", "ACPI Error:", "acpi", "[drm:", "drm:", "DRM:", "scheduling while atomic",
    "warning:", "can't find", "not found.", "unknown symbol",
};
// OVMF's lines and SeaBIOS's banner ("SeaBIOS (version 1.16.2-debian-1.16.2-1)").
const char *const firmware_keys[] = {"BdsDxe", "OVMF", "UEFI", "SEC:", "PEI:", "DXE:", "SeaBIOS"};
// "Booting `TITLE'" is what GRUB writes when it starts an entry, often its only line on a serial
// terminal when its menu has no time-out.
const char *const bootloader_keys[] = {"grub", "GRUB", "GNU GRUB", "systemd-boot", "Booting `"};
const char *const kernel_keys[] = {"Linux version", "Booting Linux"};
const char *const login_keys[] = {"login:", "Login", "Welcome"};
const char *const complete_keys[] = {"boot finished", "Boot complete", "System finished", "Reached target"};
// The kernel's "Run /init as init process": it hands over to user space there.
const char *const userspace_keys[] = {"systemd", "Starting", "Mounted", "Started", " as init process"};
const char *const hardware_keys[] = {"[drm]", "virtio", "VIRTIO", "input:"};
// Short names that are words: "ata" in "ata1:" or "ata_piix", not in "data"; "eth" in "eth0", not
// in "method".
const char *const hardware_words[] = {
    "usb", "USB", "pci", "PCI", "ahci", "AHCI", "SCSI", "scsi", "ata", "ATA", "eth", "acpi", "ACPI",
};
const char *const drm_markers[] = {"[drm]", "[DRM]", "drm_kms_helper", "DRM:", "fb:"};
const char *const known_gpu_drivers[] = {
    "i915", "amdgpu", "radeon", "nouveau", "nvidia", "virtio_gpu", "virtio-gpu", "cirrus",
    "vmwgfx", "mgag200", "simpledrm", "ast", "panfrost",
};
// Which init the kernel started, and whether an initramfs handed over to the system's root.
const char initramfs_init_key[] = "Run /init as init process";
// The Tarnwick menu's live add-on (rdinit=/tarnwick/init) runs in the initramfs and then starts
// its /init.
const char addon_init_key[] = "Run /tarnwick/init as init";
const char any_init_key[] = " as init process";
const char *const root_switch_keys[] = {"Switching root", "switch_root", "VFS: Mounted root", "run-init"};
// What a boot failed on, by the line that tells it. Such a line is an error line; the first one
// decides the failure domain and the explanation.
const serial_cause causes[] = {
    {"Cannot find the live medium", "kernel", "could not find its root file system"},
    {"Unable to find a medium", "kernel", "could not find its root file system"},
    {"Unable to find a live file", "kernel", "could not find its root file system"},
    {"Unable to mount root fs", "kernel", "could not find its root file system"},
    {"Cannot open root device", "kernel", "could not find its root file system"},
    {"Gave up waiting for root", "kernel", "could not find its root file system"},
    {"No working init found", "kernel", "found no program to start as init"},
};
const size_t CAUSE_COUNT = sizeof(causes) / sizeof(causes[0]);
// The line the kernel's panic() writes: the kernel stopped, whatever stage the console was in.
const char kernel_panic_line[] = "Kernel panic - not syncing";
// The kernel's panic when its init ends: "Attempted to kill init! exitcode=0x00000100".
const char init_exit_text[] = "Attempted to kill init!";
const size_t GPU_DRIVER_COUNT = sizeof(known_gpu_drivers) / sizeof(known_gpu_drivers[0]);
const size_t DRIVERS_MAX = sizeof(serial_graphics::drivers) - 1;

// Stage rules in the order they are tried; the first whose keywords occur decides.
struct stage_rule {
    const char *const *keys;
    size_t count;
    boot_stage stage;
    const char *const *words;   // keywords matched as words, or null
    size_t word_count;
};
// Row order settles lines that match several rows. "systemd-boot" also contains "systemd", so the
// bootloader row has to stand before the userspace row; "systemd[1]: Reached target" likewise
// counts as complete and not as userspace.
const stage_rule stage_rules[] = {
    {firmware_keys, sizeof(firmware_keys) / sizeof(firmware_keys[0]), STAGE_FIRMWARE, nullptr, 0},
    {bootloader_keys, sizeof(bootloader_keys) / sizeof(bootloader_keys[0]), STAGE_BOOTLOADER, nullptr, 0},
    {kernel_keys, sizeof(kernel_keys) / sizeof(kernel_keys[0]), STAGE_KERNEL_INIT, nullptr, 0},
    {login_keys, sizeof(login_keys) / sizeof(login_keys[0]), STAGE_LOGIN, nullptr, 0},
    {complete_keys, sizeof(complete_keys) / sizeof(complete_keys[0]), STAGE_COMPLETE, nullptr, 0},
    {userspace_keys, sizeof(userspace_keys) / sizeof(userspace_keys[0]), STAGE_USERSPACE, nullptr, 0},
    {hardware_keys, sizeof(hardware_keys) / sizeof(hardware_keys[0]), STAGE_HARDWARE_INIT, hardware_words,
     sizeof(hardware_words) / sizeof(hardware_words[0])},
};
const size_t STAGE_RULE_COUNT = sizeof(stage_rules) / sizeof(stage_rules[0]);

struct rule_masks {
    keyword_table table;
    keyword_bits panic, panic_end, report_end, cause, fault, oops, harmless, drm, root_switch;
    int initramfs_init, addon_init, any_init;
    // The mask only tells that some cause occurred; this tells which one. A negative entry is a
    // keyword the table did not take, and lookups must skip it.
    int cause_index[CAUSE_COUNT];
    keyword_bits stage[STAGE_RULE_COUNT];
    keyword_bits any_driver;
    int driver_index[GPU_DRIVER_COUNT];
};

// A keyword the table refuses (negative index) gets no bit, so its rule simply never sees it.
void add_group(keyword_table *t, const char *const *keys, size_t n, keyword_bits *mask, bool words = false)
{
    for (size_t i = 0; i < n; i++) {
        int index = words ? keyword_table_add_word(t, keys[i]) : keyword_table_add(t, keys[i]);
        if (index >= 0 && mask)
            keyword_bits_set(mask, index);
    }
}

const rule_masks &masks()
{
    static const rule_masks *built = [] {
        static rule_masks m;
        add_group(&m.table, panic_keys, sizeof(panic_keys) / sizeof(panic_keys[0]), &m.panic);
        add_group(&m.table, panic_end_keys, sizeof(panic_end_keys) / sizeof(panic_end_keys[0]), &m.panic_end);
        for (size_t c = 0; c < CAUSE_COUNT; c++) {
            m.cause_index[c] = keyword_table_add(&m.table, causes[c].key);
            if (m.cause_index[c] >= 0)
                keyword_bits_set(&m.cause, m.cause_index[c]);
        }
        add_group(&m.table, fault_keys, sizeof(fault_keys) / sizeof(fault_keys[0]), &m.fault);
        add_group(&m.table, fault_keys, 2, &m.oops);   // "BUG:" and "Oops:" open a report
        add_group(&m.table, harmless_keys, sizeof(harmless_keys) / sizeof(harmless_keys[0]), &m.harmless);
        for (size_t r = 0; r < STAGE_RULE_COUNT; r++) {
            add_group(&m.table, stage_rules[r].keys, stage_rules[r].count, &m.stage[r]);
            if (stage_rules[r].words)
                add_group(&m.table, stage_rules[r].words, stage_rules[r].word_count, &m.stage[r], true);
        }
        add_group(&m.table, drm_markers, sizeof(drm_markers) / sizeof(drm_markers[0]), &m.drm);
        add_group(&m.table, root_switch_keys, sizeof(root_switch_keys) / sizeof(root_switch_keys[0]),
                  &m.root_switch);
        m.initramfs_init = keyword_table_add(&m.table, initramfs_init_key);
        m.addon_init = keyword_table_add(&m.table, addon_init_key);
        m.any_init = keyword_table_add(&m.table, any_init_key);
        int end = keyword_table_add(&m.table, report_end_key);
        if (end >= 0)
            keyword_bits_set(&m.report_end, end);
        for (size_t d = 0; d < GPU_DRIVER_COUNT; d++) {
            m.driver_index[d] = keyword_table_add_word(&m.table, known_gpu_drivers[d]);
            if (m.driver_index[d] >= 0)
                keyword_bits_set(&m.any_driver, m.driver_index[d]);
        }
        keyword_table_finish(&m.table);
        return &m;
    }();
    return *built;
}

// Appends name to the comma-joined list unless it already occurs there, so the list keeps the
// order of first appearance. All thirteen known names with their commas take 100 bytes, well below
// DRIVERS_MAX; the length checks matter only if the name list grows a lot.
void add_driver(char *drivers, const char *name)
{
    if (strstr(drivers, name))
        return;
    size_t len = strlen(drivers);
    if (len > 0) {
        if (len >= DRIVERS_MAX)
            return;
        drivers[len++] = ',';
    }
    size_t room = DRIVERS_MAX - len;
    size_t n = strlen(name);
    if (n > room)
        n = room;
    memcpy(drivers + len, name, n);
    drivers[len + n] = '\0';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

void write_resolution(char *out, const char *width, size_t wlen, const char *height, size_t hlen)
{
    // Ten bytes hold the longest result, "1920x1080", and its terminator. The digit runs are not
    // NUL-terminated, so their lengths are passed as precisions.
    snprintf(out, 10, "%.*sx%.*s", static_cast<int>(wlen), width, static_cast<int>(hlen), height);
}

// Resolution around the "x" at text[x], if the digit runs on both sides have 3 or 4 digits.
bool resolution_at(const char *text, size_t len, size_t x, char *out)
{
    // Counting stops at five because a fifth digit already rules the run out: "12345x768" gives 5
    // and is refused, not read as 2345x768. The "0x" of a hexadecimal number gives 1 and fails as
    // well.
    size_t before = 0;
    while (before < 5 && before < x && is_digit(text[x - 1 - before]))
        before++;
    if (before < 3 || before > 4)
        return false;
    size_t after = 0;
    while (after < 5 && x + 1 + after < len && is_digit(text[x + 1 + after]))
        after++;
    if (after < 3 || after > 4)
        return false;
    write_resolution(out, text + x - before, before, text + x + 1, after);
    return true;
}

} // namespace

const keyword_table *serial_rules_table()
{
    return &masks().table;
}

boot_stage serial_rules_stage(const keyword_bits &found)
{
    const rule_masks &m = masks();
    // Tested before the stage rows, so a panic or cause line is an error whatever other keywords
    // it holds.
    if (keyword_bits_any(found, m.panic) || keyword_bits_any(found, m.cause))
        return STAGE_ERROR;
    // "BUG: scheduling while atomic" has a fault key and a harmless one, so it is no error here
    // and goes on to the stage rows.
    if (keyword_bits_any(found, m.fault) && !keyword_bits_any(found, m.harmless))
        return STAGE_ERROR;
    for (size_t r = 0; r < STAGE_RULE_COUNT; r++)
        if (keyword_bits_any(found, m.stage[r]))
            return stage_rules[r].stage;
    return STAGE_UNKNOWN;
}

// Such a line also contains a panic key, so serial_rules_stage still returns STAGE_ERROR for it;
// this test is what tells it from the first report.
bool serial_rules_repeats_panic(const keyword_bits &found)
{
    return keyword_bits_any(found, masks().panic_end);
}

bool serial_text_repeats_panic(const char *text)
{
    keyword_bits found = {};
    keyword_table_scan(&masks().table, text, strlen(text), &found);
    return serial_rules_repeats_panic(found);
}

serial_report serial_report_step(serial_report_state *state, boot_stage stage, const keyword_bits *found)
{
    const rule_masks &m = masks();
    static const keyword_bits none = {};
    const keyword_bits &f = found ? *found : none;
    bool closes_panic = keyword_bits_any(f, m.panic_end);
    bool ends = closes_panic || keyword_bits_any(f, m.report_end);
    bool panic = !closes_panic && keyword_bits_any(f, m.panic);
    bool oops = keyword_bits_any(f, m.oops) && !keyword_bits_any(f, m.harmless);
    serial_report was = state->open;
    if (was != REPORT_NONE && (ends || (stage != STAGE_UNKNOWN && ++state->lines > REPORT_MAX_LINES)))
        state->open = REPORT_NONE;
    if (stage != STAGE_ERROR)
        return REPORT_NONE;
    // The report's closing line, and its "Call Trace:": an error line only by that keyword.
    if ((was != REPORT_NONE && ends) || closes_panic)
        return REPORT_REPEAT;
    if (state->open != REPORT_NONE && !panic && !oops && !keyword_bits_any(f, m.cause))
        return REPORT_REPEAT;
    // An error of its own; a panic or an oops opens its report.
    if (panic || oops) {
        state->open = panic ? REPORT_PANIC : REPORT_OOPS;
        state->lines = 0;
    }
    return REPORT_NONE;
}

serial_report serial_report_step_text(serial_report_state *state, boot_stage stage, const char *text)
{
    if (state->open == REPORT_NONE && stage != STAGE_ERROR)
        return REPORT_NONE;
    keyword_bits found = {};
    keyword_table_scan(&masks().table, text, strlen(text), &found);
    return serial_report_step(state, stage, &found);
}

void serial_rules_init(const keyword_bits &found, serial_init *init)
{
    const rule_masks &m = masks();
    if (m.any_init >= 0 && keyword_bits_has(found, m.any_init)) {
        // The kernel runs the initramfs's /init, or (without one) an init of the root it mounted.
        init->started = true;
        if ((m.initramfs_init >= 0 && keyword_bits_has(found, m.initramfs_init)) ||
            (m.addon_init >= 0 && keyword_bits_has(found, m.addon_init)))
            init->initramfs = true;
        else
            init->root_switched = true;
    }
    if (keyword_bits_any(found, m.root_switch))
        init->root_switched = true;
}

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A kernel message's time stamp "[   12.345678]" at t[i].
bool kernel_stamp_at(const char *t, size_t i, size_t len)
{
    if (i >= len || t[i] != '[')
        return false;
    i++;
    while (i < len && t[i] == ' ')
        i++;
    size_t digits = 0;
    while (i < len && t[i] >= '0' && t[i] <= '9')
        i++, digits++;
    if (digits == 0 || i >= len || t[i] != '.')
        return false;
    i++;
    digits = 0;
    while (i < len && t[i] >= '0' && t[i] <= '9')
        i++, digits++;
    return digits > 0 && i < len && t[i] == ']';
}

// The index after the escape sequence at t[i] (an ESC): a control sequence (ESC [ ... final
// byte), an operating system command (ESC ] ... BEL or ESC \\), or ESC and one byte. Shells write
// them around a prompt: bash's bracketed paste mode, colours, a terminal's title.
size_t skip_escape(const char *t, size_t i, size_t len)
{
    if (i + 1 >= len)
        return len;
    size_t j = i + 2;
    if (t[i + 1] == '[') {
        while (j < len && !(t[j] >= 0x40 && t[j] <= 0x7E))
            j++;
        return j < len ? j + 1 : len;
    }
    if (t[i + 1] == ']') {
        while (j < len && t[j] != '\a' && !(t[j] == 0x1B && j + 1 < len && t[j + 1] == '\\'))
            j++;
        if (j >= len)
            return len;
        return t[j] == '\a' ? j + 1 : j + 2;
    }
    return j;
}

// What a shell writes before its "#" or "$": nothing, or a short text such as "/ ", "~ ",
// "root@host:~", "[root@host ~]", "bash-5.2", "sh-5.2". Not a kernel message, not a sentence,
// not a row of signs.
bool prompt_prefix(const char *t, size_t len)
{
    size_t visible = 0, blanks = 0;
    char first = 0, second = 0, last = 0, before = 0;
    for (size_t i = 0; i < len;) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == 0x1B) {
            i = skip_escape(t, i, len);
            continue;
        }
        if (c < 0x20 || c == 0x7F)
            return false;
        if (is_blank(static_cast<char>(c)))
            blanks++;
        if (visible == 0)
            first = static_cast<char>(c);
        else if (visible == 1)
            second = static_cast<char>(c);
        if ((c == ' ') && (before == ':' || before == '.' || before == ','))
            return false;
        before = static_cast<char>(c);
        if (!is_blank(static_cast<char>(c)))
            last = static_cast<char>(c);
        visible++;
        i++;
    }
    if (visible > PROMPT_PREFIX_MAX || blanks > 3 || last == '#' || last == '$')
        return false;
    // "[    2.5] ..." is a kernel message.
    return !(first == '[' && (second == ' ' || (second >= '0' && second <= '9')));
}

} // namespace

bool serial_is_shell_prompt(const char *text, size_t len)
{
    // A carriage return starts the line again: the prompt is what follows the last one.
    const char *cr = static_cast<const char *>(memrchr(text, '\r', len));
    size_t start = cr ? static_cast<size_t>(cr - text) + 1 : 0;
    size_t scan_end = len - start > PROMPT_SCAN ? start + PROMPT_SCAN : len;
    for (size_t i = start; i < scan_end; i++) {
        if (text[i] != '#' && text[i] != '$')
            continue;
        size_t j = i + 1;
        if (j >= len || !is_blank(text[j]))
            continue;
        // Blanks, and the escape sequences a line editor writes behind its prompt (busybox asks
        // for the cursor's place: ESC [ 6 n).
        while (j < len && (is_blank(text[j]) || text[j] == 0x1B))
            j = text[j] == 0x1B ? skip_escape(text, j, len) : j + 1;
        // The prompt waits at the end of the line, or the kernel's messages went on after it.
        if (j < len && !kernel_stamp_at(text, j, len))
            continue;
        if (prompt_prefix(text + start, i - start))
            return true;
    }
    return false;
}

bool serial_ends_with_prompt(const char *text, size_t len, const char *prompt)
{
    size_t n = strlen(prompt);
    while (n > 0 && is_blank(prompt[n - 1]))
        n--;
    while (len > 0 && is_blank(text[len - 1]))
        len--;
    return n > 0 && len >= n && memcmp(text + len - n, prompt, n) == 0;
}

boot_stage serial_stage_in_boot(boot_stage stage, const char *text, size_t len, bool kernel_started,
                                const char *own_prompt)
{
    if (stage == STAGE_ERROR)
        return stage;
    if (own_prompt && own_prompt[0] && serial_ends_with_prompt(text, len, own_prompt))
        return STAGE_SHELL;
    // Only user space offers a shell, and only once the kernel has started.
    if (kernel_started && serial_is_shell_prompt(text, len))
        return STAGE_SHELL;
    return stage;
}

const serial_cause *serial_find_cause(const char *text)
{
    keyword_bits found = {};
    keyword_table_scan(&masks().table, text, strlen(text), &found);
    const rule_masks &m = masks();
    // Table order decides, not the position in the text: a line with two cause keys gives the one
    // listed first in causes. The result points into that static table and is not to be freed.
    for (size_t c = 0; c < CAUSE_COUNT; c++)
        if (m.cause_index[c] >= 0 && keyword_bits_has(found, m.cause_index[c]))
            return &causes[c];
    return nullptr;
}

const char *serial_failure_domain(const char *text, const serial_init &init)
{
    const serial_cause *cause = serial_find_cause(text);
    if (cause)
        return cause->domain;
    if (strstr(text, kernel_panic_line) && strstr(text, init_exit_text))
        return serial_init_domain(init);
    return strstr(text, kernel_panic_line) ? "kernel" : nullptr;
}

const char *serial_init_domain(const serial_init &init)
{
    return init.root_switched ? "userspace" : "initramfs";
}

bool serial_init_exit_words(const char *text, const serial_init &init, char *out, size_t size)
{
    const char *at = strstr(text, init_exit_text);
    if (!at || size == 0)
        return false;
    const char *who = init.root_switched ? "the system's init" : "the initramfs's /init";
    // exitcode is the wait status: the exit status in bits 8 to 15, or the signal in bits 0 to 6.
    const char *code = strstr(at, "exitcode=");
    char *end = nullptr;
    unsigned long status = code ? strtoul(code + 9, &end, 16) : 0;
    if (!code || end == code + 9)
        snprintf(out, size, "%s ended", who);
    else if ((status & 0x7F) == 0)
        snprintf(out, size, "%s exited with status %lu", who, (status >> 8) & 0xFF);
    else
        snprintf(out, size, "%s was killed by signal %lu (%s)", who, status & 0x7F,
                 strsignal(static_cast<int>(status & 0x7F)));
    return true;
}

// Findings add up over the lines of a log: drm_seen is set and never cleared here, and drivers are
// collected even from lines without a DRM marker.
void serial_rules_graphics(const keyword_bits &found, serial_graphics *g)
{
    const rule_masks &m = masks();
    if (keyword_bits_any(found, m.drm))
        g->drm_seen = 1;
    if (!keyword_bits_any(found, m.any_driver))
        return;
    for (size_t d = 0; d < GPU_DRIVER_COUNT; d++)
        if (m.driver_index[d] >= 0 && keyword_bits_has(found, m.driver_index[d]))
            add_driver(g->drivers, known_gpu_drivers[d]);
}

bool serial_find_resolution(const char *text, size_t len, char *out)
{
    // A resolution is anchored at its "x": the digit runs around the first "x" that has runs of
    // the right length on both sides start before those of any later one. The next "x" and the
    // next "X" are each looked for once per step past them.
    const char *end = text + len;
    const char *lower = find_byte(text, len, 'x');
    const char *upper = find_byte(text, len, 'X');
    while (lower || upper) {
        // The nearer of the two candidates is tried first, so the leftmost resolution wins
        // whichever case its "x" has.
        bool take_lower = lower && (!upper || lower < upper);
        const char *x = take_lower ? lower : upper;
        if (resolution_at(text, len, static_cast<size_t>(x - text), out))
            return true;
        const char *after = x + 1;
        // Only the candidate just tried is searched anew; the other still lies ahead and stays
        // valid. In "0x10 1920x1080" the first "x" fails on its one-digit left run, and the second
        // one matches.
        if (take_lower)
            lower = find_byte(after, static_cast<size_t>(end - after), 'x');
        else
            upper = find_byte(after, static_cast<size_t>(end - after), 'X');
    }
    return false;
}

// All zero means phase 0 with no digits counted. Needed before each new line, also after a match,
// because a match leaves the state as it was.
void resolution_scan_start(resolution_scan *s)
{
    memset(s, 0, sizeof(*s));
}

// The state outlives the call, so "10" at the end of one piece and "24x768 " at the start of the
// next still give 1024x768. On a match the remaining bytes are not looked at.
bool resolution_scan_feed(resolution_scan *s, const char *bytes, size_t len, char *out)
{
    for (size_t i = 0; i < len; i++) {
        char c = bytes[i];
        if (is_digit(c)) {
            // Only four digits are stored, while run goes on to 5 to mark the number as too long.
            if (s->run < 4)
                (s->phase == 0 ? s->width : s->height)[s->run] = c;
            if (s->run < 5)
                s->run++;
            continue;
        }
        // A non-digit ends the current run. In phase 1 that run is the height, and a valid one
        // completes the resolution.
        if (s->phase == 1) {
            if (s->run >= 3 && s->run <= 4) {
                write_resolution(out, s->width, static_cast<size_t>(s->width_len), s->height,
                                 static_cast<size_t>(s->run));
                return true;
            }
            // A height of the wrong length cannot serve as the next width either, since both need
            // 3 or 4 digits; the search can start afresh even when the byte here is an "x".
            s->phase = 0;
        } else if ((c == 'x' || c == 'X') && s->run >= 3 && s->run <= 4) {
            s->phase = 1;
            s->width_len = s->run;
        }
        // Width, "x" and height must touch: in "1024 x 768" the space clears the run before the
        // "x" is reached.
        s->run = 0;
    }
    return false;
}

// Feeding cannot report a height that ends with its piece, because more digits may follow:
// "1024x768" continued by "00" has a five-digit height and is refused. Only the end of the line
// settles it.
bool resolution_scan_end(resolution_scan *s, char *out)
{
    if (s->phase == 1 && s->run >= 3 && s->run <= 4) {
        write_resolution(out, s->width, static_cast<size_t>(s->width_len), s->height,
                         static_cast<size_t>(s->run));
        return true;
    }
    return false;
}
