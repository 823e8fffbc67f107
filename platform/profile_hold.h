// Who uses a private profile now. A game holds its profile, shared with other games, for its whole
// run; a build of the game module beside the profile holds it alone. The game maps the module, and a
// module rewritten under a running game ends that game with a fault, and one mapped while it is being
// written is not whole: a build is refused while a game holds the profile, and a game while a build
// does. The hold is a lock on the profile folder itself (nothing is written there); it ends when it
// is released or when the process that took it ends, however it ends.
#pragma once

#include <string>

namespace dravel {

class ProfileHold {
  public:
    // What taking a hold came to. `unavailable`: the folder cannot be opened or locked (it does not
    // exist, or its file system keeps no locks); nobody can be told apart then, and the caller goes on.
    enum class Outcome { held, game_running, build_running, unavailable };

    ProfileHold() = default;
    ~ProfileHold();
    ProfileHold(ProfileHold&& other) noexcept;
    ProfileHold& operator=(ProfileHold&& other) noexcept;
    ProfileHold(const ProfileHold&) = delete;
    ProfileHold& operator=(const ProfileHold&) = delete;

    // A game's hold: shared with the other games of the profile, refused while a build holds it.
    Outcome hold_for_game(const std::string& profile);
    // A build's hold: alone, refused while a game or another build holds the profile.
    Outcome hold_for_build(const std::string& profile);
    void release();
    bool held() const { return descriptor_ >= 0; }

  private:
    Outcome take(const std::string& profile, bool alone);

    int descriptor_ = -1;
};

} // namespace dravel
