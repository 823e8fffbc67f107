/*
 * Builds callables that report guest progress as log lines and pass what they learn on through
 * shared state. The start observer is the link between them: when the guest reaches WinMain
 * without the strict stop, it installs the trace hook in the same Control, so later calls flow
 * through the hook into the line formatter and the log. The callables hold Control and FirstFrames
 * by reference, so both must outlive them, while each keeps a log function of its own.
 */
#include "front/run_hooks.h"

#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <cstdlib>

namespace dravel {

namespace {

// Lower-case hexadecimal without a prefix, at least `width` digits.
void append_hex(std::string& text, uint64_t value, int width = 1) {
    // Sixteen digits hold the largest 64-bit value. They are collected lowest first and written
    // out backwards; the do loop runs at least once, so zero gives "0".
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int pad = count; pad < width; ++pad)
        text += '0';
    while (count > 0)
        text += digits[--count];
}

// With width 8, 0x401000 becomes "00401000"; a value with more digits than the width is never cut.
std::string hex(uint64_t value, int width = 1) {
    std::string text;
    append_hex(text, value, width);
    return text;
}

} // namespace

InitCallback dll_attach(Control& control, LogFunction log) {
    return [&control, log = std::move(log)](const InitCall& call) {
        log("DLL_ATTACH_BEGIN module=" + call.module + " pc=" + hex(call.address));
        static const Signature attach = Signature::of(Convention::stdcall, ReturnChannel::eax, 3);
        // A fault that leaves invoke as an exception skips the rest, so the log then shows a BEGIN
        // line without its COMPLETE, just as when the entry point returns 0.
        const Result result = control.invoke(call.address, attach, {call.base, call.reason, call.reserved});
        // A DLL entry point reports failure with 0 in eax; a TLS callback returns nothing, so whatever
        // eax holds afterwards says nothing about it and only a fault stops it.
        const bool succeeded = call.kind == InitKind::tls_callback || uint32_t(result.value) != 0;
        if (succeeded) log("DLL_ATTACH_COMPLETE module=" + call.module);
        return succeeded;
    };
}

// Only the first character counts: "0" and "01" both refuse, while null and "no" both allow.
bool direct_calls_wanted(const char* value) {
    return !(value && value[0] == '0');
}

std::function<void(uint32_t)> start_observer(Control& control, const RunOptions& options, LogFunction log,
                                             FirstFrames& frames) {
    // Copied out of the options, so the observer does not depend on their lifetime.
    const bool strict = options.stop_at_winmain;
    const bool trace = options.hle_trace;
    return [&control, strict, trace, log = std::move(log), &frames](uint32_t address) {
        if (address == game::crt_entry) {
            log("CRT_ENTRY pc=" + hex(address, 8));
        } else if (address == game::winmain) {
            if (strict) {
                log("STRICT_STOP before_first_WinMain_instruction post_WinMain_import=not_executed");
                // Thrown before anything in the Control is changed, so neither direct calls nor
                // the trace are turned on in a strict start.
                throw WinMainStop{};
            }
            log("WINMAIN_CONTINUE strict_imports=enabled");
            control.observer_once = 1;
            control.enable_direct_calls(direct_calls_wanted(std::getenv("DRAVEL_DIRECT_CALLS")));
            if (trace) control.report_hook = hle_trace(log, frames);
        }
    };
}

std::string hle_trace_line(uint32_t thread_id, const std::string& name, uint32_t source_pc,
                           const std::vector<uint64_t>& arguments, ReturnChannel channel,
                           const Result& result) {
    std::string line = "HLE tid=" + std::to_string(thread_id) + " name=" + name + " source=";
    append_hex(line, source_pc);
    line += " args=";
    // Each argument is followed by a comma, the last one too: 1 and 42 give "args=1,2a,".
    for (uint64_t argument : arguments) {
        append_hex(line, argument);
        line += ',';
    }
    switch (channel) {
    case ReturnChannel::x87:
        line += " return_st0=";
        append_hex(line, result.sign_exponent);
        line += ':';
        append_hex(line, result.significand);
        break;
    case ReturnChannel::out_buffer:
        line += " return=out-buffer";
        break;
    case ReturnChannel::none:
        line += " return=void";
        break;
    case ReturnChannel::eax:
    case ReturnChannel::edx_eax:
        line += " return=";
        append_hex(line, result.value);
        break;
    }
    return line;
}

Control::ReportHook hle_trace(LogFunction log, FirstFrames& frames) {
    return [log = std::move(log), &frames](const std::string& name, uint32_t source_pc,
                                           const std::vector<uint64_t>& arguments, ReturnChannel channel,
                                           const Result& result) {
        if (name == "gdi32.dll!BitBlt") {
            if (result.value != 0) frames.gdi_blit_seen = true;
        } else if (result.value == 0) {
            // The size is checked first, so a call reported with too few arguments counts as no
            // draw instead of reading past the end.
            auto counted = [&](size_t index) { return arguments.size() > index && arguments[index] != 0; };
            // Success is zero here but nonzero for BitBlt. Index 4 is the vertex count and index 6
            // the index count, with the interface pointer at index 0; a draw of nothing leaves the
            // flag alone.
            if ((name == "IDirect3DDevice7::DrawPrimitive" && counted(4)) ||
                (name == "IDirect3DDevice7::DrawIndexedPrimitive" && counted(4) && counted(6)))
                frames.direct3d_draw_seen = true;
        }
        // The hook travels with every CPU made from this one: the id is that of the calling thread.
        Control& caller = active_control();
        const uint32_t thread_id = caller.memory->load32(caller.thread().teb() + teb_thread_id);
        log(hle_trace_line(thread_id, name, source_pc, arguments, channel, result));
    };
}

} // namespace dravel
