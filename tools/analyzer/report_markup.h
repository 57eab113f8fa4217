#pragma once
// The picture and the page of a report: timeline.svg and report.html, and the escaping of log
// text into them.
#include "boot_timeline.h"
#include "report.h"

#include <cstdio>

// What the picture and the page show of one analysed boot.
struct report_view {
    const boot_analysis *analysis;
    const serial_summary *serial;     // null without serial
    const boot_timeline *timeline;
    const char *final_stage;
    const char *explanation;
    const char *end_reason;           // why the recording ended, or ""
    const char *log_dir;              // where the last screenshot is read from
};

// Writes text for an XML or HTML text node or attribute value: &, <, >, " and ' as entities,
// control characters and bytes that are not part of valid UTF-8 as U+FFFD.
void markup_escape(FILE *stream, const char *text);

// timeline.svg: the stages as bars on a time axis, errors and panics as marks, the end reason.
// standalone: the file timeline.svg (with its XML namespace); false for the copy inside the page.
void report_write_svg(FILE *stream, const report_view &view, bool standalone);
// report.html: verdict, sentence, timeline, last screenshot, the console lines around the first
// error. One file without scripts or references to anything outside it.
void report_write_html(FILE *stream, const report_view &view);
