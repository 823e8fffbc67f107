/*
 * Plays the guest's movies by answering its COM calls from host records, which objects_ keeps
 * under the guest address of their object. bind connects the ole32 exports and the interface slots
 * to handlers, and method finds the record before it dispatches on kind and slot. A movie plays
 * when the thread has called CoInitialize and CoCreateInstance, then AddMediaStream for video,
 * OpenFile, CreateSample and SetState, with Update repeated until the stream ends. Reference
 * counts tie the records together: a multimedia stream holds its media stream, and a sample holds
 * both its surface and its multimedia stream.
 */
#include "sound/com/com.h"

#include "graphics/ddraw/direct_draw.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"
#include "sound/com/com_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dravel {

namespace {

// Every method the game calls; the other slots stay unregistered and stop the run when called.
constexpr ComMethod slot_rows[] = {
    {Com::multimedia_stream, 0, "QueryInterface", 3},
    {Com::multimedia_stream, 1, "AddRef", 1},
    {Com::multimedia_stream, 2, "Release", 1},
    {Com::multimedia_stream, mms_get_media_stream, "GetMediaStream", 3},
    {Com::multimedia_stream, mms_set_state, "SetState", 2},
    {Com::multimedia_stream, mms_initialize, "Initialize", 4},
    {Com::multimedia_stream, mms_add_media_stream, "AddMediaStream", 5},
    {Com::multimedia_stream, mms_open_file, "OpenFile", 3},
    {Com::media_stream, 0, "QueryInterface", 3},
    {Com::media_stream, 1, "AddRef", 1},
    {Com::media_stream, 2, "Release", 1},
    {Com::media_stream, ddms_create_sample, "CreateSample", 5},
    {Com::sample, 0, "QueryInterface", 3},
    {Com::sample, 1, "AddRef", 1},
    {Com::sample, 2, "Release", 1},
    {Com::sample, sample_update, "Update", 5},
    {Com::sample, sample_get_surface, "GetSurface", 3},
};

// Listed in the order of Com::Kind.
const char* const interface_names[] = {"IAMMultiMediaStream", "IDirectDrawMediaStream",
                                       "IDirectDrawStreamSample"};
// method indexes this by kind, so the order must follow Com::Kind.
const char* const unimplemented[] = {"unimplemented IAMMultiMediaStream method",
                                     "unimplemented IDirectDrawMediaStream method",
                                     "unimplemented IDirectDrawStreamSample method"};
// Raised for an address with no record, and by live also for a record of another kind.
constexpr const char* released_pointer = "invalid or released DirectShow COM pointer";
// The longest file name read, in UTF-8 bytes.
constexpr size_t file_name_limit = 259;

// Copies the guest's bytes unconverted, so the ids compared with the result must hold the same
// byte layout.
Guid read_guid(const Memory& memory, uint32_t address) {
    Guid value{};
    memory.read(address, value.data(), value.size());
    return value;
}

// A guest UTF-16 name as UTF-8, unit by unit (surrogate halves each on their own).
std::string utf16_name(const Memory& memory, uint32_t address) {
    std::string text;
    // The limit is tested before a unit is added, so a longer name is cut off rather than refused,
    // and the text can end a little past the limit: 259 bytes plus a three-byte unit gives 262.
    for (uint32_t at = address; text.size() <= file_name_limit; at += 2) {
        uint16_t unit = 0;
        memory.read(at, &unit, 2);
        if (unit == 0) break;
        if (unit < 0x80) {
            text += char(unit);
        } else if (unit < 0x800) {
            // Two bytes: 0x00E9 becomes C3 A9, the top five bits first and then the low six.
            text += char(0xC0 | (unit >> 6));
            text += char(0x80 | (unit & 0x3F));
        } else {
            // Three bytes: 0x20AC becomes E2 82 AC, split into four, six and six bits.
            text += char(0xE0 | (unit >> 12));
            text += char(0x80 | ((unit >> 6) & 0x3F));
            text += char(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

// Splits at the last slash or backslash, whichever comes later. A name with neither comes back
// whole, and one that ends in a separator gives an empty string.
std::string base_name(const std::string& name) {
    const size_t slash = name.find_last_of("\\/");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

} // namespace

Com::Com(Control& control, const Loader& loader, Log log, DirectDraw* ddraw, WindowHost* host,
         PathResolver resolve, MixerGetter mixer)
    : control_(control), loader_(loader), log_(std::move(log)), ddraw_(ddraw), host_(host),
      resolve_(std::move(resolve)), mixer_(std::move(mixer)),
      cells(control, com_thunk_base, {slot_counts.begin(), slot_counts.end()}) {
    // A default that may be replaced before open_file calls it. It captures this, which stays
    // valid because a Com cannot be copied or moved.
    make_playback = [this] { return std::make_unique<MoviePlayback>(host_, mixer_, log_); };
}

Com::~Com() {
    // Each movie stops as its record goes; nothing that goes wrong may leave the destructor.
    for (auto& [object, record] : objects_) {
        try {
            record.movie.reset();
        } catch (...) {
        }
    }
    objects_.clear();
}

// The handlers registered here capture this, so the object must outlive any guest call that can
// reach them.
void Com::bind() {
    cells.bind(slot_rows, interface_names, [this](uint32_t kind, uint32_t slot, Control&, const Args& args) {
        return method(Kind(kind), slot, args);
    });
    for (const ComExport& row : com_exports) {
        // Both exports share one handler body; the name is compared once here and the handler
        // keeps the answer.
        const bool create = std::strcmp(row.name, "CoCreateInstance") == 0;
        // The masks mark pointer arguments: for CoCreateInstance 0x9 is bits 0 and 3, the class
        // and interface ids it reads, and 0x10 is bit 4, the cell it writes.
        control_.host(
            loader_.resolve(row.dll, row.name),
            Signature::of_masks(Convention::stdcall, ReturnChannel::eax, row.argument_count, row.in_mask,
                                row.out_mask),
            [this, create](Control& caller, const Args& args) {
                return create ? co_create_instance(caller, args) : co_initialize(caller, args);
            },
            std::string(row.dll) + "!" + row.name);
    }
}

Result Com::co_initialize(Control& caller, const Args& args) {
    if (args.at(0) != 0) throw GuestFault("unqualified CoInitialize reserved pointer");
    // The thread id comes from the caller's own thread block, not from control_, because the count
    // is kept per guest thread.
    const uint32_t thread = caller.memory->load32(caller.x86.fs + teb_thread_id);
    // A new thread's count starts at zero, so its first call returns S_OK and later ones S_FALSE.
    return {++initialized_[thread] == 1 ? com_s_ok : com_s_false};
}

Result Com::co_create_instance(Control& caller, const Args& args) {
    Memory& memory = *control_.memory;
    if (read_guid(memory, uint32_t(args.at(0))) != clsid_am_multimedia_stream || args.at(1) != 0 ||
        args.at(2) != 1 || read_guid(memory, uint32_t(args.at(3))) != iid_iam_multimedia_stream)
        throw GuestFault("unqualified COM class, interface, context or aggregation");
    const uint32_t cell = uint32_t(args.at(4));
    // Cleared before the thread is checked, so a call that fails with CO_E_NOTINITIALIZED leaves a
    // null pointer in the cell.
    memory.store32(cell, 0);
    const uint32_t thread = caller.memory->load32(caller.x86.fs + teb_thread_id);
    if (!initialized_.count(thread)) return {co_e_notinitialized};
    memory.store32(cell, create(multimedia_stream));
    return {com_s_ok};
}

// The new record starts with a count of 1, and that reference belongs to whoever called create.
// Adding to a std::map leaves references to other records valid, so callers may go on using
// theirs.
uint32_t Com::create(Kind kind) {
    const uint32_t object = cells.object(kind);
    Object record;
    record.kind = kind;
    objects_.emplace(object, std::move(record));
    return object;
}

// Drops one reference and returns what is left. The last one also gives back what the object held,
// which can cascade: if the game releases a stream that still has one sample, its count goes from
// 2 to 1, and releasing the sample later frees the sample, the stream and, unless the game still
// holds it, the media stream.
uint32_t Com::release(uint32_t object) {
    auto found = objects_.find(object);
    if (found == objects_.end()) throw GuestFault(released_pointer);
    if (--found->second.refcount > 0) return found->second.refcount;
    // Moved out first because the surface, owner and movie are still needed once the entry is
    // gone. The entry is erased before the guest memory is freed, so an address that the heap
    // hands out again meets no stale record.
    Object record = std::move(found->second);
    objects_.erase(found);
    control_.heap->free(object);
    if (record.kind == sample) {
        if (ddraw_ && record.surface) ddraw_->movie_surface_release(record.surface);
        // Gives back the reference create_sample took on the multimedia stream. The lookup comes
        // first because release throws for an address without a record.
        if (objects_.count(record.owner)) release(record.owner);
    } else if (record.kind == multimedia_stream && record.video_stream &&
               objects_.count(record.video_stream)) {
        // Gives back the reference that came with creating the media stream. A media stream takes
        // none on its owner, so there is no cycle to keep both alive.
        release(record.video_stream);
    }
    record.movie.reset();
    return 0;
}

// Checks the kind as well as the address, so a sample's pointer passed to a stream method faults
// instead of being read as a stream.
Com::Object& Com::live(uint32_t object, Kind kind) {
    auto found = objects_.find(object);
    if (found == objects_.end() || found->second.kind != kind) throw GuestFault(released_pointer);
    return found->second;
}

Result Com::method(Kind kind, uint32_t slot, const Args& args) {
    // Argument 0 is the object's own pointer, as in any COM call.
    const uint32_t object = uint32_t(args.at(0));
    Object& record = live(object, kind);
    switch (slot) {
    case 0:
        return {query_interface(object, record, args)};
    case 1:
        return {++record.refcount};
    case 2:
        // The record may be gone after this call, so nothing may use it from here on.
        return {release(object)};
    default:
        break;
    }
    if (kind == multimedia_stream) {
        switch (slot) {
        case mms_initialize:
            if (args.at(1) != 0 || args.at(2) != 0 || args.at(3) != 0)
                throw GuestFault("unqualified multimedia stream type, flags or filter graph");
            return {com_s_ok};
        case mms_add_media_stream:
            return {add_media_stream(object, record, args)};
        case mms_get_media_stream: {
            // video_stream stays zero until AddMediaStream has added the video, so asking earlier
            // faults.
            if (read_guid(*control_.memory, uint32_t(args.at(1))) != mspid_primary_video ||
                !record.video_stream)
                throw GuestFault("unqualified GetMediaStream purpose");
            const uint32_t cell = uint32_t(args.at(2));
            // Checked before the count goes up, so a bad cell leaves no extra reference behind.
            control_.memory->check(cell, 4, 2);
            // The game gets a reference of its own beside the one the multimedia stream holds, so
            // its Release does not end the media stream.
            ++live(record.video_stream, media_stream).refcount;
            control_.memory->store32(cell, record.video_stream);
            return {com_s_ok};
        }
        case mms_open_file:
            return {open_file(record, args)};
        case mms_set_state:
            // open_file sets opened and movie together, so past this test the movie pointer is not
            // null.
            if (!record.opened) throw GuestFault("SetState before OpenFile");
            // State 1 runs the movie and 0 stops it; update refuses to work unless running is set.
            if (args.at(1) == 1) {
                record.movie->run();
                record.running = true;
            } else if (args.at(1) == 0) {
                record.movie->stop();
                record.running = false;
            } else {
                throw GuestFault("unqualified multimedia stream state");
            }
            return {com_s_ok};
        default:
            break;
        }
    } else if (kind == media_stream && slot == ddms_create_sample) {
        return {create_sample(record, args)};
    } else if (kind == sample && slot == sample_update) {
        return {update(record, args)};
    } else if (kind == sample && slot == sample_get_surface) {
        return {get_surface(record, args)};
    }
    throw GuestFault(unimplemented[kind]);
}

uint32_t Com::query_interface(uint32_t object, Object& record, const Args& args) {
    Memory& memory = *control_.memory;
    const Guid iid = read_guid(memory, uint32_t(args.at(1)));
    const uint32_t cell = uint32_t(args.at(2));
    memory.check(cell, 4, 2);
    // Rows follow Com::Kind; each holds the base interface and then the derived one.
    static const Guid own[3][2] = {{iid_imultimedia_stream, iid_iam_multimedia_stream},
                                   {iid_imedia_stream, iid_idirectdraw_media_stream},
                                   {iid_istream_sample, iid_idirectdraw_stream_sample}};
    if (iid == iid_iunknown || iid == own[record.kind][0] || iid == own[record.kind][1]) {
        // All the interfaces an object answers to share one pointer, so success costs a reference
        // but makes no new object. A refusal clears the cell and leaves the count alone.
        memory.store32(cell, object);
        ++record.refcount;
        return com_s_ok;
    }
    memory.store32(cell, 0);
    return e_nointerface;
}

// Accepts two forms: primary video with flags 0 and a non-null stream argument, or primary audio
// with flags 1 and a null one.
uint32_t Com::add_media_stream(uint32_t object, Object& record, const Args& args) {
    if (args.at(4) != 0) throw GuestFault("unqualified AddMediaStream output");
    const Guid purpose = read_guid(*control_.memory, uint32_t(args.at(2)));
    const uint64_t stream = args.at(1), flags = args.at(3);
    if (purpose == mspid_primary_video && flags == 0 && stream != 0) {
        record.video_added = true;
        // Adding video a second time keeps the first media stream, so pointers already handed out
        // stay good.
        if (!record.video_stream) {
            const uint32_t made = create(media_stream);
            // The map may have moved nothing, but look the record up again all the same.
            objects_.at(made).owner = object;
            objects_.at(object).video_stream = made;
        }
    } else if (purpose == mspid_primary_audio && flags == 1 && stream == 0) {
        record.audio_added = true;
    } else {
        throw GuestFault("unqualified AddMediaStream purpose, flags or stream object");
    }
    return com_s_ok;
}

// Needs the video stream added first and works once per stream. A movie that cannot be opened
// leaves the record unchanged, so the game may try another file, and CreateSample in the meantime
// reports that it has no sample to give.
uint32_t Com::open_file(Object& record, const Args& args) {
    if (args.at(2) != 0 || !record.video_added || record.opened)
        throw GuestFault("unqualified multimedia stream OpenFile");
    const std::string name = utf16_name(*control_.memory, uint32_t(args.at(1)));
    const std::string base = base_name(name);
    std::unique_ptr<MoviePlayback> movie = make_playback();
    std::string error;
    if (!movie->open(resolve_(name).string(), base, error)) {
        log_("MOVIE_SKIPPED file=" + name + " cause=" + error +
             " (documented skip path; game continues as if the movie ended)");
        return com_movie_unplayable;
    }
    record.movie = std::move(movie);
    record.movie_name = base;
    record.opened = true;
    return com_s_ok;
}

uint32_t Com::create_sample(Object& record, const Args& args) {
    Memory& memory = *control_.memory;
    const uint32_t surface = uint32_t(args.at(1)), rect_at = uint32_t(args.at(2)),
                   flags = uint32_t(args.at(3));
    // With flags 0 the surface may be given or null; with flags 1 it must be null.
    if (!(flags == 0 || (flags == 1 && surface == 0))) throw GuestFault("unqualified CreateSample flags");
    const uint32_t cell = uint32_t(args.at(4));
    memory.check(cell, 4, 2);
    const uint32_t owner = record.owner;
    auto stream = objects_.find(owner);
    if (stream == objects_.end()) throw GuestFault(released_pointer);
    // Without an opened movie (none opened yet, or the movie was skipped) there is no size to take
    // and nothing to show: the game is told so, the cell gets no sample, and nothing is made or kept.
    // A game that goes on past a skipped movie asks for its sample all the same.
    if (!stream->second.opened || !stream->second.movie) {
        memory.store32(cell, 0);
        return ms_e_samplealloc;
    }
    PixelRect rect;
    // The game's rectangle is four 32-bit words: left, top, right, bottom. Without one the sample
    // covers the whole movie picture.
    if (rect_at) {
        rect = {int32_t(memory.load32(rect_at)), int32_t(memory.load32(rect_at + 4)),
                int32_t(memory.load32(rect_at + 8)), int32_t(memory.load32(rect_at + 12))};
    } else {
        const MovieInfo& info = *stream->second.movie->info();
        rect = {0, 0, info.width, info.height};
    }
    if (!ddraw_) throw GuestFault("movie surface requires a DirectDraw adapter");
    uint32_t target = surface;
    if (surface) {
        // Whichever branch runs, the sample ends up with one reference on the surface, which
        // release gives back.
        ddraw_->movie_surface_retain(surface);
    } else {
        // The new surface reaches from its origin to the right and bottom edges, so an offset
        // rectangle still fits: {10, 20, 330, 260} gets a surface of 330 by 260. The test comes
        // before the casts, which would turn a negative edge into a huge size.
        if (rect.right <= 0 || rect.bottom <= 0)
            throw GuestFault("movie sample rectangle outside its surface");
        target = ddraw_->movie_surface_create(uint32_t(rect.right), uint32_t(rect.bottom));
    }
    // The rectangle must lie on its surface before any picture is decoded for it.
    try {
        ddraw_->movie_surface_check(target, rect);
    } catch (...) {
        // No record holds the surface yet, so its reference must be given back here or it would
        // leak.
        ddraw_->movie_surface_release(target);
        throw;
    }
    const uint32_t made = create(sample);
    Object& added = objects_.at(made);
    added.owner = owner;
    added.surface = target;
    added.rect = rect;
    // Keeps the multimedia stream, and with it the movie, alive for as long as the sample lives,
    // even if the game releases the stream first.
    ++objects_.at(owner).refcount;
    memory.store32(cell, made);
    return com_s_ok;
}

// Accepts the plain synchronous form alone, with flags, event, callback and its data all zero. The
// picture goes to the top left of the sample's rectangle, cut to the smaller of the two sizes: a
// 160 by 120 picture in {10, 20, 330, 260} fills {10, 20, 170, 140}.
uint32_t Com::update(Object& record, const Args& args) {
    if (args.at(1) != 0 || args.at(2) != 0 || args.at(3) != 0 || args.at(4) != 0)
        throw GuestFault("unqualified asynchronous stream sample update");
    auto stream = objects_.find(record.owner);
    if (stream == objects_.end() || stream->second.kind != multimedia_stream)
        throw GuestFault(released_pointer);
    if (!stream->second.running) throw GuestFault("stream sample updated while the movie is not running");
    // Once a sample has ended, it keeps reporting the end without asking the movie again.
    if (record.ended) return ms_s_endofstream;
    const PixelRect rect = record.rect;
    // Checked on each Update before the movie is asked for a picture, so none is fetched for a
    // surface that cannot take it.
    ddraw_->movie_surface_check(record.surface, rect);
    if (stream->second.movie->next(picture_, rect.right - rect.left, rect.bottom - rect.top) != 0) {
        record.ended = true;
        return ms_s_endofstream;
    }
    // Pictures keep the size of the movie's first Update: only what the picture covers is written.
    const PixelRect covered = {rect.left, rect.top,
                               rect.left + std::min(rect.right - rect.left, picture_.width),
                               rect.top + std::min(rect.bottom - rect.top, picture_.height)};
    if (covered.right > covered.left && covered.bottom > covered.top)
        ddraw_->movie_surface_write(record.surface, covered,
                                    reinterpret_cast<const uint32_t*>(picture_.pixels.data()),
                                    uint64_t(picture_.width) * 4);
    return com_s_ok;
}

uint32_t Com::get_surface(Object& record, const Args& args) {
    Memory& memory = *control_.memory;
    const uint32_t cell = uint32_t(args.at(1)), rect_at = uint32_t(args.at(2));
    // Both outputs are checked before the surface is retained, so a bad pointer leaves its count
    // as it was.
    memory.check(cell, 4, 2);
    if (rect_at) memory.check(rect_at, 16, 2);
    // The reference is the game's own, apart from the sample's, so the surface can outlive the
    // sample.
    ddraw_->movie_surface_retain(record.surface);
    memory.store32(cell, record.surface);
    if (rect_at) {
        // The same word order as create_sample reads, so the game can pass the rectangle back
        // unchanged.
        const int32_t words[4] = {record.rect.left, record.rect.top, record.rect.right, record.rect.bottom};
        memory.write(rect_at, words, sizeof words);
    }
    return com_s_ok;
}

} // namespace dravel
