#pragma once
// The analysis of a recorded boot: boot-analyzer's reports, and the verdict they hold.
#include <string>

struct boot_verdict {
    bool analysed;              // the three reports were written
    std::string boot_result;    // BOOT_RESULT of analysis.meta
    std::string failure_domain; // FAILURE_DOMAIN of analysis.meta
};

boot_verdict verdict_analyse(const std::string &log_dir);
// True for the results that count as a successful boot.
bool verdict_is_success(const boot_verdict &verdict);
