/*
 * Runs the analysis on a log directory, then reads the verdict back from its analysis.meta; the
 * analysis counts as done only if the report call returned 0, that file opens and it names a boot
 * result.
 */
#include "verdict.h"

#include "analyzer_api.h"

#include <cstdio>
#include <cstring>

boot_verdict verdict_analyse(const std::string &log_dir)
{
    boot_verdict v = {false, "", ""};
    v.analysed = analyzer_write_reports(log_dir.c_str()) == 0;
    std::string meta = log_dir + "/analysis.meta";
    FILE *f = fopen(meta.c_str(), "re");
    if (!f) {
        v.analysed = false;
        return v;
    }
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        // 12 and 15 are the key lengths; if a key repeats, its last line wins.
        if (strncmp(line, "BOOT_RESULT=", 12) == 0)
            v.boot_result = line + 12;
        else if (strncmp(line, "FAILURE_DOMAIN=", 15) == 0)
            v.failure_domain = line + 15;
    }
    fclose(f);
    if (v.boot_result.empty())
        v.analysed = false;
    return v;
}

bool verdict_is_success(const boot_verdict &verdict)
{
    return verdict.boot_result == "success" || verdict.boot_result == "success_with_warnings";
}
