#pragma once

#ifndef _WIN32

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace tessaly::test {

// "DEV:INODE" of what fd is, as systemd writes it in JOURNAL_STREAM.
inline std::string streamId(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error("fstat");
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace tessaly::test

#endif
