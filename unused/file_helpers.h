#pragma once
// File helpers the server does without: whole-file reads, existence of any file, deleting a
// whole tree, the settings file's path and splitting a path's directory off. Each blocks the
// calling thread while the file system works.
#include <string>

std::string get_config_path();

// The whole file as raw bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

bool file_exists(const std::string& path);

// Deletes the tree without following links; links and special files stay, and then the final
// rmdir fails. True when the directory itself was removed.
bool remove_dir_tree(const std::string& dir);
// remove_dir_tree for a directory, else delete_file.
bool delete_path(const std::string& path);

// The text before the last "/" or "\" (out untouched when there is none); always true.
bool get_dir_part(const std::string& path, std::string& out);
// True for "X:\".
bool is_drive_root(const char* text);
