// The lstr functions over guest ANSI strings. Comparisons answer in code-point order, which equals
// Windows' linguistic order only for ASCII; other bytes stop the run.
#include "kernel/core/startup.h"
#include "kernel/text/startup_text.h"
#include "platform/ascii.h"
#include "runtime/errors.h"

#include <string>

namespace dravel {

namespace {

// The copying functions fault on a null before they touch memory; the comparisons read a null as
// an empty string instead.
void require_pointers(const GuestArguments& args, const char* fault) {
    if (args.pointer(0) == 0 || args.pointer(1) == 0) throw GuestFault(fault);
}

uint32_t copy(Startup& startup, const GuestArguments& args) {
    require_pointers(args, "lstrcpyA with a null pointer");
    startup.put_ansi(args.pointer(0), startup.ansi(args.pointer(1), -1));
    return args.pointer(0);
}

uint32_t copy_at_most(Startup& startup, const GuestArguments& args) {
    require_pointers(args, "lstrcpynA with a null pointer");
    const int32_t count = args.i32(2);
    // A count below 1 leaves the destination alone, and the check keeps the subtraction below from
    // going negative.
    if (count < 1) return 0;
    const std::string source = startup.ansi(args.pointer(1), -1);
    // The count includes the terminator, so one byte less is kept: a count of 4 turns "abcdef"
    // into "abc", and a count of 1 leaves an empty string.
    startup.put_ansi(args.pointer(0), source.substr(0, size_t(count) - 1));
    return args.pointer(0);
}

uint32_t concatenate(Startup& startup, const GuestArguments& args) {
    require_pointers(args, "lstrcatA with a null pointer");
    // Both strings are copied out before the write, so a string can be appended to itself: "ab" at
    // 0x1000 gets its second "ab" at 0x1002, over the old terminator.
    const std::string destination = startup.ansi(args.pointer(0), -1);
    const std::string source = startup.ansi(args.pointer(1), -1);
    startup.put_ansi(args.pointer(0) + uint32_t(destination.size()), source);
    return args.pointer(0);
}

uint32_t compare(Startup& startup, const GuestArguments& args, bool ignore_case) {
    auto text = [&](uint32_t address) {
        std::string value = address == 0 ? std::string() : startup.ansi(address, -1);
        for (char c : value)
            if (uint8_t(c) >= 0x80) throw GuestFault("unqualified non-ASCII string comparison");
        return ignore_case ? ascii_lowercase(value) : value;
    };
    // Both sides are checked in full first, so a non-ASCII byte faults even where an earlier
    // character already decides the order.
    const std::string left = text(args.pointer(0)), right = text(args.pointer(1));
    // "ab" against "abc" answers 0xFFFFFFFF, -1 to the guest. With case ignored "_" (0x5F) comes
    // before "A", which is compared as 0x61.
    const int order = left.compare(right);
    return order < 0 ? uint32_t(-1) : order > 0 ? 1 : 0;
}

} // namespace

uint32_t string_function(Startup& startup, StartupDirect id, const GuestArguments& args) {
    using D = StartupDirect;
    switch (id) {
    case D::lstrlenA:
        return args.pointer(0) == 0 ? 0 : uint32_t(startup.ansi(args.pointer(0), -1).size());
    case D::lstrcpyA:
        return copy(startup, args);
    case D::lstrcpynA:
        return copy_at_most(startup, args);
    case D::lstrcatA:
        return concatenate(startup, args);
    case D::lstrcmpA:
        return compare(startup, args, false);
    case D::lstrcmpiA:
        return compare(startup, args, true);
    default:
        throw GuestFault("not a string function");
    }
}

} // namespace dravel
