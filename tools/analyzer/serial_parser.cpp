#include "serial_parser.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

const char *const boot_stage_names[STAGE_COUNT] = {
    "unknown", "firmware", "bootloader", "kernel_init", "hardware_init",
    "userspace", "login", "complete", "error",
};

namespace {

const size_t SERIAL_LINE_INITIAL = 256;
const size_t SERIAL_READ_CHUNK = 1u << 16;

const char *const panic_keys[] = {"kernel panic", "Kernel panic", "Kernel Panic", "not syncing.", nullptr};
const char *const fault_keys[] = {"BUG:", "Oops:", "Call Trace", nullptr};
const char *const harmless_keys[] = {
    "ACPI:", "ACPI Error:", "acpi", "[drm:", "drm:", "DRM:", "scheduling while atomic",
    "warning:", "can't find", "not found.", "unknown symbol", nullptr,
};
const char *const firmware_keys[] = {"BdsDxe", "OVMF", "UEFI", "SEC:", "PEI:", "DXE:", nullptr};
const char *const bootloader_keys[] = {"grub", "GRUB", "GNU GRUB", "systemd-boot", nullptr};
const char *const kernel_keys[] = {"Linux version", "Booting Linux", nullptr};
const char *const login_keys[] = {"login:", "Login", "Welcome", nullptr};
const char *const complete_keys[] = {"boot finished", "Boot complete", "System finished", "Reached target", nullptr};
const char *const userspace_keys[] = {"systemd", "Starting", "Mounted", "Started", nullptr};
const char *const hardware_keys[] = {
    "[drm]", "usb", "USB", "pci", "PCI", "ahci", "AHCI", "SCSI", "scsi", "ata", "ATA",
    "virtio", "VIRTIO", "input:", "eth", "acpi", "ACPI", nullptr,
};

bool contains_any(const char *line, const char *const *keys)
{
    for (; *keys; keys++)
        if (strstr(line, *keys))
            return true;
    return false;
}

// Time stamp of a kernel line: the number right after the first "[" when a "]" follows it.
bool line_timestamp(const char *line, double *seconds)
{
    const char *open = strchr(line, '[');
    if (!open)
        return false;
    char *end = nullptr;
    double v = strtod(open + 1, &end);
    if (end == open + 1 || *end != ']')
        return false;
    *seconds = v;
    return true;
}

// Appends len bytes to the line buffer, doubling it as needed; false when memory runs out.
bool line_append(char **buf, size_t *cap, size_t *len, const char *bytes, size_t n)
{
    size_t need = *len + n + 1;
    if (need > *cap) {
        size_t grown = *cap;
        while (grown < need) {
            if (grown > SIZE_MAX / 2)
                return false;
            grown *= 2;
        }
        char *p = static_cast<char *>(realloc(*buf, grown));
        if (!p)
            return false;
        *buf = p;
        *cap = grown;
    }
    memcpy(*buf + *len, bytes, n);
    *len += n;
    (*buf)[*len] = '\0';
    return true;
}

struct serial_reader {
    serial_summary *summary;
    serial_line *tail;
    double first_ts;
    double last_ts;
};

// Classifies and stores one complete line; false when memory runs out.
bool record_line(serial_reader *r, char *line, size_t len)
{
    if (len > 0 && line[len - 1] == '\r')
        line[--len] = '\0';
    if (len == 0)
        return true;
    // From here on the line is a C string: a NUL byte ends it.
    size_t text_len = strlen(line);
    serial_line *rec = static_cast<serial_line *>(malloc(sizeof(serial_line) + text_len + 1));
    if (!rec)
        return false;
    rec->text = reinterpret_cast<char *>(rec + 1);
    memcpy(rec->text, line, text_len + 1);
    rec->stage = serial_classify_line(rec->text);
    rec->next = nullptr;

    serial_summary *s = r->summary;
    if (r->tail)
        r->tail->next = rec;
    else
        s->lines = rec;
    r->tail = rec;
    s->total_lines++;
    s->stage_lines[rec->stage]++;
    if (rec->stage == STAGE_ERROR) {
        s->final_stage = STAGE_ERROR;
        if (s->error_count < SERIAL_MAX_ERRORS) {
            snprintf(s->error_lines[s->error_count], SERIAL_ERROR_LINE_SIZE, "%s", rec->text);
            s->error_count++;
        }
    } else if (rec->stage != STAGE_UNKNOWN && rec->stage > s->final_stage) {
        s->final_stage = rec->stage;
    }

    double ts;
    if (line_timestamp(rec->text, &ts)) {
        if (r->first_ts < 0)
            r->first_ts = ts;
        r->last_ts = ts;
    }
    return true;
}

uint64_t duration_ms(double first, double last)
{
    if (!(first >= 0) || !(last >= first))
        return 0;
    double ms = (last - first) * 1000.0;
    // A time stamp too large for the counter (or infinite) gives no usable duration.
    if (!std::isfinite(ms) || ms >= 18446744073709551616.0)
        return 0;
    return static_cast<uint64_t>(ms);
}

void print_errors(const serial_summary *s, FILE *stream)
{
    if (s->error_count < 1)
        return;
    fprintf(stream, "\nErrors (%d):\n", s->error_count);
    for (int i = 0; i < s->error_count && i < SERIAL_MAX_ERRORS; i++)
        fprintf(stream, "  %s\n", s->error_lines[i]);
}

} // namespace

const char *boot_stage_name(uint32_t code)
{
    return code < STAGE_COUNT ? boot_stage_names[code] : "unknown";
}

boot_stage serial_classify_line(const char *line)
{
    if (contains_any(line, panic_keys))
        return STAGE_ERROR;
    if (contains_any(line, fault_keys) && !contains_any(line, harmless_keys))
        return STAGE_ERROR;
    if (contains_any(line, firmware_keys))
        return STAGE_FIRMWARE;
    if (contains_any(line, bootloader_keys))
        return STAGE_BOOTLOADER;
    if (contains_any(line, kernel_keys))
        return STAGE_KERNEL_INIT;
    if (contains_any(line, login_keys))
        return STAGE_LOGIN;
    if (contains_any(line, complete_keys))
        return STAGE_COMPLETE;
    if (contains_any(line, userspace_keys))
        return STAGE_USERSPACE;
    if (contains_any(line, hardware_keys))
        return STAGE_HARDWARE_INIT;
    return STAGE_UNKNOWN;
}

int serial_parse_stream(FILE *file, serial_summary *summary)
{
    if (!file || !summary)
        return -1;
    memset(summary, 0, sizeof(*summary));
    serial_reader r = {summary, nullptr, -1.0, -1.0};

    char *chunk = static_cast<char *>(malloc(SERIAL_READ_CHUNK));
    size_t cap = SERIAL_LINE_INITIAL;
    size_t len = 0;
    char *line = static_cast<char *>(malloc(cap));
    bool ok = chunk && line;
    if (line)
        line[0] = '\0';
    while (ok) {
        size_t got = fread(chunk, 1, SERIAL_READ_CHUNK, file);
        if (got == 0)
            break;
        size_t pos = 0;
        while (ok && pos < got) {
            const char *lf = static_cast<const char *>(memchr(chunk + pos, '\n', got - pos));
            size_t piece = lf ? static_cast<size_t>(lf - (chunk + pos)) : got - pos;
            ok = line_append(&line, &cap, &len, chunk + pos, piece);
            pos += piece;
            if (ok && lf) {
                ok = record_line(&r, line, len);
                len = 0;
                line[0] = '\0';
                pos++;
            }
        }
    }
    // A last line without a line feed counts like any other.
    if (ok && len > 0)
        record_line(&r, line, len);
    free(line);
    free(chunk);
    summary->boot_duration_ms = duration_ms(r.first_ts, r.last_ts);
    return 0;
}

int serial_parse_file(const char *path, serial_summary *summary)
{
    if (!path || !summary)
        return -1;
    FILE *file = fopen(path, "r");
    if (!file)
        return -1;
    int rc = serial_parse_stream(file, summary);
    fclose(file);
    return rc;
}

void serial_free_summary(serial_summary *summary)
{
    if (!summary)
        return;
    serial_line *l = summary->lines;
    while (l) {
        serial_line *next = l->next;
        free(l);
        l = next;
    }
    summary->lines = nullptr;
    summary->total_lines = 0;
}

void serial_print_text(const serial_summary *s, FILE *stream)
{
    fprintf(stream, "=== Serial Console Summary ===\n");
    fprintf(stream, "Total lines:      %zu\n", s->total_lines);
    fprintf(stream, "Final boot stage: %s\n", boot_stage_name(s->final_stage));
    if (s->boot_duration_ms != 0)
        fprintf(stream, "Boot duration:    %lu ms\n", static_cast<unsigned long>(s->boot_duration_ms));
    fprintf(stream, "\nLines per stage:\n");
    for (int code = 0; code < STAGE_COUNT; code++)
        if (s->stage_lines[code] != 0)
            fprintf(stream, "  %-20s %zu\n", boot_stage_names[code], s->stage_lines[code]);
    print_errors(s, stream);
}

void serial_print_stages(const serial_summary *s, FILE *stream)
{
    fprintf(stream, "=== Boot Stages ===\n\n");
    fprintf(stream, "Final stage: %s\n\n", boot_stage_name(s->final_stage));
    fprintf(stream, "Lines per stage:\n");
    for (int code = 0; code < STAGE_COUNT; code++)
        fprintf(stream, "  %-20s %5zu%s\n", boot_stage_names[code], s->stage_lines[code],
                s->stage_lines[code] != 0 ? "  <--" : "");
    if (s->boot_duration_ms != 0)
        fprintf(stream, "\nBoot duration: %lu ms (%.2f s)\n", static_cast<unsigned long>(s->boot_duration_ms),
                static_cast<double>(s->boot_duration_ms) / 1000.0);
    print_errors(s, stream);
}
