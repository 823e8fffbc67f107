// The build tool's output in pieces cut anywhere: the lines it makes do not depend on the cuts. The
// first byte of the input chooses the cuts, the rest is the output.
#include "launcher/core/build.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

struct Outcome {
    std::string step, error, module_path;
    int done_count, total_count;
    bool operator==(const Outcome&) const = default;
};

Outcome read_in_pieces(std::string_view output, size_t piece) {
    dravel::launcher::BuildState build;
    dravel::launcher::BuildLines lines;
    for (size_t at = 0; at < output.size(); at += piece)
        lines.feed(build, output.substr(at, piece));
    lines.finish(build);
    return {build.step, build.error, build.module_path, build.done_count, build.total_count};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t(data[0]) % 64 + 1;
    const std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!(read_in_pieces(output, piece) == read_in_pieces(output, output.size() + 1))) std::abort();
    return 0;
}
