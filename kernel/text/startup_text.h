// What the game asks about its process and the Windows it runs on, text in code page 1252 and
// UTF-16, the C runtime's start-up tables and path splitting, the lstr functions and the locale of
// an English (United States) Windows.
#pragma once

#include "kernel/core/startup_table.h"

#include <cstdint>

namespace dravel {

class GuestArguments;
class Startup;

// The table rows of process information, version, directories, processor features and the C
// runtime's start-up (startup_process.cpp).
uint32_t process_row(Startup& startup, StartupApi api, const GuestArguments& args);
// The table rows of code pages, text conversion, case mapping and character types
// (startup_conversion.cpp).
uint32_t conversion_row(Startup& startup, StartupApi api, const GuestArguments& args);
// The lstr functions (startup_strings.cpp).
uint32_t string_function(Startup& startup, StartupDirect id, const GuestArguments& args);
// The locale queries and the date and time formats (startup_locale.cpp).
uint32_t locale_function(Startup& startup, StartupDirect id, const GuestArguments& args);

} // namespace dravel
