/*
 * Answers the game's DirectDraw 7 and Direct3D 7 calls from the host side. bind registers the COM
 * methods and the two exports of ddraw.dll; a COM call then passes through its callback into
 * method, which sends it on by interface and slot. Adapters, surfaces, devices and clippers are
 * records kept in maps under the guest addresses the game holds as pointers, and one adapter
 * record stands behind three interfaces. Arguments and results travel through guest memory, and
 * enumerations call back into guest code. Requests outside what the handlers accept mostly raise
 * GuestFault and are not answered with an error code.
 */
#include "graphics/ddraw/direct_draw.h"

#include "graphics/ground/ground_mesh.h"

#include "graphics/ddraw/ddraw_table.h"
#include "host/render/renderer.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"
#include "user/core/menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravel {

namespace {

// Every COM method the game calls; the other slots stay unregistered and stop the run when called.
constexpr ComMethod com_rows[] = {
    {DirectDraw::ddraw7, 0, "QueryInterface", 3},
    {DirectDraw::ddraw7, 1, "AddRef", 1},
    {DirectDraw::ddraw7, 2, "Release", 1},
    {DirectDraw::ddraw7, 4, "CreateClipper", 4},
    {DirectDraw::ddraw7, 6, "CreateSurface", 4},
    {DirectDraw::ddraw7, 8, "EnumDisplayModes", 5},
    {DirectDraw::ddraw7, 11, "GetCaps", 3},
    {DirectDraw::ddraw7, 19, "RestoreDisplayMode", 1},
    {DirectDraw::ddraw7, 20, "SetCooperativeLevel", 3},
    {DirectDraw::ddraw7, 22, "WaitForVerticalBlank", 3},
    {DirectDraw::d3d7, 0, "QueryInterface", 3},
    {DirectDraw::d3d7, 1, "AddRef", 1},
    {DirectDraw::d3d7, 2, "Release", 1},
    {DirectDraw::d3d7, 3, "EnumDevices", 3},
    {DirectDraw::d3d7, 4, "CreateDevice", 4},
    {DirectDraw::d3d7, 6, "EnumZBufferFormats", 4},
    {DirectDraw::surface7, 0, "QueryInterface", 3},
    {DirectDraw::surface7, 1, "AddRef", 1},
    {DirectDraw::surface7, 2, "Release", 1},
    {DirectDraw::surface7, 3, "AddAttachedSurface", 2},
    {DirectDraw::surface7, 5, "Blt", 6},
    {DirectDraw::surface7, 7, "BltFast", 6},
    {DirectDraw::surface7, 12, "GetAttachedSurface", 3},
    {DirectDraw::surface7, 17, "GetDC", 2},
    {DirectDraw::surface7, 22, "GetSurfaceDesc", 2},
    {DirectDraw::surface7, 24, "IsLost", 1},
    {DirectDraw::surface7, 25, "Lock", 5},
    {DirectDraw::surface7, 26, "ReleaseDC", 2},
    {DirectDraw::surface7, 28, "SetClipper", 2},
    {DirectDraw::surface7, 32, "Unlock", 2},
    {DirectDraw::device7, 0, "QueryInterface", 3},
    {DirectDraw::device7, 1, "AddRef", 1},
    {DirectDraw::device7, 2, "Release", 1},
    {DirectDraw::device7, 4, "EnumTextureFormats", 3},
    {DirectDraw::device7, 5, "BeginScene", 1},
    {DirectDraw::device7, 6, "EndScene", 1},
    {DirectDraw::device7, 8, "SetRenderTarget", 3},
    {DirectDraw::device7, 10, "Clear", 7},
    {DirectDraw::device7, 11, "SetTransform", 3},
    {DirectDraw::device7, 12, "GetTransform", 3},
    {DirectDraw::device7, 13, "SetViewport", 2},
    {DirectDraw::device7, 16, "SetMaterial", 2},
    {DirectDraw::device7, 18, "SetLight", 3},
    {DirectDraw::device7, 20, "SetRenderState", 3},
    {DirectDraw::device7, 25, "DrawPrimitive", 6},
    {DirectDraw::device7, 26, "DrawIndexedPrimitive", 8},
    {DirectDraw::device7, 30, "DrawIndexedPrimitiveStrided", 8},
    {DirectDraw::device7, 35, "SetTexture", 3},
    {DirectDraw::device7, 37, "SetTextureStageState", 4},
    {DirectDraw::device7, 44, "LightEnable", 3},
    {DirectDraw::clipper, 1, "AddRef", 1},
    {DirectDraw::clipper, 2, "Release", 1},
    {DirectDraw::clipper, 4, "GetHWnd", 2},
    {DirectDraw::clipper, 8, "SetHWnd", 3},
    {DirectDraw::ddraw1, 0, "QueryInterface", 3},
    {DirectDraw::ddraw1, 1, "AddRef", 1},
    {DirectDraw::ddraw1, 2, "Release", 1},
    {DirectDraw::surface1, 0, "QueryInterface", 3},
    {DirectDraw::surface1, 1, "AddRef", 1},
    {DirectDraw::surface1, 2, "Release", 1},
    {DirectDraw::surface1, 5, "Blt", 6},
};
// The count guards against a row lost or added by accident, so a deliberate change to the table
// must change it too.
static_assert(std::size(com_rows) == 61);

const char* const interface_names[DirectDraw::interface_count] = {
    "IDirectDraw7",       "IDirect3D7",  "IDirectDrawSurface7", "IDirect3DDevice7",
    "IDirectDrawClipper", "IDirectDraw", "IDirectDrawSurface"};

constexpr uint32_t ddscl_normal = 0x8;
// The windowed flag 0x8 together with the multithreading flag 0x400 and the FPU setup flag 0x800.
constexpr uint32_t ddscl_normal_multithreaded_fpu = 0xC08;
constexpr uint32_t ddwaitvb_blockbegin = 1;
// The game writes a structure's size into its first word, so get_caps can use this number to
// recognise the layout before filling it.
constexpr uint32_t ddcaps_size = 380;
constexpr uint32_t surface_description_size = 124;
// The 256 MiB reported as total video memory. It is a fixed figure, not taken from the host's
// graphics card.
constexpr uint32_t video_memory = 0x10000000;

// The bytes stay in guest order, the order guid() builds, so ids compare directly without
// decoding.
Guid read_guid(const Memory& memory, uint32_t address) {
    Guid value{};
    memory.read(address, value.data(), value.size());
    return value;
}

// Writes u32 words at byte offsets of a guest block.
void put(Memory& memory, uint32_t block, uint32_t offset, uint32_t value) {
    memory.store32(block + offset, value);
}

// Copies the bit pattern, since the descriptions are filled word by word; -1.0 becomes 0xBF800000.
uint32_t float_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A guest heap block that is freed however the scope is left.
class HeapBlock {
  public:
    HeapBlock(Heap& heap, uint32_t size) : heap_(heap), address_(heap.allocate(size)) {}
    // A guest callback may throw while the block is in use. An exception from the free during that
    // unwinding would end the process, so it is swallowed.
    ~HeapBlock() {
        try {
            heap_.free(address_);
        } catch (...) {
        }
    }
    // A copy would free the same guest address twice.
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;
    uint32_t address() const { return address_; }

  private:
    Heap& heap_;
    uint32_t address_;
};

// Under stdcall the callee removes its arguments, so the count must match the guest function or
// its stack pointer ends up wrong. Any count other than 2 or 4 gets the five-argument form.
const Signature& callback_signature(uint32_t arguments) {
    static const Signature two = Signature::of(Convention::stdcall, ReturnChannel::eax, 2);
    static const Signature four = Signature::of(Convention::stdcall, ReturnChannel::eax, 4);
    static const Signature five = Signature::of(Convention::stdcall, ReturnChannel::eax, 5);
    return arguments == 2 ? two : arguments == 4 ? four : five;
}

} // namespace

DirectDraw::DirectDraw(Control& control, const Loader& loader, Menu* menu, WindowHost* host)
    : control(control), loader(loader), menu(menu), host(host),
      cells(control, ddraw_thunk_base, {slot_counts.begin(), slot_counts.end()}) {
    const int64_t now = pacing_time.now();
    // Two pacing records start from the same moment and stay apart, because
    // wait_for_vertical_blank picks one by its call site.
    pacing = {now, 60};
    pacing60 = {now, 60};
}

DirectDraw::~DirectDraw() {
    // The registration holds a plain pointer to the mesh, so it is withdrawn before the members
    // are destroyed.
    if (ground_mesh) ground_mesh_register(nullptr);
    // Nothing that goes wrong here may leave the destructor: the run is ending either way. Devices,
    // then surfaces, go over a copy of their ids, as each release may release others (a device its
    // target and textures, a surface its z-buffer).
    std::vector<uint32_t> ids;
    for (const auto& [id, record] : devices)
        ids.push_back(id);
    for (uint32_t id : ids) {
        auto found = devices.find(id);
        // An earlier release in this loop may already have removed the record.
        if (found == devices.end()) continue;
        // With the count at 1 a single release is the last one, however many references the game
        // still held.
        found->second.refcount = 1;
        try {
            release_device(id);
        } catch (...) {
            // A release that failed halfway may leave its record behind; dropping it keeps the
            // later loops from meeting it.
            devices.erase(id);
        }
    }
    ids.clear();
    // The ids are gathered afresh after the devices are gone, because releasing those may have
    // removed surfaces.
    for (const auto& [id, record] : surfaces)
        ids.push_back(id);
    for (uint32_t id : ids) {
        auto found = surfaces.find(id);
        if (found == surfaces.end()) continue;
        found->second.refcount = 1;
        try {
            release_surface(id);
        } catch (...) {
            surfaces.erase(id);
        }
    }
    for (const auto& [cell, record] : clippers)
        free_cell(cell);
    for (const auto& [object, record] : adapters) {
        free_cell(record.d3d7);
        free_cell(record.ddraw);
        free_cell(record.ddraw7);
    }
}

void DirectDraw::free_cell(uint32_t cell) {
    cells.free(cell);
}

void DirectDraw::bind() {
    const char* ground = std::getenv("DRAVEL_GROUND_MESH");
    // A value has to start with the character 0 to turn the mesh off; unset, or a word such as
    // off, leaves it on. The skinning switch below follows the same rule.
    if (!(ground && ground[0] == '0')) {
        ground_mesh = std::make_unique<GroundMesh>(*this);
        ground_mesh_register(ground_mesh.get());
        std::fprintf(stderr, "GROUND_MESH on\n");
    }
    cells.bind(com_rows, interface_names,
               [this](uint32_t interface, uint32_t slot, Control& caller, const Args& args) {
                   // On entry the top of the guest stack holds the return address, which
                   // identifies the place in the game that made the call.
                   com_caller = caller.memory->load32(caller.x86.esp);
                   ++com_calls;
                   // Kept separately because com_caller is overwritten by the next COM call, while
                   // pacing needs the site of the latest vertical blank wait.
                   if (interface == ddraw7 && slot == 22) vblank_caller = com_caller;
                   return method(Interface(interface), slot, args);
               });
    const char* gpu_skin_setting = std::getenv("DRAVEL_GPU_SKIN");
    // An existing skinning object is kept, so bind does not replace one that was set up before it.
    if (!gpu_skin && !(gpu_skin_setting && gpu_skin_setting[0] == '0')) {
        gpu_skin = std::make_unique<GpuSkin>(*control.memory);
        std::fprintf(stderr, "GPU_SKIN on\n");
    }
    for (const DdrawExport& row : ddraw_exports) {
        const bool create = std::strcmp(row.name, "DirectDrawCreateEx") == 0;
        // The masks tell which arguments are pointers to read or write: for DirectDrawCreateEx,
        // 0x4 marks argument 2, the interface id, and 0x2 marks argument 1, the out pointer.
        Signature signature = Signature::of_masks(Convention::stdcall, ReturnChannel::eax, row.argument_count,
                                                  row.in_mask, row.out_mask);
        signature.name = row.text;
        control.host(
            loader.resolve(row.dll, row.name), std::move(signature),
            [this, create](Control&, const Args& args) {
                return create ? create_ex(args) : enumerate_ex(args);
            },
            std::string(row.dll) + "!" + row.name);
    }
}

uint32_t DirectDraw::new_object(Interface interface) {
    return cells.object(interface);
}

// The map is keyed by the ddraw7 pointer, but the game may call through any of the three, so the
// records are searched.
DirectDraw::Adapter& DirectDraw::adapter(uint32_t object) {
    for (auto& [key, record] : adapters)
        if (object != 0 && (record.ddraw7 == object || record.d3d7 == object || record.ddraw == object))
            return record;
    throw GuestFault("invalid or released DirectDraw COM pointer");
}

// Serves QueryInterface, AddRef and Release for the three adapter interfaces, which share one
// reference count. A reference taken through one may be released through another.
Result DirectDraw::unknown(uint32_t slot, const Args& args) {
    Adapter& record = adapter(uint32_t(args.at(0)));
    Memory& memory = *control.memory;
    if (slot == 1) return {++record.refcount};
    if (slot == 2) {
        // The count is copied out because the record no longer exists after the erase. From then
        // on adapter() throws for each of its pointers.
        const uint32_t count = --record.refcount;
        if (count == 0) {
            free_cell(record.d3d7);
            free_cell(record.ddraw);
            free_cell(record.ddraw7);
            adapters.erase(record.ddraw7);
        }
        return {count};
    }
    const Guid iid = read_guid(memory, uint32_t(args.at(1)));
    const uint32_t out = uint32_t(args.at(2));
    // The out pointer is checked before an interface cell is made, so a bad address does not leave
    // a new cell behind.
    memory.check(out, 4, 2);
    uint32_t result = 0;
    // IUnknown gives the same pointer whichever interface was asked, which COM requires so that
    // callers can compare object identity.
    if (iid == iid_idirectdraw7 || iid == iid_iunknown) {
        result = record.ddraw7;
    } else if (iid == iid_idirectdraw) {
        // Made on first request and then reused, so repeated queries return one pointer.
        if (!record.ddraw) record.ddraw = new_object(ddraw1);
        result = record.ddraw;
    } else if (iid == iid_idirect3d7) {
        if (!record.d3d7) record.d3d7 = new_object(d3d7);
        result = record.d3d7;
    }
    memory.store32(out, result);
    // An unsupported id has had null stored in the out pointer and takes no reference.
    if (!result) return {e_nointerface};
    ++record.refcount;
    return {dd_ok};
}

// Surfaces, devices and clippers handle their own slots 0 to 2, so they branch off before unknown,
// which knows adapters alone.
Result DirectDraw::method(Interface interface, uint32_t slot, const Args& args) {
    switch (interface) {
    case surface7:
    case surface1:
        return surface_method(interface, slot, args);
    case device7:
        return device_method(slot, args);
    case clipper:
        return clipper_method(slot, args);
    default:
        break;
    }
    if (slot <= 2) return unknown(slot, args);
    // Called for its exception: a stale or foreign pointer stops here, before a handler with side
    // effects runs.
    adapter(uint32_t(args.at(0)));
    if (interface == ddraw7) return ddraw7_method(slot, args);
    if (interface == d3d7) return d3d7_method(slot, args);
    throw GuestFault("unimplemented DirectDraw COM method");
}

Result DirectDraw::ddraw7_method(uint32_t slot, const Args& args) {
    switch (slot) {
    case 4:
        return {create_clipper(args)};
    case 6: {
        if (args.at(3) != 0) throw GuestFault("unqualified surface aggregation");
        const uint32_t out = uint32_t(args.at(2));
        // Checked ahead of the creation, as a surface made first would be lost to the game if the
        // store then failed.
        control.memory->check(out, 4, 2);
        const uint32_t id = create_surface(uint32_t(args.at(0)), uint32_t(args.at(1)));
        control.memory->store32(out, id);
        // create_surface answers 0 when it cannot provide one; the game then finds null in its out
        // pointer along with the error.
        return {id ? dd_ok : dderr_outofvideomemory};
    }
    case 8:
        return {enum_display_modes(args)};
    case 11:
        return {get_caps(args)};
    case 19:
        // cooperative_level accepts windowed modes alone, so there is no display mode to put back.
        return {dd_ok};
    case 20:
        return {cooperative_level(args)};
    case 22:
        return {wait_for_vertical_blank(args)};
    default:
        throw GuestFault("unimplemented DirectDraw COM method");
    }
}

Result DirectDraw::d3d7_method(uint32_t slot, const Args& args) {
    switch (slot) {
    case 3:
        return {enum_devices(args)};
    case 4:
        return {create_device_call(args)};
    case 6:
        return {enum_z_formats(args)};
    default:
        throw GuestFault("unimplemented DirectDraw COM method");
    }
}

uint32_t DirectDraw::create_clipper(const Args& args) {
    if (args.at(1) != 0 || args.at(3) != 0) throw GuestFault("unqualified clipper flags or aggregation");
    const uint32_t out = uint32_t(args.at(2));
    control.memory->check(out, 4, 2);
    const uint32_t cell = new_object(clipper);
    // The record is keyed by the cell the game receives as its pointer, and the destructor frees
    // the leftover cells from these keys.
    clippers[cell] = Clipper{};
    control.memory->store32(out, cell);
    return dd_ok;
}

// Offers 1024 x 768 first, then the configured resolution if it is set and differs. With 1920 x
// 1080 configured the callback runs twice, with 1024 x 768 once.
uint32_t DirectDraw::enum_display_modes(const Args& args) {
    const uint32_t context = uint32_t(args.at(3)), callback = uint32_t(args.at(4));
    if (args.at(1) != 0 || args.at(2) != 0 || callback == 0)
        throw GuestFault("unqualified display mode enumeration");
    const uint32_t limit = texture_limit();
    if (limit < 1024) throw GuestFault("renderer cannot support original menu resolution");
    std::vector<std::pair<uint32_t, uint32_t>> modes = {{1024, 768}};
    if (hd_width && hd_height && !(hd_width == 1024 && hd_height == 768)) {
        if (hd_width > limit || hd_height > limit)
            throw GuestFault("renderer cannot support the configured game resolution");
        modes.emplace_back(hd_width, hd_height);
    }
    Memory& memory = *control.memory;
    for (const auto& [width, height] : modes) {
        // A fresh block for each mode means that a callback writing into its description cannot
        // alter the next one.
        HeapBlock description(*control.heap, surface_description_size);
        const uint32_t d = description.address();
        put(memory, d, 0, surface_description_size);
        // Declares which fields are filled in: height, width, pitch, pixel format and refresh
        // rate.
        put(memory, d, 4, 0x4100E);
        put(memory, d, 8, height);
        put(memory, d, 12, width);
        put(memory, d, 16, width * 4);
        put(memory, d, 24, 60);
        // A 32-byte pixel format: plain RGB at 32 bits, with red in the third byte, green in the
        // second and blue in the lowest. The alpha mask is 0.
        const uint32_t format[8] = {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
        memory.write(d + 72, format, sizeof format);
        const Result result = control.invoke(callback, callback_signature(2), {d, context});
        // A callback that returns 0 asks for no more modes. A pending transfer means guest control
        // is already bound elsewhere, so calling in again would be wrong.
        if (control.pending_transfer() || uint32_t(result.value) == 0) break;
    }
    return dd_ok;
}

uint32_t DirectDraw::get_caps(const Args& args) {
    Memory& memory = *control.memory;
    const uint32_t targets[2] = {uint32_t(args.at(1)), uint32_t(args.at(2))};
    // Both structures are checked before either is written, so a wrong size leaves the two
    // untouched. Either pointer may be null, and both receive the same capabilities.
    for (uint32_t target : targets)
        if (target && memory.load32(target) != ddcaps_size) throw GuestFault("unqualified DDCAPS layout");
    const Adapter& record = adapter(uint32_t(args.at(0)));
    std::array<uint8_t, ddcaps_size> caps{};
    auto word = [&caps](uint32_t offset, uint32_t value) { std::memcpy(caps.data() + offset, &value, 4); };
    word(0, ddcaps_size);
    word(4, 0x1);     // DDCAPS_3D
    word(8, 0x80000); // DDCAPS2_CANRENDERWINDOWED
    word(56, 0x500);  // 16- and 24-bit z-buffers
    word(60, video_memory);
    // Free memory follows what the adapter has in use: 0x1000000 bytes taken leave 0xF000000.
    word(64, video_memory - record.bytes_in_use);
    word(132, 0x27000); // texture, 3D device, video memory, z-buffer
    word(364, 0x27000);
    for (uint32_t target : targets)
        if (target) memory.write(target, caps.data(), caps.size());
    return dd_ok;
}

uint32_t DirectDraw::cooperative_level(const Args& args) {
    Adapter& record = adapter(uint32_t(args.at(0)));
    const uint32_t window = uint32_t(args.at(1)), flags = uint32_t(args.at(2));
    // Normal mode without a window detaches the adapter from its window and needs no host.
    if (flags == ddscl_normal && window == 0) {
        record.hwnd = 0;
        return dd_ok;
    }
    if (flags == ddscl_normal_multithreaded_fpu && window == 0)
        throw GuestFault("missing cooperative window");
    if (flags != ddscl_normal && flags != ddscl_normal_multithreaded_fpu)
        throw GuestFault("unqualified DirectDraw cooperative mode");
    if (!menu || !host) throw GuestFault("cooperative level requires the SDL window host");
    // A window handle that names no window any more: the user closed the window before DirectDraw
    // took it. DirectDraw checks the window it is given and answers one that is gone as an invalid
    // parameter, leaving the adapter as it was; the game decides what follows. A value outside the
    // window handles was never a window of the game's, and stops the run.
    if ((window & 0xFF000000) == (first_window_handle & 0xFF000000) && window >= first_window_handle &&
        !menu->windows.count(window))
        return dderr_invalidparams;
    // Looked up before the handle is stored, so a handle that raises a fault here does not become
    // the adapter's window.
    menu->native_window(window);
    record.hwnd = window;
    return dd_ok;
}

uint32_t DirectDraw::wait_for_vertical_blank(const Args& args) {
    if (args.at(1) != ddwaitvb_blockbegin || args.at(2) != 0)
        throw GuestFault("unqualified vertical blank flags or event");
    // vblank_caller was set for this very call by the callback in bind. The setting skips the wait
    // at one call site and leaves the others paced.
    if (no_wait_retrace && vblank_caller == game::vblank_unpaced_return) return dd_ok;
    pace(vblank_caller == game::vblank_60hz_return ? pacing60 : pacing, pacing_time);
    return dd_ok;
}

uint32_t DirectDraw::enum_devices(const Args& args) {
    const uint32_t callback = uint32_t(args.at(1)), context = uint32_t(args.at(2));
    if (callback == 0) throw GuestFault("missing D3D7 device enumeration callback");
    const uint32_t limit = texture_limit();
    // One block carries both parts: the 236-byte description at the start and the name at offset
    // 256, clear of it.
    HeapBlock buffer(*control.heap, 512);
    const uint32_t b = buffer.address();
    Memory& memory = *control.memory;
    std::array<uint8_t, 236> desc{};
    auto word = [&desc](uint32_t offset, uint32_t value) { std::memcpy(desc.data() + offset, &value, 4); };
    auto half = [&desc](uint32_t offset, uint16_t value) { std::memcpy(desc.data() + offset, &value, 2); };
    word(0, 0x741);
    // Lines at offset 4 and triangles at offset 60 get the same capabilities, each a 56-byte
    // structure that begins with its own size.
    for (uint32_t caps : {4u, 60u}) {
        const uint32_t primitive[14] = {56,     0x70, 0x30,      0xFF, 0x7FF, 0x3FF, 0xFF,
                                        0x4208, 0x5,  0x3000303, 0xCF, 0x1F,  0,     0};
        std::memcpy(desc.data() + caps, primitive, sizeof primitive);
    }
    word(116, 0x100);
    // Announces 16-bit and 32-bit depth buffers, the two sizes that enum_z_formats lists.
    word(120, 0x500);
    word(124, 1);
    word(128, 1);
    // The largest width, height and aspect ratio come from the host renderer, so the game is not
    // offered textures it cannot hold.
    word(132, limit);
    word(136, limit);
    word(144, limit);
    word(148, 1);
    word(152, float_bits(-1.0f));
    word(156, float_bits(-1.0f));
    word(160, float_bits(1.0f));
    word(164, float_bits(1.0f));
    word(172, 0xFF);
    word(176, 2);
    word(180, 0xFFFF);
    half(184, 2);
    half(186, 2);
    word(188, 8);
    // The bit pattern of the largest finite float, which puts no practical limit on a vertex's w.
    word(192, 0x7F7FFFFF);
    // This is the one device id that create_device_call and enum_z_formats accept afterwards.
    std::memcpy(desc.data() + 196, iid_hal_device.data(), iid_hal_device.size());
    memory.write(b, desc.data(), desc.size());
    const char name[] = "Dravel Native RGB";
    memory.write(b + 256, name, sizeof name);
    // The name serves as the description too. One device is offered, so the callback's wish to
    // continue or stop makes no difference.
    control.invoke(callback, callback_signature(4), {b + 256, b + 256, b, context});
    return dd_ok;
}

uint32_t DirectDraw::create_device_call(const Args& args) {
    if (read_guid(*control.memory, uint32_t(args.at(1))) != iid_hal_device)
        throw GuestFault("unqualified D3D device class");
    const uint32_t out = uint32_t(args.at(3));
    control.memory->check(out, 4, 2);
    // The game calls through its d3d7 pointer; adapter() turns that into the ddraw7 pointer under
    // which the record is filed.
    const uint32_t device = create_device(adapter(uint32_t(args.at(0))).ddraw7, uint32_t(args.at(2)));
    control.memory->store32(out, device);
    return dd_ok;
}

uint32_t DirectDraw::enum_z_formats(const Args& args) {
    const uint32_t callback = uint32_t(args.at(2)), context = uint32_t(args.at(3));
    if (read_guid(*control.memory, uint32_t(args.at(1))) != iid_hal_device || callback == 0)
        throw GuestFault("unqualified Z-buffer enumeration device or callback");
    HeapBlock buffer(*control.heap, 32);
    const uint32_t b = buffer.address();
    // The first format is 16 bits of depth without stencil.
    const uint32_t first[8] = {32, 0x400, 0, 16, 0, 0xFFFF, 0, 0};
    control.memory->write(b, first, sizeof first);
    const Result result = control.invoke(callback, callback_signature(2), {b, context});
    if (uint32_t(result.value) != 0 && !control.pending_transfer()) {
        // The second packs 24 bits of depth into the low part of 32 and 8 bits of stencil above.
        // It overwrites the first in the same block, so it must wait until the first callback has
        // returned.
        const uint32_t second[8] = {32, 0x4400, 0, 32, 8, 0xFFFFFF, 0xFF000000, 0};
        control.memory->write(b, second, sizeof second);
        control.invoke(callback, callback_signature(2), {b, context});
    }
    return dd_ok;
}

Result DirectDraw::create_ex(const Args& args) {
    Memory& memory = *control.memory;
    const uint32_t out = uint32_t(args.at(1));
    // Accepts the default adapter, given as a null id, without aggregation and for the DirectDraw
    // 7 interface.
    if (args.at(0) != 0 || args.at(3) != 0 || read_guid(memory, uint32_t(args.at(2))) != iid_idirectdraw7)
        throw GuestFault("unqualified DirectDraw adapter, aggregation or interface");
    memory.check(out, 4, 2);
    const uint32_t cell = new_object(ddraw7);
    Adapter record;
    // Just this pointer exists at first; the other two interfaces are made when QueryInterface
    // asks for them.
    record.ddraw7 = cell;
    adapters[cell] = record;
    memory.store32(out, cell);
    return {dd_ok};
}

Result DirectDraw::enumerate_ex(const Args& args) {
    const uint32_t callback = uint32_t(args.at(0)), context = uint32_t(args.at(1));
    if (callback == 0 || args.at(2) > 7) throw GuestFault("unqualified DirectDraw enumeration");
    HeapBlock block(*control.heap, 29);
    const char names[] = "Dravel Native OpenGL\0display";
    control.memory->write(block.address(), names, sizeof names);
    // The block holds two strings: the description takes 20 characters and a terminator, so the
    // driver name begins at offset 21, and its 8 bytes bring the size to 29. The null id marks the
    // default adapter, the one create_ex accepts.
    control.invoke(callback, callback_signature(5), {0, block.address(), block.address() + 21, context, 0});
    return {dd_ok};
}

uint32_t DirectDraw::texture_limit() {
    // Zero means not yet asked, so a renderer limit is fetched once and then reused. The value is
    // read right after render returns, so render has to run the function before returning and not
    // queue it.
    if (max_texture_size == 0)
        render([this](Renderer& renderer) { max_texture_size = renderer.max_texture_size(); });
    return max_texture_size;
}

void DirectDraw::render(const std::function<void(Renderer&)>& fn) {
    // Both are needed: the menu supplies the native window and the host runs the function on that
    // window's renderer.
    if (!host || !menu) throw GuestFault("DirectDraw requires the SDL host");
    host->render(menu->native_window(0), fn);
}

} // namespace dravel
