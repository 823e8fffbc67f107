// The guest module table: the three images of the supported release, where they are mapped and the
// digest each file must have. The digests come from the release data file chosen when the program is
// built; the table itself is generated from it (see release/release-data.txt).
#pragma once

#include "runtime/guest_map.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dravel {

struct ModuleSpec {
    std::string name;   // lower-case file name
    uint32_t base;      // the guest address the image is mapped at
    std::string sha256; // the expected digest, 64 lower-case hexadecimal digits
};

inline constexpr size_t guest_module_count = 3;

// Rows in mapping order: "dravel.exe", "skelda.dll", "pellix2.dll".
extern const std::array<ModuleSpec, guest_module_count> dravel_modules;

// The digest of the executable of the release sold by the other store, whose copy protection cannot
// be translated; the launcher names it when it sees that file.
extern const std::string other_store_executable_sha256;

// The release data file of the sources holds 64 zeros in place of each digest, which no file has: a
// row with it comes from a build that was given no release data, and no copy can pass its check.
inline bool has_release_digest(const ModuleSpec& row) {
    return row.sha256.size() != 64 || row.sha256.find_first_not_of('0') != std::string::npos;
}

// What both programs say of a file that such a build cannot check, in place of blaming the copy.
inline std::string no_release_data_message(const std::string& file) {
    return "This build has no release data, so it cannot check " + file +
           ": configure the build with -DDRAVEL_RELEASE_DATA=FILE, a copy of release/release-data.txt with "
           "the digests of your copy, and build it again";
}

// The name a row's file has in the installation: the executable is "Dravel.exe", the libraries go by
// their table names.
inline std::string installation_file_name(const ModuleSpec& row) {
    return row.name == "dravel.exe" ? std::string("Dravel.exe") : row.name;
}

} // namespace dravel
