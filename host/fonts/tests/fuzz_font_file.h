// The one font file a font fuzzer rewrites for every input, removed when the fuzzer ends.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace dravel::font_fuzz {

struct FontFile {
    std::string path;
    FontFile() {
        char name[] = "/tmp/dravel-font-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        ::close(fd);
        path = name;
    }
    ~FontFile() { ::unlink(path.c_str()); }
};

inline const std::string& font_path() {
    static const FontFile file;
    return file.path;
}

} // namespace dravel::font_fuzz
