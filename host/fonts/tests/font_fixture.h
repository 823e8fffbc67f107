// The fixture font folders: Debian's DejaVu, Liberation, a TrueType collection and OpenType fonts, linked
// into a folder of the test's own with the fonts the tests write, and named in DRAVEL_FONT_DIRS before
// anything builds the process's font index.
#pragma once

#include "fixtures/font_writer.h"
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace dravel::font_fixture {

inline const char* const system_fonts[] = {
    "truetype/dejavu/DejaVuSans.ttf",
    "truetype/dejavu/DejaVuSans-Bold.ttf",
    "truetype/dejavu/DejaVuSerif.ttf",
    "truetype/dejavu/DejaVuSansMono.ttf",
    "truetype/liberation2/LiberationSans-Regular.ttf",
    "truetype/liberation2/LiberationSans-Bold.ttf",
    "truetype/liberation2/LiberationSans-Italic.ttf",
    "truetype/liberation2/LiberationSans-BoldItalic.ttf",
    "truetype/liberation2/LiberationSerif-Regular.ttf",
    "truetype/liberation2/LiberationMono-Regular.ttf",
    "truetype/wqy/wqy-microhei.ttc",
    "opentype/cantarell/Cantarell-Regular.otf",
    "opentype/cantarell/Cantarell-Bold.otf",
};

// Glyphs of the written font at 16 pixels per em: A is 8 x 8 pixels on the baseline, B a 2 x 2 square
// just left of its pen position, C has no outline; D and E have edges inside pixels: E, half a pixel
// wide two pixels left of its pen, falls on D's half-covered right column.
inline font_writer::FontSpec test_font() {
    font_writer::FontSpec spec;
    spec.glyphs = {{u'A', 0, 0, 1024, 1024, 1280}, {u'B', -256, 256, 0, 512, 768},  {u'C', 0, 0, 0, 0, 640},
                   {u'D', 0, 0, 1088, 1088, 1280}, {u'E', -256, 0, -192, 512, 768}, {u' ', 0, 0, 0, 0, 512}};
    spec.kern_table = true;
    spec.kerning = {{u'A', u'B', -100}, {u'B', u'A', 100}, {u'A', u'A', 0}, {u'B', u'A', 300}};
    return spec;
}

class Folders : public testing::Environment {
  public:
    void SetUp() override {
        folder_ = new fixtures::TemporaryFolder("dravel-fonts");
        const std::filesystem::path system = folder_->path() / "system";
        std::filesystem::create_directories(system / "nested" / "deeper");
        for (const char* font : system_fonts) {
            const std::filesystem::path source = std::filesystem::path("/usr/share/fonts") / font;
            std::filesystem::path target = system / source.filename();
            if (std::string(font).find("liberation") != std::string::npos)
                target = system / "nested" / "deeper" / source.filename();
            std::filesystem::create_symlink(source, target);
        }
        font_writer::write_file((system / "nested" / "dravel-test.ttf").string(), test_font());
        std::ofstream(system / "notes.txt") << "not a font";
        std::ofstream(system / "broken.ttf") << "not a font either";
        std::filesystem::create_directories(folder_->path() / "other");
        setenv("DRAVEL_FONT_DIRS", (system.string() + "::" + (folder_->path() / "missing").string()).c_str(),
               1);
    }
    void TearDown() override {
        delete folder_;
        folder_ = nullptr;
    }
    static std::filesystem::path root() { return folder_->path(); }

  private:
    // Not a static with a destructor: a forked test process that exits must not remove the folder.
    static inline fixtures::TemporaryFolder* folder_ = nullptr;
};

} // namespace dravel::font_fixture
