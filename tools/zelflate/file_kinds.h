// What a path names, for the checks made before anything is read or
// written: an input must be a file that can be read with seeks, an output
// must not be the input nor a directory, pipe or device; '-' is standard
// input or output.
#pragma once

#include <cstdint>
#include <string>

// Refuses an input that is not a regular file (or block device), saying
// what it is: a directory, a FIFO, a pipe, a socket, a character device.
int32_t inputKindCheck(const std::string& path, std::string& error);

// Refuses an output path that names a directory, a FIFO, a pipe, a socket
// or a device (the output replaces what is there).
int32_t outputKindCheck(const std::string& path, std::string& error);

// Whether `output` exists and is the same file as `input` (the same device
// and inode, through any path, hard link or symbolic link). An input of "-"
// is standard input.
bool sameFile(const std::string& input, const std::string& output);

// Copies standard input into a new temporary file and gives its name (the
// caller removes it, with tempRemove; a signal that ends the program removes
// it too): a TIFF is read with seeks, which a pipe does not have.
int32_t spoolStandardInput(std::string& path, std::string& error);

// Copies the file at `path` to standard output.
int32_t copyToStandardOutput(const std::string& path, std::string& error);
