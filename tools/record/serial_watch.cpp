#include "serial_watch.h"

#include "analyzer_api.h"

#include <cstdlib>
#include <cstring>

namespace {

const char panic_text[] = "Kernel panic - not syncing";
const char panic_end_text[] = "---[ end Kernel panic";
const size_t menu_tail_keep = 512;

bool ends_with_login_prompt(const std::string &line)
{
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\r' || line[end - 1] == '\t'))
        end--;
    static const char prompt[] = "login:";
    const size_t n = sizeof(prompt) - 1;
    return end >= n && line.compare(end - n, n, prompt) == 0;
}

// 1 when text (after blanks) is a kernel message's time stamp "[   12.345678]", 0 when it may
// still become one, -1 when it is something else.
int kernel_stamp_follows(const std::string &text, size_t from)
{
    size_t i = from;
    while (i < text.size() && text[i] == ' ')
        i++;
    if (i == text.size())
        return 0;
    if (text[i++] != '[')
        return -1;
    while (i < text.size() && text[i] == ' ')
        i++;
    bool digits = false, dot = false;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c >= '0' && c <= '9')
            digits = true;
        else if (c == '.' && digits && !dot)
            dot = true;
        else if (c == ']' && digits)
            return 1;
        else
            return -1;
    }
    return 0;
}

// A prompt waits for input without a line end, so the kernel's messages may continue its line:
// "debian login: [   12.3] random: crng init done". Other text after "login:" ("Last login: Mon
// Dec 21") shows it was no prompt. True when some "login:" of the line is followed by a kernel
// message.
bool prompt_then_kernel_message(const std::string &line)
{
    size_t pos = 0;
    while ((pos = line.find("login:", pos)) != std::string::npos) {
        pos += 6;
        if (kernel_stamp_follows(line, pos) > 0)
            return true;
    }
    return false;
}

void finish_line(serial_watch *w)
{
    std::string &line = w->line;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty())
        return;
    w->lines++;
    uint32_t stage = analyzer_line_stage(line.c_str(), w->kernel_started, w->own_prompt.c_str());
    if (stage == STAGE_SHELL) {
        if (!w->own_prompt.empty() && analyzer_ends_with_prompt(line.data(), line.size(), w->own_prompt.c_str()))
            w->own_prompt_seen = true;
        if (analyzer_line_stage(line.c_str(), w->kernel_started, nullptr) == STAGE_SHELL)
            w->shell_prompt = true;
    }
    if (stage >= STAGE_KERNEL_INIT && stage < STAGE_ERROR)
        w->kernel_started = true;
    if (stage == STAGE_ERROR)
        w->stage = STAGE_ERROR;
    else if (stage != STAGE_UNKNOWN && w->stage != STAGE_ERROR && stage > w->stage)
        w->stage = stage;
    if (line.find(panic_text) != std::string::npos)
        w->panic = true;
    if (line.find(panic_end_text) != std::string::npos)
        w->panic_end = true;
    if (ends_with_login_prompt(line) || prompt_then_kernel_message(line))
        w->login_prompt = true;
    line.clear();
}

// Finds "ESC[7m ESC[row;colH *title" sequences whose title is complete (ended by the next escape).
void scan_menu(serial_watch *w, const char *data, size_t len)
{
    std::string buf = w->menu_tail;
    buf.append(data, len);
    size_t pos = 0;
    size_t consumed = 0;
    static const char start[] = "\x1b[7m\x1b[";
    const size_t start_len = sizeof(start) - 1;
    while ((pos = buf.find(start, pos)) != std::string::npos) {
        size_t p = pos + start_len;
        while (p < buf.size() && ((buf[p] >= '0' && buf[p] <= '9') || buf[p] == ';'))
            p++;
        if (p + 1 >= buf.size())
            break;  // incomplete: wait for more data
        if (buf[p] != 'H' || buf[p + 1] != '*') {
            pos += start_len;
            continue;
        }
        size_t title_start = p + 2;
        size_t title_end = title_start;
        while (title_end < buf.size() && buf[title_end] != '\x1b' && buf[title_end] != '\r' &&
               buf[title_end] != '\n')
            title_end++;
        if (title_end >= buf.size())
            break;  // the title goes on in the next piece
        size_t trimmed = title_end;
        while (trimmed > title_start && buf[trimmed - 1] == ' ')
            trimmed--;
        w->highlighted.assign(buf, title_start, trimmed - title_start);
        w->highlight_row = static_cast<unsigned>(strtoul(buf.c_str() + pos + start_len, nullptr, 10));
        w->highlight_changes++;
        consumed = title_end;
        pos = title_end;
    }
    size_t keep_from = buf.size() > menu_tail_keep ? buf.size() - menu_tail_keep : 0;
    if (keep_from < consumed)
        keep_from = consumed;
    w->menu_tail.assign(buf, keep_from, std::string::npos);
}

} // namespace

void serial_watch_init(serial_watch *w, const std::string &own_prompt)
{
    w->own_prompt = own_prompt;
    w->kernel_started = false;
    w->shell_prompt = false;
    w->partial_shell_prompt = false;
    w->own_prompt_seen = false;
    w->partial_own_prompt = false;
    w->line.clear();
    w->bytes = 0;
    w->lines = 0;
    w->stage = STAGE_UNKNOWN;
    w->login_prompt = false;
    w->partial_prompt = false;
    w->panic = false;
    w->panic_end = false;
    w->menu_tail.clear();
    w->highlighted.clear();
    w->highlight_row = 0;
    w->highlight_changes = 0;
}

void serial_watch_feed(serial_watch *w, const char *data, size_t len)
{
    w->bytes += len;
    const char *p = data;
    const char *end = data + len;
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t piece = static_cast<size_t>((nl ? nl : end) - p);
        size_t room = SERIAL_WATCH_LINE_LIMIT - w->line.size();
        w->line.append(p, piece < room ? piece : room);
        if (!nl)
            break;
        finish_line(w);
        p = nl + 1;
    }
    if (prompt_then_kernel_message(w->line))
        w->login_prompt = true;
    // A panic report may stop in the middle of a line.
    w->partial_prompt = !w->line.empty() && ends_with_login_prompt(w->line);
    w->partial_shell_prompt = !w->line.empty() &&
                              analyzer_line_stage(w->line.c_str(), w->kernel_started, nullptr) == STAGE_SHELL;
    w->partial_own_prompt = !w->line.empty() && !w->own_prompt.empty() &&
                            analyzer_ends_with_prompt(w->line.data(), w->line.size(), w->own_prompt.c_str());
    if (!w->line.empty() && w->line.find(panic_text) != std::string::npos)
        w->panic = true;
    scan_menu(w, data, len);
}

menu_title_match serial_menu_title_match(const std::string &highlighted, const std::string &wanted)
{
    if (highlighted == wanted)
        return TITLE_WHOLE;
    // The Tarnwick menu writes an ISO's entry as "PATH  (SIZE, HOW IT BOOTS)", SIZE starting with
    // a digit; a path may hold "  (" itself ("/a.iso  (1).iso"), so nothing of the kind may follow.
    const std::string rest = highlighted.size() > wanted.size() && highlighted.compare(0, wanted.size(), wanted) == 0
                                 ? highlighted.substr(wanted.size())
                                 : std::string();
    if (rest.size() > 4 && rest.compare(0, 3, "  (") == 0 && rest[3] >= '0' && rest[3] <= '9' &&
        rest.back() == ')' && rest.find("  (", 3) == std::string::npos)
        return TITLE_WHOLE;
    // GRUB cuts a title that does not fit the menu box and ends it with ">": the wanted path
    // begins with what is left of it, or it is whole and what follows was cut. Which entry it is
    // cannot be told from the title alone.
    if (highlighted.size() >= 2 && highlighted.back() == '>') {
        size_t kept = highlighted.size() - 1;
        if (wanted.size() >= kept)
            return wanted.compare(0, kept, highlighted, 0, kept) == 0 ? TITLE_CUT : TITLE_OTHER;
        std::string tail = rest.substr(0, rest.size() - 1);
        if (!rest.empty() && (tail.compare(0, 3, "  (") == 0 || std::string("  (").compare(0, tail.size(), tail) == 0))
            return TITLE_CUT;
    }
    return TITLE_OTHER;
}

bool serial_menu_title_matches(const std::string &highlighted, const std::string &wanted)
{
    return serial_menu_title_match(highlighted, wanted) != TITLE_OTHER;
}
