// Pools of several thread counts in one process, for the worker pool's tests and benchmark: the
// pool install_skelda_threads made and, for each other count, a pool whose helpers take guest
// thread slots below the installed helpers'. use points the loop replacements at one of them.
#pragma once

#include "animation/pool/pool.h"
#include "runtime/threads/thread.h"

#include <cstdint>
#include <map>

namespace dravel::test {

class ThreadPools {
  public:
    // After install_skelda_threads has made g_pool.
    explicit ThreadPools(Control& control)
        : control_(&control), installed_(g_pool), installed_threads_(g_threads),
          next_slot_(helper_thread_top_slot - g_pool->helper_count()) {}

    // The replacements run on a pool of this many threads, the calling one included (made on first
    // use; its helpers live as long as the process).
    void use(uint32_t threads) {
        Pool* pool = installed_;
        if (threads != installed_threads_) {
            Pool*& other = others_[threads];
            if (!other) {
                other = new Pool;
                if (threads > 1) other->start(*control_, threads - 1, next_slot_);
                next_slot_ -= threads - 1;
            }
            pool = other;
        }
        g_pool = pool;
        g_threads = threads;
    }
    uint32_t installed_threads() const { return installed_threads_; }
    Pool* installed() const { return installed_; }

  private:
    Control* control_;
    Pool* installed_;
    uint32_t installed_threads_;
    std::map<uint32_t, Pool*> others_;
    uint32_t next_slot_;
};

} // namespace dravel::test
