// The report: host addresses relative to the executable's load slide, so that a symboliser can look
// those of the executable up offline; addresses in other images get a symbol line here, since their
// images may differ on the machine that reads the report.
#include "runtime/profiler/profiler.h"

#include "platform/main_image.h"

#include <dlfcn.h>

#include <cstring>
#include <unordered_set>

namespace dravel::profiler {

namespace {

const char* file_name(const char* path) {
    if (!path) return "?";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

void write_report(FILE* out, const ProfileRun& run, double seconds) {
    const uint64_t slide = platform::main_image_slide();
    std::fprintf(out, "ticks %u seconds %.3f\n", run.ticks, seconds);
    std::unordered_set<uint64_t> seen;
    for (const ProfileSample& sample : run.samples) {
        for (int i = 0; i < sample.host_count; ++i) {
            const uint64_t address = sample.host[i];
            if (address == 0 || !seen.insert(address).second || platform::in_main_image(address)) continue;
            Dl_info info;
            if (!dladdr(reinterpret_cast<void*>(address), &info)) continue;
            std::fprintf(out, "sym %llx %s:%s\n", static_cast<unsigned long long>(address - slide),
                         file_name(info.dli_fname), info.dli_sname ? info.dli_sname : "?");
        }
    }
    for (const ProfileSample& sample : run.samples) {
        std::fprintf(out, "%llu", static_cast<unsigned long long>(sample.thread));
        // A zero frame (an empty link register or word at the stack pointer) stays 0 rather than wrapping
        // below the slide.
        for (int i = 0; i < sample.host_count; ++i)
            std::fprintf(out, " %llx",
                         static_cast<unsigned long long>(sample.host[i] ? sample.host[i] - slide : 0));
        if (sample.guest_count > 0) {
            std::fprintf(out, " |");
            for (int i = 0; i < sample.guest_count; ++i)
                std::fprintf(out, " %x", sample.guest[i]);
        }
        std::fprintf(out, "\n");
    }
}

} // namespace dravel::profiler
