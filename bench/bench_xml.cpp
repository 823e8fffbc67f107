// The XML reader and writer beside libxml2 on the same documents: a real file of many small
// elements (the shared-mime-info database of this machine, its document type declaration taken
// out, since the reader refuses those), a generated save-like document of about 10 MB, and a root
// with five million empty children. Reading is from memory, the tree built and freed; for one read
// in a process of its own, peak_mib is the most memory the process held beyond what it held
// before, and fresh_ms its time there. Writing is the indented text into memory.
#include "kernel/xml/xml_tree.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

const char* const mime_database = "/usr/share/mime/packages/freedesktop.org.xml";

// The database without its document type declaration; empty when this machine has none.
const std::string& mime_bytes() {
    static const std::string bytes = [] {
        std::ifstream file(mime_database, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const size_t start = text.find("<!DOCTYPE");
        const size_t end = start == std::string::npos ? start : text.find("]>", start);
        if (end != std::string::npos) text.erase(start, end + 2 - start);
        return text;
    }();
    return bytes;
}

// A save-like document: nested records with attributes, indented text, references, comments and
// CDATA sections.
const std::string& save_bytes() {
    static const std::string bytes = [] {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated save -->\n<save version=\"3\">\n";
        for (int quest = 0; quest < 10000; ++quest) {
            const std::string id = std::to_string(quest);
            text += "  <quest id=\"" + id + "\" name=\"Quest n&#xB0; " + id +
                    "\" state=\"active\" giver='Jørn'>\n";
            text += "    <!-- objectives of quest " + id + " -->\n";
            for (int step = 0; step < 5; ++step) {
                text += "    <step n=\"" + std::to_string(step) + "\" done=\"" + (step % 2 ? "yes" : "no") +
                        "\" x=\"" + std::to_string(quest * 7 + step) + "\" y=\"-" +
                        std::to_string(step * 13) +
                        "\">Bring the &lt;item&gt; to the keeper &amp; return before nightfall.</step>\n";
            }
            text += "    <script><![CDATA[if (a < b && c > d) { reward(" + id + "); }]]></script>\n";
            text += "    <reward gold=\"250\" item=\"sword of the east\"/>\n  </quest>\n";
        }
        text += "</save>\n";
        return text;
    }();
    return bytes;
}

const std::string& siblings_bytes() {
    static const std::string bytes = [] {
        std::string text = "<r>";
        text.reserve(5000000 * 4 + 8);
        for (int i = 0; i < 5000000; ++i)
            text += "<a/>";
        text += "</r>";
        return text;
    }();
    return bytes;
}

const std::string& document(int which) {
    return which == 0 ? mime_bytes() : which == 1 ? save_bytes() : siblings_bytes();
}

const char* document_name(int which) {
    return which == 0 ? "shared-mime-info database" : which == 1 ? "generated save" : "5 000 000 siblings";
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return -1;
}

// One read in a child process, so that nothing an earlier read left behind is reused: the most
// memory it held beyond what the process held before, and its time in a fresh process.
struct Fresh {
    double peak_mib = -1;
    double ms = -1;
};

Fresh fresh_read(const std::function<bool()>& read_once) {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        Fresh result;
        // Freed memory an earlier read left resident would be reused without showing.
        malloc_trim(0);
        // Writing 5 starts the peak afresh at the present size.
        if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", clear);
            std::fclose(clear);
            const long before = status_kib("VmRSS:");
            const auto start = std::chrono::steady_clock::now();
            if (read_once()) {
                result.ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                        .count();
                result.peak_mib = double(status_kib("VmHWM:") - before) / 1024;
            }
        }
        ssize_t written = write(channel[1], &result, sizeof result);
        (void)written;
        _exit(0);
    }
    close(channel[1]);
    Fresh result;
    if (::read(channel[0], &result, sizeof result) != ssize_t(sizeof result)) result = Fresh{};
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return result;
}

bool dravel_read_once(const std::string& bytes) {
    dravel::XmlTreeDocument tree;
    std::string error;
    return dravel::xml_parse_text(bytes, tree, error);
}

bool libxml2_read_once(const std::string& bytes) {
    xmlDocPtr tree =
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, XML_PARSE_HUGE);
    if (!tree) return false;
    xmlFreeDoc(tree);
    return true;
}

void report(benchmark::State& state, const std::string& bytes, const std::function<bool()>& read_once) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    const Fresh fresh = fresh_read(read_once);
    state.counters["peak_mib"] = fresh.peak_mib;
    state.counters["fresh_ms"] = fresh.ms;
    state.SetLabel(document_name(int(state.range(0))));
}

void dravel_read(benchmark::State& state) {
    const std::string& bytes = document(int(state.range(0)));
    if (bytes.empty()) return state.SkipWithError("no shared-mime-info database on this machine");
    for (auto _ : state)
        if (!dravel_read_once(bytes)) return state.SkipWithError("the reader refused the document");
    report(state, bytes, [&] { return dravel_read_once(bytes); });
}

void libxml2_read(benchmark::State& state) {
    const std::string& bytes = document(int(state.range(0)));
    if (bytes.empty()) return state.SkipWithError("no shared-mime-info database on this machine");
    for (auto _ : state)
        if (!libxml2_read_once(bytes)) return state.SkipWithError("libxml2 refused the document");
    report(state, bytes, [&] { return libxml2_read_once(bytes); });
}

void dravel_write(benchmark::State& state) {
    dravel::XmlTreeDocument tree;
    std::string error, out;
    if (!dravel::xml_parse_text(save_bytes(), tree, error)) throw std::runtime_error(error);
    size_t written = 0;
    for (auto _ : state) {
        if (!dravel::xml_write_text(tree, true, "UTF-8", out, error)) throw std::runtime_error(error);
        written += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(written));
}

void libxml2_write(benchmark::State& state) {
    const std::string& bytes = save_bytes();
    xmlDocPtr tree = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, 0);
    if (!tree) throw std::runtime_error("libxml2 refused the document");
    size_t written = 0;
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(tree, &out, &size, "UTF-8", 1);
        written += static_cast<size_t>(size);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    xmlFreeDoc(tree);
    state.SetBytesProcessed(static_cast<int64_t>(written));
}

// Each document read by both in turn, so that the pairs stand side by side.
void read_pairs(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("document")->Unit(benchmark::kMillisecond)->MinTime(0.5);
}
BENCHMARK(dravel_read)->Arg(0)->Apply(read_pairs);
BENCHMARK(libxml2_read)->Arg(0)->Apply(read_pairs);
BENCHMARK(dravel_read)->Arg(1)->Apply(read_pairs);
BENCHMARK(libxml2_read)->Arg(1)->Apply(read_pairs);
BENCHMARK(dravel_read)->Arg(2)->Apply(read_pairs);
BENCHMARK(libxml2_read)->Arg(2)->Apply(read_pairs);
BENCHMARK(dravel_write)->Unit(benchmark::kMillisecond);
BENCHMARK(libxml2_write)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
