#include "analyzer_api.h"

#include "report.h"
#include "serial_parser.h"
#include "serial_rules.h"

#include <cstring>

boot_stage analyzer_classify_line(const char *line)
{
    return serial_classify_line(line);
}

boot_stage analyzer_line_stage(const char *line, bool kernel_started, const char *own_prompt)
{
    return serial_stage_in_boot(serial_classify_line(line), line, strlen(line), kernel_started, own_prompt);
}

bool analyzer_ends_with_prompt(const char *line, size_t len, const char *prompt)
{
    return serial_ends_with_prompt(line, len, prompt);
}

const char *analyzer_stage_name(uint32_t code)
{
    return boot_stage_name(code);
}

int analyzer_write_reports(const char *log_dir)
{
    return report_generate(log_dir);
}
