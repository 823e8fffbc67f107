// WaitForSingleObject and the objects it waits on: threads, mutexes (named ones held across
// processes by a lock file in the profile), semaphores and events.
#include "kernel/core/errno_table.h"
#include "kernel/core/startup.h"
#include "kernel/threads/kernel_objects.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace dravel {

namespace {

namespace fs = std::filesystem;

// The first handle, in ascending order, of an object with this name.
std::optional<uint32_t> named_handle(const std::map<uint32_t, Startup::Handle>& handles,
                                     const std::string& name) {
    for (const auto& [handle, entry] : handles)
        if (entry.name == name) return handle;
    return std::nullopt;
}

// Opens and locks the lock file through which another process would see the named mutex. The
// file is named by the digest of the name, so that no name can reach outside the folder.
int open_mutex_lock(const std::string& profile, const std::string& name) {
    if (profile.empty()) throw GuestFault("named mutex requires private profile");
    fs::path folder = fs::path(profile) / "mutexes";
    fs::create_directories(folder);
    fs::path file = folder / sha256(std::vector<uint8_t>(name.begin(), name.end()));
    int descriptor =
        retry_interrupted([&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
    // A disk without room for the file is said as every write of the run that finds none.
    if (descriptor < 0) {
        const int failure = errno;
        throw GuestFault("cannot open named mutex lifetime handle", disk_full_advice(file.string(), failure));
    }
    if (retry_interrupted([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) != 0) {
        int failure = errno;
        ::close(descriptor);
        if (failure == EWOULDBLOCK)
            throw GuestFault("external named mutex requires shared ownership adapter");
        throw GuestFault("cannot open named mutex lifetime handle");
    }
    return descriptor;
}

} // namespace

bool Startup::wait_thread(uint32_t handle, uint32_t ms, uint32_t& result) {
    auto found = thread_handles.find(handle);
    if (found == thread_handles.end()) return false;
    // Not owned across the wait: a thread that ends and loses its last handle meanwhile gives its
    // slot back at once, and only a finished thread is ever reaped.
    std::weak_ptr<GuestThread> record = found->second;
    bool ended = wait_for(
        [&] {
            auto alive = record.lock();
            return !alive || alive->finished;
        },
        ms);
    result = ended ? wait_object_0 : wait_timeout;
    return true;
}

uint32_t Startup::wait_for_single_object(const GuestArguments& args) {
    uint32_t handle = args.u32(0), ms = args.u32(1);
    uint32_t result = 0;
    if (wait_thread(handle, ms, result)) return result;
    Scheduler& scheduler = control->shared().scheduler;
    // The game's worker loops mostly find their object signalled. That case stops at a stop as the
    // scheduler's wait would, but takes none of its locks; a real wait holds the object across it,
    // as a waiting thread holds it on Windows, so that a handle closed meanwhile leaves nothing
    // dangling.
    auto wait = [&](auto& held, const auto& object, auto ready) {
        scheduler.check_stop();
        if (ready(*object)) return true;
        held = object;
        return wait_for([&] { return ready(*held); }, ms);
    };
    if (auto found = semaphores.find(handle); found != semaphores.end()) {
        Semaphore& semaphore = *found->second;
        std::shared_ptr<Semaphore> held;
        if (semaphore.count == 0 && ms == infinite_wait && threads.empty())
            throw GuestFault("unsignaled semaphore requires guest scheduling");
        if (!wait(held, found->second, [](const Semaphore& s) { return s.count != 0; })) return wait_timeout;
        semaphore.count -= 1;
        return wait_object_0;
    }
    if (auto found = events.find(handle); found != events.end()) {
        Event& event = *found->second;
        std::shared_ptr<Event> held;
        if (!event.signaled && ms == infinite_wait && threads.empty())
            throw GuestFault("unsignaled event requires guest scheduling");
        if (!wait(held, found->second, [](const Event& e) { return e.signaled; })) return wait_timeout;
        if (!event.manual_reset) event.signaled = false;
        return wait_object_0;
    }
    if (auto found = mutexes.find(handle); found != mutexes.end()) {
        uint32_t caller = thread_id();
        Mutex& mutex = *found->second;
        std::shared_ptr<Mutex> held;
        if (mutex.owner != 0 && mutex.owner != caller && ms != 0 && threads.empty())
            throw GuestFault("contended mutex requires guest scheduling");
        auto free = [caller](const Mutex& m) { return m.owner == 0 || m.owner == caller; };
        if (!wait(held, found->second, free)) return wait_timeout;
        mutex.owner = caller;
        mutex.count += 1;
        return wait_object_0;
    }
    if (handles.count(handle)) throw GuestFault("unqualified wait object type");
    return error(error_invalid_handle, wait_failed);
}

uint32_t Startup::create_mutex(const GuestArguments& args) {
    if (args.u32(0) != 0) throw GuestFault("unobserved mutex security attributes");
    std::string name = args.pointer(2) ? ansi(args.pointer(2), -1) : std::string();
    auto mutex = std::make_shared<Mutex>();
    int descriptor = -1;
    uint32_t code = 0;
    if (!name.empty()) {
        if (std::optional<uint32_t> named = named_handle(handles, name)) {
            auto existing = mutexes.find(*named);
            if (existing == mutexes.end()) return error(error_invalid_handle, 0);
            // Each handle holds the lock file through its own descriptor, so the lock goes with the
            // last of them; close-on-exec like the first, so that no child process inherits it.
            descriptor = ::fcntl(handles[*named].descriptor, F_DUPFD_CLOEXEC, 0);
            if (descriptor < 0) throw GuestFault("cannot duplicate named mutex lifetime handle");
            mutex = existing->second;
            code = error_already_exists;
        } else {
            descriptor = open_mutex_lock(environment.profile_directory, name);
        }
    }
    // Opening an existing mutex never takes it, whatever the initial-owner argument says.
    if (code == 0 && args.u32(1) != 0) {
        mutex->owner = thread_id();
        mutex->count = 1;
    }
    uint32_t handle = new_handle();
    handles[handle] = Handle{descriptor, 0, name};
    mutexes[handle] = mutex;
    return error(code, handle);
}

uint32_t Startup::release_mutex(const GuestArguments& args) {
    auto found = mutexes.find(args.u32(0));
    if (found == mutexes.end()) return error(error_invalid_handle, 0);
    Mutex& mutex = *found->second;
    if (mutex.count == 0 || mutex.owner != thread_id()) return error(error_not_owner, 0);
    mutex.count -= 1;
    if (mutex.count == 0) {
        mutex.owner = 0;
        control->shared().scheduler.changed();
    }
    return 1;
}

uint32_t Startup::create_semaphore(const GuestArguments& args) {
    if (args.u32(0) != 0) throw GuestFault("unobserved semaphore security attributes");
    int32_t initial = args.i32(1), maximum = args.i32(2);
    if (!(maximum > 0 && initial >= 0 && initial <= maximum)) return error(error_invalid_parameter, 0);
    std::string name = args.pointer(3) ? ansi(args.pointer(3), -1) : std::string();
    auto semaphore = std::make_shared<Semaphore>(Semaphore{initial, maximum});
    uint32_t code = 0;
    if (!name.empty()) {
        if (std::optional<uint32_t> named = named_handle(handles, name)) {
            auto existing = semaphores.find(*named);
            if (existing == semaphores.end()) return error(error_invalid_handle, 0);
            semaphore = existing->second;
            code = error_already_exists;
        }
    }
    uint32_t handle = new_handle();
    handles[handle] = Handle{-1, 0, name};
    semaphores[handle] = semaphore;
    return error(code, handle);
}

uint32_t Startup::release_semaphore(const GuestArguments& args) {
    auto found = semaphores.find(args.u32(0));
    if (found == semaphores.end()) return error(error_invalid_handle, 0);
    int32_t release = args.i32(1);
    if (release <= 0) return error(error_invalid_parameter, 0);
    Semaphore& semaphore = *found->second;
    // In 64 bits: a large release must not wrap below the maximum and pass the check.
    if (int64_t(semaphore.count) + int64_t(release) > int64_t(semaphore.maximum))
        return error(error_too_many_posts, 0);
    if (args.pointer(2) != 0) memory().store32(args.pointer(2), uint32_t(semaphore.count));
    semaphore.count += release;
    control->shared().scheduler.changed();
    return 1;
}

uint32_t Startup::create_event(const GuestArguments& args) {
    if (args.u32(0) != 0) throw GuestFault("unobserved event security attributes");
    if (args.pointer(3) != 0) throw GuestFault("unobserved named event");
    uint32_t handle = new_handle();
    handles[handle] = Handle{-1, 0, {}};
    events[handle] = std::make_shared<Event>(Event{args.u32(1) != 0, args.u32(2) != 0});
    return error(0, handle);
}

uint32_t Startup::set_event(const GuestArguments& args) {
    auto found = events.find(args.u32(0));
    if (found == events.end()) return error(error_invalid_handle, 0);
    // An auto-reset event stays signalled until one waiter takes it.
    found->second->signaled = true;
    control->shared().scheduler.changed();
    return 1;
}

uint32_t Startup::reset_event(const GuestArguments& args) {
    auto found = events.find(args.u32(0));
    if (found == events.end()) return error(error_invalid_handle, 0);
    found->second->signaled = false;
    return 1;
}

} // namespace dravel
