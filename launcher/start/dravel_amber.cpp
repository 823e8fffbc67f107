// dravel-amber: the start program the launcher replaces itself with. It starts dravel-native, which lies
// beside it, on the game folder with the launcher's profile; the options after "--" go to dravel-native
// as they are (the launcher names the game module there), and the window-or-full-screen choice travels in
// DRAVEL_FULLSCREEN.
//
//   dravel-amber --profile PROFILE (--fullscreen | --windowed) GAME_FOLDER -- [dravel-native options]
#include "platform/executable_path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: dravel-amber --profile PROFILE (--fullscreen | --windowed) GAME_FOLDER -- "
                         "[dravel-native options]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string profile, folder, display;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument == "--profile" && i + 1 < argc)
            profile = argv[++i];
        else if (argument == "--fullscreen" || argument == "--windowed")
            display = argument;
        else if (argument.rfind("--", 0) != 0 && folder.empty())
            folder = argument;
        else
            return usage();
    }
    if (profile.empty() || folder.empty() || display.empty()) return usage();

    const std::string self = dravel::platform::executable_path();
    const std::string native = self.substr(0, self.rfind('/') + 1) + "dravel-native";
    std::vector<std::string> arguments = {native, "--assets", folder, "--profile", profile};
    for (; i < argc; ++i)
        arguments.push_back(argv[i]);
    std::vector<char*> list;
    for (std::string& argument : arguments)
        list.push_back(argument.data());
    list.push_back(nullptr);
    ::setenv("DRAVEL_FULLSCREEN", display == "--fullscreen" ? "1" : "0", 1);
    ::execv(native.c_str(), list.data());
    std::fprintf(stderr, "dravel-amber: cannot start %s: %s\n", native.c_str(), std::strerror(errno));
    return 1;
}
