#include "startup_options.h"

tarnwick_startup_options tarnwick_parse_options(const QStringList &args)
{
    tarnwick_startup_options opts;
    for (int i = 1; i + 1 < args.size(); i++) {
        if (args[i] == QLatin1String("-l")) {
            opts.log_file = args[i + 1];
            opts.log_set = true;
        } else if (args[i] == QLatin1String("-i")) {
            opts.ini_file = args[i + 1];
            opts.ini_set = true;
        } else if (args[i] == QLatin1String("--device")) {
            opts.devices.append(args[i + 1]);
            i++;
        }
    }
    return opts;
}
