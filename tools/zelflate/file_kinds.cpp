// Path checks with stat and lstat, and standard input and output.

#include "file_kinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "temp_files.h"

namespace {

// What a non-regular file is, in words; empty for a regular file.
std::string kindOf(const std::string& path, const struct stat& st) {
    // The mode comes from the caller's stat, which follows symbolic links, so a link to a
    // directory counts as a directory here.
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (S_ISFIFO(st.st_mode)) {
        // A FIFO has a name in the file system; a pipe (such as /dev/stdin
        // fed by a shell pipeline) is reached only through a descriptor.
        struct stat own {};
        // lstat looks at the name itself without following it. If /dev/stdin is a link to a pipe,
        // stat reports a FIFO but lstat reports a link, so the answer is "a pipe".
        if (lstat(path.c_str(), &own) == 0 && S_ISFIFO(own.st_mode)) {
            return "a FIFO (named pipe)";
        }
        return "a pipe";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket";
    }
    if (S_ISCHR(st.st_mode)) {
        return "a character device";
    }
    if (S_ISBLK(st.st_mode)) {
        return "a block device";
    }
    return "";
}

// Returns 0 once all bytes are written and -1 otherwise. One write may take only part of the data:
// with size 10 and a first write of 4, the next starts at data + 4 with 6 left. Size 0 succeeds
// without a write.
int32_t writeAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        // A signal arrived before any byte was written, so done still holds and the same write is
        // repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 also ends the loop, since without progress it could repeat forever.
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int32_t inputKindCheck(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    const std::string kind = kindOf(path, st);
    // Block devices pass although kindOf names them, because they can be read with seeks.
    // outputKindCheck makes no such exception.
    if (kind.empty() || S_ISBLK(st.st_mode)) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        error = path + " is a directory, not a TIFF file";
    } else {
        error = path + " is " + kind + ", not a file: a TIFF is read with seeks; give '-' to read it from standard input";
    }
    return -1;
}

int32_t outputKindCheck(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return 0;  // a new file (or a dangling link, replaced)
    }
    const std::string kind = kindOf(path, st);
    if (kind.empty()) {
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot write " + path + ": it is a directory; give the name of the file to write";
    } else {
        error = "cannot write " + path + ": it is " + kind +
                ", which the output would replace; give '-' (with --format) to write to standard output";
    }
    return -1;
}

// Compares device and inode rather than path text, so hard links, symbolic links and different
// spellings of one file all match. An output that does not exist yet gives false.
bool sameFile(const std::string& input, const std::string& output) {
    struct stat in {};
    struct stat out {};
    // For '-' the descriptor is examined, so a file redirected to standard input is still
    // recognised when it is also named as the output.
    const int got = input == "-" ? fstat(STDIN_FILENO, &in) : stat(input.c_str(), &in);
    if (got != 0 || stat(output.c_str(), &out) != 0) {
        return false;
    }
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

int32_t spoolStandardInput(std::string& path, std::string& error) {
    if (isatty(STDIN_FILENO)) {
        error = "standard input is a terminal: give a TIFF file, or send one to '-' through a pipe or redirection";
        return -1;
    }
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the name would start at the root directory.
    std::string name = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") + "/zelflate-stdin-XXXXXX";
    const int fd = tempCreate(name);
    if (fd < 0) {
        error = "cannot make a temporary file for standard input in " + name + ": " + std::strerror(errno);
        return -1;
    }
    // Set before the copy starts, so the caller has the name even if a later step fails. Nothing
    // in this function removes the file.
    path = name;
    // On the stack: a signal that ends the program during the copy leaves
    // no block behind for a leak checker to report (a pipe gives at most
    // 64 KiB a read in any case).
    uint8_t buffer[1 << 16];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (writeAll(fd, buffer, static_cast<size_t>(n)) < 0) {
            error = "cannot copy standard input to " + name + ": " + std::strerror(errno);
            close(fd);
            return -1;
        }
        total += static_cast<uint64_t>(n);
    }
    close(fd);
    // Only the end of input shows that nothing came, so this failure also leaves path set, to a
    // file of zero bytes.
    if (total == 0) {
        error = "standard input is empty: no TIFF came";
        return -1;
    }
    return 0;
}

// Copies in blocks of up to 1 MiB. When it fails midway, the bytes already sent stay on standard
// output.
int32_t copyToStandardOutput(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both close the descriptor here; only n tells them apart, 0
        // being success.
        if (n <= 0) {
            close(fd);
            if (n < 0) {
                error = "cannot read " + path + ": " + std::strerror(errno);
                return -1;
            }
            return 0;
        }
        if (writeAll(STDOUT_FILENO, buffer.data(), static_cast<size_t>(n)) < 0) {
            error = std::string("cannot write to standard output: ") + std::strerror(errno);
            close(fd);
            return -1;
        }
    }
}
