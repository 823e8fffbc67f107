// The name Windows gives a number where a name is expected.
#pragma once

#include <cstdint>
#include <string>

namespace dravel {

// "#" and the decimal number: the name of an import or export by ordinal, and the text form of an
// integer resource id. Appended to the "#" rather than written "#" + std::to_string(n), which g++ 12
// at -O3 takes for an overlapping copy and warns about (its bug 105329).
inline std::string ordinal_name(uint64_t number) {
    std::string name = "#";
    name += std::to_string(number);
    return name;
}

} // namespace dravel
