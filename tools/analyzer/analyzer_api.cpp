/*
 * Passes each call's argument unchanged to one internal analyzer function and returns its result,
 * keeping no state here.
 */
#include "analyzer_api.h"

#include "report.h"
#include "serial_parser.h"

boot_stage analyzer_classify_line(const char *line)
{
    return serial_classify_line(line);
}

const char *analyzer_stage_name(uint32_t code)
{
    return boot_stage_name(code);
}

int analyzer_write_reports(const char *log_dir)
{
    return report_generate(log_dir);
}
