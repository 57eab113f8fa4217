#include "startup_options.h"

tarnwick_startup_options tarnwick_parse_options(const QStringList &args)
{
    tarnwick_startup_options opts;
    for (int i = 1; i + 1 < args.size(); i++) {
        if (args[i] == QLatin1String("-l"))
            opts.log_file = args[i + 1];
        else if (args[i] == QLatin1String("-i"))
            opts.ini_file = args[i + 1];
    }
    return opts;
}
