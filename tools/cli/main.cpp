// tarncli: disk tool for shell scripts. One subcommand per run; its result is the exit status.
#include <cstdio>
#include <cstring>

#include "cli_commands.h"

namespace {

void usage(FILE *out)
{
    fputs("Usage: tarncli fat [-s] DEVICE\n"
          "       tarncli gpt -d|-f DEVICE\n"
          "       tarncli partresize -c|-t|-g|-b DEVICE\n"
          "       tarncli partresize -p|-s DEVICE SECTOR\n"
          "       tarncli identity [-c] DISK [IDENTITY]\n"
          "       tarncli unused DISK\n"
          "       tarncli fsfit [-i IMAGE | -p] DISK START END\n"
          "       tarncli --help | --version\n",
          out);
}

void help()
{
    usage(stdout);
    fputs("\n"
          "The disk steps of a Tarnwick disk, for shell scripts; the exit status is the answer.\n"
          "  fat DEVICE            print the Tarnwick version installed on an EFI partition\n"
          "  fat -s DEVICE         0 when the secure-boot chain is installed there, else 1\n"
          "  gpt -d DEVICE         print the protective MBR, the GPT header and its entries\n"
          "  gpt -f DEVICE         give the EFI partition of a GPT disk its attributes\n"
          "  partresize -c DEVICE  1 when partition 1 leaves room for the EFI partition behind it,\n"
          "                        2 when it does not, 3 when the check failed (never 0)\n"
          "  partresize -t DEVICE  0 for a GPT disk, 1 for MBR\n"
          "  partresize -g DEVICE  0 when the boot code may go in front of partition 1\n"
          "  partresize -b DEVICE  0 when the backup GPT stands in for a damaged primary\n"
          "  partresize -p DEVICE SECTOR  add the EFI partition at SECTOR\n"
          "  partresize -s DEVICE SECTOR  remove the secure-boot chain of the EFI partition there\n"
          "  identity DISK         print what identifies the disk (size, device number, digests, serial)\n"
          "  identity -c DISK IDENTITY  0 when the disk is still the one IDENTITY was printed for, else 1\n"
          "  unused DISK           0 when nothing uses the disk (mounts, holders, swap, system), else 1\n"
          "  fsfit DISK START END  0 when the file system at sector START ends by END, else 1\n"
          "  fsfit -i IMAGE ...    (one that cannot be measured: sectors of IMAGE behind END count as empty)\n"
          "  fsfit -p ...          (one that cannot be measured: the EFI partition lies behind END already)\n"
          "Writes are made as the device's only writer; run as root for block devices.\n"
          "Exit status: see tarncli(8); with no argument the usage is printed and the status is 2.\n",
          stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const char *word = argv[1];
    if (argc == 2 && (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0)) {
        help();
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && strcmp(word, "--version") == 0) {
        printf("tarncli %s\n", TARNWICK_VERSION);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (strcmp(word, "fat") == 0)
        return tarnfat_main(argc - 1, argv + 1);
    if (strcmp(word, "gpt") == 0)
        return tarngpt_main(argc - 1, argv + 1);
    if (strcmp(word, "partresize") == 0)
        return partresize_main(argc - 1, argv + 1);
    if (strcmp(word, "identity") == 0)
        return identity_main(argc - 1, argv + 1);
    if (strcmp(word, "unused") == 0)
        return unused_main(argc - 1, argv + 1);
    if (strcmp(word, "fsfit") == 0)
        return fsfit_main(argc - 1, argv + 1);
    return 1;
}
