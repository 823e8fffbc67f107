// The emulation of the game's kernel32 and winmm imports and of the start-up entry points of its C
// runtime: one object that keeps, on the game's behalf, what a Windows process keeps in its kernel.
#pragma once

#include "kernel/core/startup_table.h"
#include "kernel/files/file_metadata.h"
#include "kernel/threads/blocking_calls.h"
#include "runtime/cpu/signature.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

class Control;
class Loader;
class Memory;

// Win32 error codes the kernel emulation sets.
inline constexpr uint32_t error_invalid_handle = 6;
inline constexpr uint32_t error_not_enough_memory = 8;
inline constexpr uint32_t error_invalid_parameter = 87;
inline constexpr uint32_t error_insufficient_buffer = 122;
inline constexpr uint32_t error_mod_not_found = 126;
inline constexpr uint32_t error_proc_not_found = 127;
inline constexpr uint32_t error_no_more_items = 259;

// Guest handle numbers.
inline constexpr uint32_t standard_handle_base = 0xE0000000; // standard input; output and error follow
inline constexpr uint32_t first_object_handle = 0xE0000003;

// Win32 file types of a handle.
inline constexpr uint32_t file_type_disk = 1;
inline constexpr uint32_t file_type_char = 2;
inline constexpr uint32_t file_type_pipe = 3;

// Where the start-up code's thread-local slots lie in a thread block, and how many there are.
inline constexpr uint32_t teb_tls_slots = 0xE10;
inline constexpr uint32_t tls_slot_count = 64;
inline constexpr uint32_t fls_index_count = 128;

// The longest guest string the kernel emulation reads to its terminator, terminator included.
inline constexpr uint32_t guest_string_limit = 32768;

// How long the end of the run waits for the game's threads to stop before it leaves them running.
inline constexpr std::chrono::milliseconds thread_shutdown_bound{1000};

// The longest path the game's own calls take, its terminating zero left out (MAX_PATH less one).
inline constexpr size_t guest_path_limit = 259;

// The file name the game is told for one of its modules in the installation (GetModuleFileNameA):
// "Z:", the installation root made absolute (not canonical) with backslashes, a backslash and the
// module's file name.
std::string guest_module_path(const std::string& installation_root, const std::string& name);

// The parameter block from which Startup is built.
struct StartupEnvironment {
    std::string installation_root; // guest drive Z:
    std::string command_line;      // empty: construction builds the default one
    std::vector<std::string> environment_strings;
    std::function<uint64_t()> filetime_clock;
    std::function<uint32_t()> millisecond_clock;
    // Win32 file types of standard input, output and error; 0: derived from the host descriptor.
    std::array<uint32_t, 3> standard_handle_types{};
    // Standard descriptors the process was started without. Their numbers hold a stand-in by now,
    // which the game must not take for its console: they get no handle.
    std::array<bool, 3> standard_closed{};
    std::string profile_directory; // empty: none
    uint32_t time_scale = 1;       // values below 2 mean 1
    std::function<void(const std::string&)> trace_sink;
    std::function<uint64_t()> counter_clock;
    std::function<void(uint32_t)> sleep_observer;
    std::function<void(const std::string& host_path, bool write_access)> file_open_observer;
};

// The arguments of one emulated call, each cut to its low 32 bits.
class GuestArguments {
  public:
    explicit GuestArguments(const std::vector<uint64_t>& values);
    uint32_t u32(size_t index) const { return values_[index]; }
    int32_t i32(size_t index) const { return int32_t(values_[index]); }
    // A guest address; the handler checks the memory it touches.
    uint32_t pointer(size_t index) const { return values_[index]; }
    size_t size() const { return count_; }

  private:
    static constexpr size_t most = 12; // CreateWindowExA
    std::array<uint32_t, most> values_{};
    size_t count_ = 0;
};

class Startup {
  public:
    struct Handle {
        int descriptor = -1; // the host descriptor, -1 when the object has none
        uint32_t type = 0;   // Win32 file type; 0 for kernel objects
        std::string name;    // empty unless a named object
    };
    struct Block {
        uint32_t heap = 0; // 0: the C runtime heap
        uint32_t size = 0; // as requested
    };
    struct Critical {
        uint32_t owner = 0; // thread id, 0 when free
        uint32_t count = 0; // recursion count, 0 when free
        uint32_t spin_count = 0;
    };
    // The synchronisation objects and guest threads; their kernel functions define them.
    struct Semaphore;
    struct Event;
    struct Mutex;
    struct GuestThread;
    // One entry of a file search, spelt as the listing that supplied it, and a search's snapshot.
    struct FindEntry {
        std::string name;
        FileMetadata metadata;
    };
    struct Find {
        std::vector<FindEntry> entries;
        uint64_t next = 0; // the entry FindNextFileA returns next
    };

    Startup(Control& control, const Loader& loader, StartupEnvironment environment);
    ~Startup();
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;

    // Registers every handler with the primary CPU; once, right after construction.
    void bind();

    Result call(StartupApi api, const std::vector<uint64_t>& arguments);
    static Signature signature(StartupApi api);
    static const char* symbol(StartupApi api) { return descriptor(api).name; }

    // Stores code as the running guest thread's last error and returns value.
    uint32_t error(uint32_t code, uint32_t value);
    uint32_t last_error() const;
    uint32_t thread_id() const;
    // True when the game imports that function of that DLL through an HLE slot.
    bool imported(const std::string& dll, const std::string& name) const;
    // Gives up the run lock until the predicate holds or ms milliseconds pass (0xFFFFFFFF: never).
    bool wait_for(const std::function<bool()>& predicate, uint32_t ms);

    // Guest threads (kernel/threads). The body of every created thread is run_thread.
    void start_thread(const std::shared_ptr<GuestThread>& record);
    void run_thread(const std::shared_ptr<GuestThread>& record);
    // Joins the host threads of finished threads and frees the slots of those no handle names.
    void reap_threads();
    // At the end of the run: stops every guest thread, wakes the blocked host calls and joins the
    // threads, giving up on those still running when the bound has passed. Returns the ids of the
    // threads it gave up on; a later call tries them again.
    std::vector<uint32_t> shutdown_threads(std::chrono::milliseconds bound = thread_shutdown_bound);
    // When handle is a thread handle: waits for the thread's end, sets result and returns true.
    bool wait_thread(uint32_t handle, uint32_t ms, uint32_t& result);
    // Stops the whole run with a failure and wakes every blocked host call.
    void stop_run(const std::string& reason, const std::string& advice = {});

    std::string ansi(uint32_t address, int32_t length) const;
    std::vector<uint16_t> wide(uint32_t address, int32_t length) const;
    void put_ansi(uint32_t address, const std::string& text);

    uint32_t allocate(uint32_t heap, uint32_t flags, uint32_t size);
    bool release(uint32_t heap, uint32_t address);
    void publish_critical(uint32_t address, const Critical& critical);

    uint32_t new_handle() { return next_handle++; }

    // The one way from a guest file name to a host file: the installation for reads, the private
    // profile over it for writes (kernel/files/).
    std::filesystem::path file_path(const std::string& guest, bool write, uint32_t disposition, bool overlay,
                                    bool prefer_file);
    // Reads of that guest name get the host file instead.
    void replace_file(const std::string& guest, const std::filesystem::path& host);
    // Writes one search entry as the 320-byte WIN32_FIND_DATAA at address.
    void find_data(const FindEntry& entry, uint32_t address);

    // The one virtual clock behind the guest's tick counts, performance counter and time-stamp
    // counter, in nanoseconds; and the calendar's FILETIME now.
    uint64_t counter() const;
    uint64_t file_time() const;

    Control* control;
    const Loader* loader;
    StartupEnvironment environment;
    uint32_t command_line = 0;
    uint32_t next_handle = standard_handle_base;
    std::map<uint32_t, std::shared_ptr<Semaphore>> semaphores;
    std::map<uint32_t, std::shared_ptr<Event>> events;
    std::map<uint32_t, Block> heap_blocks;
    std::map<uint32_t, uint32_t> heaps; // handle -> maximum size, 0 without limit
    std::map<uint32_t, Handle> handles;
    std::map<uint32_t, uint64_t> file_mappings;
    std::map<uint32_t, uint64_t> views;                        // view address -> length
    std::map<uint32_t, Find> finds;                            // search handle -> its snapshot
    std::map<std::string, std::filesystem::path> replacements; // guest key -> host file
    std::map<uint32_t, std::shared_ptr<Mutex>> mutexes;
    std::map<uint32_t, Critical> criticals;
    std::map<uint32_t, std::shared_ptr<GuestThread>> thread_handles;
    std::vector<std::shared_ptr<GuestThread>> threads;
    int32_t next_thread_index = 2;
    std::vector<int32_t> free_thread_indices;
    // Threads that finished since the last reap; their host threads are still to be joined.
    uint32_t finished_unreaped = 0;
    // The host calls of guest threads that block without the run lock; the end of the run wakes them.
    BlockingCalls blocking_calls;
    std::vector<uint32_t> fls_callbacks;
    uint32_t tls_count = 0;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> fls_values; // (thread block, index) -> value
    std::map<uint32_t, uint32_t> regions;                         // VirtualAlloc block -> size as requested
    std::map<uint32_t, uint32_t> protections;   // page -> Win32 protection VirtualProtect set
    std::map<uint32_t, uint32_t> timer_periods; // period in ms -> unmatched timeBeginPeriod calls
    std::set<uint32_t> environment_blocks;      // handed out by GetEnvironmentStringsW

  private:
    void open_standard_handles();
    void place_command_line();
    void prepare_profile();
    void register_export(const StartupExport& entry);
    Result direct(StartupDirect id, const GuestArguments& args);
    Memory& memory() const;
    uint32_t teb() const;

    // The functions of the rows, by area.
    uint32_t close_handle(const GuestArguments& args);
    uint32_t heap_create(const GuestArguments& args);
    uint32_t heap_alloc(const GuestArguments& args);
    uint32_t heap_free(const GuestArguments& args);
    uint32_t heap_size(const GuestArguments& args);
    uint32_t heap_realloc(const GuestArguments& args);
    uint32_t crt_new(const GuestArguments& args);
    uint32_t crt_delete(const GuestArguments& args);
    uint32_t initialize_critical(uint32_t address, uint32_t spin_count);
    uint32_t enter_critical(const GuestArguments& args);
    uint32_t leave_critical(const GuestArguments& args);
    uint32_t interlocked_exchange(const GuestArguments& args);
    uint32_t tls_alloc(const GuestArguments& args);
    uint32_t tls_set_value(const GuestArguments& args);
    uint32_t tls_get_value(const GuestArguments& args);
    uint32_t fls_alloc(const GuestArguments& args);
    uint32_t fls_get_value(const GuestArguments& args);
    uint32_t fls_set_value(const GuestArguments& args);
    uint32_t get_module_handle(const GuestArguments& args);
    uint32_t load_library(const GuestArguments& args);
    uint32_t module_handle_of(uint32_t name);
    uint32_t get_proc_address(const GuestArguments& args);
    uint32_t get_module_file_name(const GuestArguments& args);
    uint32_t flush_instruction_cache(const GuestArguments& args);

    // Threads, waits and synchronisation objects (kernel/threads).
    uint32_t sleep(const GuestArguments& args);
    uint32_t create_thread(const GuestArguments& args);
    uint32_t resume_thread(const GuestArguments& args);
    uint32_t get_exit_code_thread(const GuestArguments& args);
    uint32_t interlocked_add(const GuestArguments& args, uint32_t addend, bool result_before);
    uint32_t interlocked_compare_exchange(const GuestArguments& args);
    uint32_t delete_critical(const GuestArguments& args);
    [[noreturn]] void exit_process(const GuestArguments& args);
    [[noreturn]] void exit_thread(const GuestArguments& args);
    uint32_t wait_for_single_object(const GuestArguments& args);
    uint32_t create_mutex(const GuestArguments& args);
    uint32_t release_mutex(const GuestArguments& args);
    uint32_t create_semaphore(const GuestArguments& args);
    uint32_t release_semaphore(const GuestArguments& args);
    uint32_t create_event(const GuestArguments& args);
    uint32_t set_event(const GuestArguments& args);
    uint32_t reset_event(const GuestArguments& args);
    // shutdown_threads once more, for the destructor: threads that still run are let go.
    void leave_threads() noexcept;
};

// The text after the last '\' or '/', with the ASCII letters lower-cased.
std::string basename(const std::string& path);

// Copies the installation's Settings.cfg (its name matched without regard to case) to target, the
// profile's copy. A failure throws GuestFault with one plain line: the file, the reason, what to do.
void copy_installation_settings(const std::string& installation, const std::filesystem::path& target);

} // namespace dravel
