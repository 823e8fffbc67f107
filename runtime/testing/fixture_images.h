// The fixture installation's three images mapped as a run maps them, for tests that run the fixture game
// module without binding its imports.
#pragma once

#include "runtime/cpu/control.h"
#include "runtime/guest_map.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace dravel::test {

// Maps the images from the installation folder and gives every section its own permissions, which import
// binding would do otherwise, so that code pages are executable and read-only.
inline void map_installation(Loader& loader, Memory& memory, const std::string& installation) {
    for (const ModuleSpec& row : dravel_modules)
        loader.map_file(installation + "/" + installation_file_name(row), row);
    for (const Module& image : loader.modules())
        for (const Section& section : image.sections) {
            const uint32_t extent = std::max(section.virtual_size, section.raw_size);
            memory.protect(image.base + section.virtual_address,
                           (extent + guest_page_size - 1) & ~(guest_page_size - 1), section.permissions,
                           image.name);
        }
}

// Every mapped image made known to the dispatch as a module.
inline void add_modules(Control& control, const Loader& loader) {
    for (const Module& image : loader.modules())
        control.module(image.name, image.base, image.image_size);
}

} // namespace dravel::test
