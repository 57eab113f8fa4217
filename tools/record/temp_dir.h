#pragma once
// A private directory under $TMPDIR (or /tmp) for the recorder's scratch files, removed with its
// files at the end of the scope. Only files directly inside it are removed.
#include <string>

struct temp_dir {
    std::string path;   // "" until created
    temp_dir() = default;
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir();
};

bool temp_dir_create(temp_dir *dir, const char *prefix);
