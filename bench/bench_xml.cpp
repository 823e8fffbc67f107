// The XML reader and writer beside libxml2 on the same generated document of several megabytes:
// reading from memory (tree built and freed) and writing the indented text into memory.
#include "kernel/xml/xml_tree.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <stdexcept>
#include <string>

namespace {

// A save-like document: nested records with attributes, indented text, references, comments and
// CDATA sections.
const std::string& document_bytes() {
    static const std::string bytes = [] {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated save -->\n<save version=\"3\">\n";
        for (int quest = 0; quest < 6000; ++quest) {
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

void dravel_read(benchmark::State& state) {
    const std::string& bytes = document_bytes();
    for (auto _ : state) {
        dravel::XmlTreeDocument document;
        std::string error;
        if (!dravel::xml_parse_text(bytes, document, error)) throw std::runtime_error(error);
        benchmark::DoNotOptimize(document.children.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void libxml2_read(benchmark::State& state) {
    const std::string& bytes = document_bytes();
    for (auto _ : state) {
        xmlDocPtr document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, 0);
        if (!document) throw std::runtime_error("libxml2 refused the document");
        benchmark::DoNotOptimize(document);
        xmlFreeDoc(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void dravel_write(benchmark::State& state) {
    dravel::XmlTreeDocument document;
    std::string error, out;
    if (!dravel::xml_parse_text(document_bytes(), document, error)) throw std::runtime_error(error);
    size_t written = 0;
    for (auto _ : state) {
        if (!dravel::xml_write_text(document, true, "UTF-8", out, error)) throw std::runtime_error(error);
        written += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(written));
}

void libxml2_write(benchmark::State& state) {
    const std::string& bytes = document_bytes();
    xmlDocPtr document = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, 0);
    if (!document) throw std::runtime_error("libxml2 refused the document");
    size_t written = 0;
    for (auto _ : state) {
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpFormatMemoryEnc(document, &out, &size, "UTF-8", 1);
        written += static_cast<size_t>(size);
        benchmark::DoNotOptimize(out);
        xmlFree(out);
    }
    xmlFreeDoc(document);
    state.SetBytesProcessed(static_cast<int64_t>(written));
}

BENCHMARK(dravel_read)->Unit(benchmark::kMillisecond);
BENCHMARK(libxml2_read)->Unit(benchmark::kMillisecond);
BENCHMARK(dravel_write)->Unit(benchmark::kMillisecond);
BENCHMARK(libxml2_write)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
