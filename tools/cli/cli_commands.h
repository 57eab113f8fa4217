#pragma once
// The subcommands of tarncli. Each one gets the argument vector that follows the subcommand word,
// with its own name in front (argv[0]), and returns the exit status of the program.
int tarnfat_main(int argc, char **argv);
int tarngpt_main(int argc, char **argv);
int partresize_main(int argc, char **argv);
int identity_main(int argc, char **argv);
int unused_main(int argc, char **argv);
int fsfit_main(int argc, char **argv);
