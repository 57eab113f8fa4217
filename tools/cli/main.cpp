// tarncli: disk tool for shell scripts. One subcommand per run; its result is the exit status.
#include <cstring>

#include "cli_commands.h"

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const char *word = argv[1];
    if (strcmp(word, "fat") == 0)
        return tarnfat_main(argc - 1, argv + 1);
    if (strcmp(word, "gpt") == 0)
        return tarngpt_main(argc - 1, argv + 1);
    if (strcmp(word, "partresize") == 0)
        return partresize_main(argc - 1, argv + 1);
    return 1;
}
