// The fixture installation mapped as a run maps it, the fixture game module's functions registered
// and the animation natives installed in a chosen mode: the guest machine that the natives' tests
// and benchmarks call the library's functions on.
#pragma once

#include "animation/natives/natives.h"
#include "fixtures/skelda_code.h"
#include "runtime/cpu/control.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace dravel::test {

class SkeldaMachine {
  public:
    SkeldaMachine(const std::string& installation, const std::string& module)
        : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        map_installation(loader, memory, installation);
        add_modules(control, loader);
        register_generated(control, *load_game_module(module, dravel_modules[0].sha256));
        default_x87();
    }

    // Installs the natives with DRAVEL_SKELDA_NATIVE set to setting (null: unset); the counters and
    // slots start from zero. Gives what the installer printed.
    std::string install(const char* setting) {
        for (uint32_t row = 0; row < skelda_native_count; ++row)
            *skelda_natives[row].original = nullptr;
        reset_counters();
        skelda_native_mode = native_off;
        if (setting)
            ::setenv("DRAVEL_SKELDA_NATIVE", setting, 1);
        else
            ::unsetenv("DRAVEL_SKELDA_NATIVE");
        ::fflush(stderr);
        std::string printed = capture([&] { install_skelda_natives(control); });
        ::unsetenv("DRAVEL_SKELDA_NATIVE");
        return printed;
    }

    static void reset_counters() {
        for (NativeStats& s : g_stats)
            for (auto* counter : {&s.calls, &s.declined, &s.resumed, &s.abandoned, &s.writes, &s.bad_writes,
                                  &s.bad_registers})
                counter->store(0);
    }

    // What the guest CPU's x87 unit holds once the game has run a while: 53-bit precision, the
    // precision flag set, an empty stack.
    void default_x87() {
        control.x86.cw = 0x027F;
        control.x86.sw = 0x0020;
        control.x86.tag = 0xFFFF;
        control.x86.pending = 0;
    }

    // A call of the library function at address: cdecl with the words as arguments, or with this in
    // ecx and the words as the arguments the function pops.
    uint32_t call(uint32_t address, const std::vector<uint32_t>& words) {
        std::vector<uint64_t> values(words.begin(), words.end());
        return uint32_t(
            control
                .invoke(address, Signature::of(Convention::cdecl, ReturnChannel::eax, values.size()), values)
                .value);
    }
    uint32_t call_this(uint32_t address, uint32_t self, const std::vector<uint32_t>& words) {
        std::vector<uint64_t> values = {self};
        values.insert(values.end(), words.begin(), words.end());
        return uint32_t(control
                            .invoke(address,
                                    Signature::of(Convention::thiscall, ReturnChannel::eax, values.size()),
                                    values)
                            .value);
    }

    // The fixture's loop: count calls of target.
    void loop(uint32_t target, uint32_t count, uint32_t self, const std::vector<uint32_t>& words) {
        std::vector<uint64_t> values = {target, count, self};
        for (size_t i = 0; i < 4; ++i)
            values.push_back(i < words.size() ? words[i] : 0);
        control.invoke(fixtures::skelda_code::loop, Signature::of(Convention::stdcall, ReturnChannel::eax, 7),
                       values);
    }

    float& f(uint32_t address) { return *reinterpret_cast<float*>(memory.host(address)); }
    uint32_t& w(uint32_t address) { return *reinterpret_cast<uint32_t*>(memory.host(address)); }

    template <class Function> static std::string capture(Function&& function) {
        char path[] = "/tmp/dravel-skelda-XXXXXX";
        const int file = ::mkstemp(path);
        ::fflush(stderr);
        const int saved = ::dup(2);
        ::dup2(file, 2);
        function();
        ::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        std::string text;
        char buffer[4096];
        ::lseek(file, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        ::close(file);
        ::unlink(path);
        return text;
    }

    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
};

} // namespace dravel::test
