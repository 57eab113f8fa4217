/*
 * Runs the conversation with QEMU over one descriptor and keeps its outcome in qmp_session.
 * qmp_session_read drives it: the greeting is answered with qmp_capabilities, the reply to that
 * sets ready, and only then does qmp_session_screenshot send anything. Screenshot replies are
 * matched to their files by command id through the pending map, while events set the panic,
 * shutdown and reset fields. A write error or a malformed message ends the connection through
 * give_up; afterwards fd is -1 and the other functions do nothing more with it.
 */
#include "qmp_session.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void give_up(qmp_session *s, long long ms, const std::string &why)
{
    // Only the first failure is kept and noted. A non-empty failure is what tells a broken
    // connection from one QEMU closed itself.
    if (s->failure.empty()) {
        s->failure = why;
        event_note(s->events, ms, "qmp-failed", why);
    }
    qmp_session_close(s);
}

void send(qmp_session *s, long long ms, const std::string &command)
{
    if (s->fd >= 0 && !write_all(s->fd, command))
        give_up(s, ms, std::string("cannot write to QEMU's QMP socket: ") + strerror(errno));
}

// "key=value" of an event's data, for events.txt.
std::string data_text(const qmp_message &m)
{
    std::string out;
    for (const auto &kv : m.data) {
        if (!out.empty())
            out += " ";
        out += kv.first + "=" + kv.second;
        // Tested after a pair is added, so the text can pass 200 characters by part of a pair but
        // never ends inside one.
        if (out.size() > 200)
            break;
    }
    return out;
}

void take_reply(qmp_session *s, const qmp_message &m, long long ms)
{
    if (m.id == "capabilities") {
        if (m.kind == QMP_RETURN)
            s->ready = true;
        else
            give_up(s, ms, "QEMU refused the QMP capabilities: " + m.error);
        return;
    }
    auto shot = s->pending.find(m.id);
    if (shot == s->pending.end())
        return;   // a reply to nothing asked: ignored
    // Copied first, because erase invalidates the iterator.
    std::string name = shot->second;
    s->pending.erase(shot);
    struct stat st;
    std::string path = s->shot_dir + "/" + name;
    // QEMU's word is not enough: the file must exist, be regular and hold data. lstat keeps a
    // symbolic link from counting.
    if (m.kind == QMP_RETURN && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        s->shots_taken++;
        s->last_shot = name;
        event_note(s->events, ms, "screenshot", name);
    } else {
        event_note(s->events, ms, "screenshot-failed", name + " " + (m.kind == QMP_ERROR ? m.error : "no file"));
    }
}

void take_event(qmp_session *s, const qmp_message &m, long long ms)
{
    event_note(s->events, ms, m.event, data_text(m));
    // The first panic fixes the time and the first SHUTDOWN the reason; repeats are noted in
    // events.txt but change neither.
    if (m.event == "GUEST_PANICKED" && !s->guest_panicked) {
        s->guest_panicked = true;
        s->panic_ms = ms;
    } else if (m.event == "SHUTDOWN" && !s->shutdown) {
        s->shutdown = true;
        auto reason = m.data.find("reason");
        s->shutdown_reason = reason != m.data.end() ? reason->second : "";
    } else if (m.event == "RESET") {
        s->resets = true;
    }
}

} // namespace

void event_note(FILE *events, long long ms, const std::string &kind, const std::string &detail)
{
    if (!events)
        return;
    // A line break in detail would start a second entry. kind is written as given, so callers must
    // pass a name without blanks or control characters.
    std::string clean = detail;
    for (char &c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    fprintf(events, "%lld %s %s\n", ms < 0 ? 0 : ms, kind.c_str(), clean.c_str());
    fflush(events);
}

void qmp_session_init(qmp_session *s, int fd, const std::string &shot_dir, FILE *events)
{
    *s = qmp_session();
    s->fd = fd;
    s->shot_dir = shot_dir;
    s->events = events;
    s->panic_ms = -1;
}

void qmp_session_read(qmp_session *s, long long ms)
{
    if (s->fd < 0)
        return;
    char buf[8192];
    ssize_t n = read(s->fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // QEMU closes it when it ends; that is no failure of the connection.
        qmp_session_close(s);
        return;
    }
    std::vector<std::string> lines;
    qmp_reader_feed(&s->reader, buf, static_cast<size_t>(n), &lines);
    for (const std::string &line : lines) {
        // Answering an earlier line of this batch may have closed the connection; the remaining
        // lines are then dropped.
        if (s->fd < 0)
            return;
        qmp_message m;
        std::string why;
        if (qmp_parse_line(line, &m, &why) != 0) {
            give_up(s, ms, "QEMU sent a QMP message that is not one: " + why);
            return;
        }
        if (m.kind == QMP_GREETING)
            send(s, ms, qmp_command("qmp_capabilities", {}, "capabilities"));
        else if (m.kind == QMP_EVENT)
            take_event(s, m, ms);
        else
            take_reply(s, m, ms);
    }
}

std::string qmp_session_screenshot(qmp_session *s, const std::string &why, long long ms)
{
    if (s->fd < 0 || !s->ready)
        return "";
    char name[96];
    // The counter rises here and is used again for the id: the first call with "end" gives
    // screen-01-end.png and screenshot-1. why goes into the file name unchanged, so it must not
    // hold a "/".
    snprintf(name, sizeof(name), "screen-%02u-%s.png", ++s->shots, why.c_str());
    std::string id = "screenshot-" + std::to_string(s->shots);
    s->pending[id] = name;
    send(s, ms, qmp_command("screendump", {{"filename", s->shot_dir + "/" + name}, {"format", "png"}}, id));
    return s->fd >= 0 ? id : "";
}

bool qmp_session_waiting(const qmp_session &s, const std::string &id)
{
    // A closed connection brings no more replies, so entries left in pending must not keep a
    // caller waiting.
    return s.fd >= 0 && s.pending.count(id) > 0;
}

void qmp_session_close(qmp_session *s)
{
    // May be called repeatedly: the -1 prevents a second close of a number that may by then belong
    // to another file.
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}
