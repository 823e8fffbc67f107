// The host calls that guest threads make without the run lock and that may never return by
// themselves (a socket receive from a silent peer). Each registers how it is woken; the end of the
// run wakes them all, and a call that comes after that is refused before it blocks, so that no
// guest thread is left in a host call that nothing ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace dravel {

class BlockingCalls {
  public:
    using Wake = std::function<void()>;

    // One blocking call's registration, for as long as it lives. A wake runs only while its
    // registration lives, so what it touches (a host descriptor) stays valid until the caller
    // has destroyed the registration.
    class Registration {
      public:
        Registration(BlockingCalls& calls, Wake wake);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        // False once the run is ending: the caller must not block, only take the run lock back,
        // which throws the stop.
        bool admitted() const { return id_ != 0; }

      private:
        BlockingCalls& calls_;
        uint64_t id_ = 0;
    };

    BlockingCalls() = default;
    BlockingCalls(const BlockingCalls&) = delete;
    BlockingCalls& operator=(const BlockingCalls&) = delete;

    // Wakes every registered call and refuses later ones; safe from any host thread, and only the
    // first call does anything. The wakes run under the registry's lock: they must not block.
    void interrupt_all();
    bool interrupted() const;
    // Registered calls; for tests that wait until a thread has reached its host call.
    size_t registered() const;

  private:
    mutable std::mutex mutex_;
    bool interrupted_ = false;
    uint64_t next_id_ = 1;
    std::map<uint64_t, Wake> calls_;
};

} // namespace dravel
