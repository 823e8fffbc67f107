// The game's one IDirect3DDevice7: its record, the subset of methods the game calls with the checks
// that refuse anything outside it, and the draw path into the render target window's pending batch.
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace dravel {

namespace {

// These two bits are the surface capabilities that the checks below ask for: create_device and
// set_render_target demand ddscaps_3ddevice, and device_texture demands ddscaps_texture. A surface
// with both bits can be a target and a texture, so draw tests for that overlap itself.
constexpr uint32_t ddscaps_texture = 0x1000, ddscaps_3ddevice = 0x2000;
constexpr uint32_t e_invalidarg = 0x80070057;
constexpr uint32_t dderr_surfacebusy = 0x887601AE;
constexpr uint32_t d3dclear_target = 1, d3dclear_zbuffer = 2, d3dclear_stencil = 4;
constexpr uint32_t d3ddp_wait = 1, d3ddp_donotupdateextents = 8;
constexpr uint32_t render_srcblend = 19, render_destblend = 20, render_alphablendenable = 27;
constexpr uint32_t stage_colorop = 1, stage_texcoordindex = 11, stage_address = 12, stage_addressu = 13,
                   stage_addressv = 14;

constexpr Guid iid_idirect3ddevice7 =
    guid(0xF5049E79, 0x4861, 0x11D2, {0xA4, 0x07, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0xA8});

// Each member names a rule for the values a render state may take, and accepted() turns it into a
// test. The member none comes first, so a value-initialised table entry means that the state is
// refused.
enum class Accept : uint8_t {
    none,
    flag,
    any,
    zero,
    one_to_three,
    two,
    one_to_eight,
    blend_src,
    blend_dst,
    source
};

// The table is built at compile time and indexed by render state number. A number that no list
// names keeps Accept::none, so supporting another state means adding it here; otherwise its first
// change of value faults.
constexpr std::array<Accept, RenderState::render_state_count> render_state_table = [] {
    std::array<Accept, RenderState::render_state_count> table{};
    for (uint32_t n : {7, 14, 15, 26, 27, 29, 52, 136, 137, 141, 142, 143})
        table[n] = Accept::flag;
    for (uint32_t n : {24, 34, 36, 37, 38, 57, 58, 59, 60, 139})
        table[n] = Accept::any;
    for (uint32_t n : {28, 35, 47, 48, 140, 151, 152})
        table[n] = Accept::zero;
    for (uint32_t n : {8, 22})
        table[n] = Accept::one_to_three;
    table[9] = Accept::two;
    for (uint32_t n : {23, 25, 53, 54, 55, 56})
        table[n] = Accept::one_to_eight;
    table[19] = Accept::blend_src;
    table[20] = Accept::blend_dst;
    for (uint32_t n : {145, 146, 147, 148})
        table[n] = Accept::source;
    return table;
}();

// The switch has no default, so each rule is spelled out, and none breaks out to the final
// refusal. The bounds are inclusive: blend_src takes 1 to 11 while blend_dst stops at 10.
bool accepted(Accept rule, uint32_t value) {
    switch (rule) {
    case Accept::flag:
        return value <= 1;
    case Accept::any:
        return true;
    case Accept::zero:
        return value == 0;
    case Accept::one_to_three:
        return value >= 1 && value <= 3;
    case Accept::two:
        return value == 2;
    case Accept::one_to_eight:
        return value >= 1 && value <= 8;
    case Accept::blend_src:
        return value >= 1 && value <= 11;
    case Accept::blend_dst:
        return value >= 1 && value <= 10;
    case Accept::source:
        return value <= 2;
    case Accept::none:
        break;
    }
    return false;
}

// State numbers here are those of a texture stage, a numbering apart from the render states. The
// caller has already bounded the state number, and a value equal to the current one does not get
// this far.
bool stage_value_accepted(uint32_t state, uint32_t value) {
    switch (state) {
    case 1:
    case 4:
        return value >= 1 && value <= 16;
    case 2:
    case 3:
    case 5:
    case 6:
        // The low four bits must be 0 to 4, and the bits worth 16 and 32 may be added to them. So
        // 4, 20 and 36 pass, 5 fails on its low bits and 64 fails on the upper bound.
        return value <= 63 && (value & 0xF) <= 4;
    case 11:
        return value <= 1;
    case 12:
    case 13:
    case 14:
        return value >= 1 && value <= 4;
    case 15:
        return true;
    case 16:
    case 17:
        return value == 1 || value == 2;
    case 18:
    case 21:
        return value == 1;
    case 24:
        return value == 0 || value == 2;
    default: // 0, 7..10, 19, 20, 22, 23
        // State 0 is refused whatever the value; the other states that land here may hold nothing
        // but 0.
        return value == 0 && state != 0;
    }
}

} // namespace

// Checks one value and stores it. It works on a bare RenderState and does not know the device, so
// the caller must clear state_queued itself, as slot 20 does.
void DirectDraw::render_state(RenderState& state, uint32_t number, uint32_t value) {
    // The range test has to come first, as it guards the index into render_state_table.
    if (number >= RenderState::render_state_count || !accepted(render_state_table[number], value))
        throw GuestFault("unqualified D3D render state " + std::to_string(number) + "=" +
                         std::to_string(value));
    state.render_states[number] = value;
}

// Maps the guest's transform number to a row of RenderState::transforms. The numbers have gaps (1
// to 3, then 16 and 17), so they cannot index the array directly; any other number faults before
// matrix memory is touched.
uint32_t DirectDraw::transform_index(uint64_t transform) {
    switch (transform) {
    case 1:
        return RenderState::world;
    case 2:
        return RenderState::view;
    case 3:
        return RenderState::projection;
    case 16:
        return RenderState::texture0;
    case 17:
        return RenderState::texture1;
    default:
        throw GuestFault("unqualified D3D transform");
    }
}

// Finds the record behind a guest device pointer, and faults for a pointer that is not in the map,
// which includes a device after its last Release. The reference it returns is good until
// release_device erases the record.
DirectDraw::Device& DirectDraw::device(uint32_t object) {
    auto found = devices.find(object);
    if (found == devices.end()) throw GuestFault("invalid or released D3D device pointer");
    return found->second;
}

// Makes the device over a colour surface of the same adapter that carries the 3D device bit. The
// device takes one reference on the adapter and one on the target, and release_device gives both
// back.
uint32_t DirectDraw::create_device(uint32_t ddraw7_object, uint32_t surface_object) {
    const uint32_t target = surface_id(surface_object);
    Surface& s = surface(target);
    if (s.adapter != ddraw7_object || s.render_format != RenderFormat::colour || !(s.caps & ddscaps_3ddevice))
        throw GuestFault("unqualified D3D render target");
    ensure_gpu(target);
    const uint32_t cell = new_object(device7);
    Device record;
    record.adapter = ddraw7_object;
    record.target = target;
    // The default state is sized from the target, so it depends on the surface's width and height
    // at creation.
    record.state = default_render_state(s.image.width, s.image.height);
    devices.emplace(cell, record);
    ++adapter(ddraw7_object).refcount;
    ++s.refcount;
    return cell;
}

// Drops one reference and returns what is left. At zero it removes the device first and then gives
// up what it held: the bound textures, the target and the adapter, in that order.
uint32_t DirectDraw::release_device(uint32_t object) {
    Device& d = device(object);
    const uint32_t count = --d.refcount;
    if (count != 0) return count;
    // The erase below ends the life of d, so the record is copied while it is still there; the
    // releases that follow read the copy.
    const Device record = d;
    devices.erase(object);
    free_cell(object);
    // The cell has been freed and a later device may get the same address. Clearing the remembered
    // owner keeps that device from being taken for the one whose state was queued last.
    if (queued_state_device == object) queued_state_device = 0;
    // Each stage holds a reference of its own, so a texture bound to both stages is released
    // twice. The lookup before each release skips a surface that is already gone.
    for (uint32_t texture : record.state.textures)
        if (texture && surfaces.count(texture)) release_surface(texture);
    if (surfaces.count(record.target)) release_surface(record.target);
    // The adapter is released through its COM method in slot 2, the same route as a Release by the
    // game, so its count and any final clean-up are handled in one place.
    if (adapters.count(record.adapter)) unknown(2, {record.adapter});
    return 0;
}

// Binds a surface to a stage, or unbinds it when the pointer is 0. The binding owns one reference.
// state_queued stays as it is, because draw writes the textures into each item apart from the
// queued state.
void DirectDraw::device_texture(uint32_t object, uint32_t stage, uint32_t surface_object) {
    Device& d = device(object);
    if (stage > 1) throw GuestFault("unqualified D3D texture stage");
    const uint32_t texture = surface_object ? surface_id(surface_object) : 0;
    const uint32_t previous = d.state.textures[stage];
    // Setting the same texture again must not take a second reference, since the later unbinding
    // gives back just one.
    if (texture == previous) return;
    if (texture) {
        auto found = surfaces.find(texture);
        if (found == surfaces.end() || found->second.adapter != d.adapter ||
            found->second.render_format != RenderFormat::colour || !(found->second.caps & ddscaps_texture))
            throw GuestFault("unqualified D3D texture surface");
        // The new texture is counted before the old one is released, and after the checks, so a
        // refused surface leaves both the counts and the binding unchanged.
        ++found->second.refcount;
    }
    d.state.textures[stage] = texture;
    if (previous && surfaces.count(previous)) release_surface(previous);
}

// Sets one state of a texture stage. An unchanged value returns before the value check and keeps
// the queued state usable; a change is checked, stored and marks the state for queueing again.
void DirectDraw::device_texture_state(uint32_t object, uint32_t stage, uint32_t state, uint32_t value) {
    Device& d = device(object);
    if (stage > 1 || state >= RenderState::stage_state_count)
        throw GuestFault("unqualified D3D texture stage");
    uint32_t* states = d.state.stage_states[stage];
    if (states[state] == value) return;
    if (!stage_value_accepted(state, value))
        throw GuestFault("unqualified D3D texture state " + std::to_string(state) + "=" +
                         std::to_string(value));
    states[state] = value;
    // State 12 stands for both directions: writing 3 to it makes states 13 and 14 hold 3 too.
    // Either can still be set by its own number afterwards.
    if (state == stage_address) states[stage_addressu] = states[stage_addressv] = value;
    d.state_queued = false;
}

// Dispatches a COM call by its place in the method table, with the device pointer as argument 0.
// The device is looked up before the slot is examined, so a released pointer faults for every
// slot. Methods that change the state carried by a draw clear state_queued, which makes the next
// draw queue it anew.
Result DirectDraw::device_method(uint32_t slot, const Args& args) {
    const uint32_t object = uint32_t(args.at(0));
    Device& d = device(object);
    Memory& memory = *control.memory;
    switch (slot) {
    case 0: {
        Guid iid{};
        memory.read(uint32_t(args.at(1)), iid.data(), iid.size());
        const uint32_t out = uint32_t(args.at(2));
        // Both interfaces are the same object, so the caller gets the same pointer back with one
        // more reference, to be matched by a Release.
        if (iid == iid_idirect3ddevice7 || iid == iid_iunknown) {
            memory.store32(out, object);
            ++d.refcount;
            return {dd_ok};
        }
        // The out pointer is cleared on refusal, so the game does not go on with what the memory
        // held before.
        memory.store32(out, 0);
        return {e_nointerface};
    }
    case 1:
        return {++d.refcount};
    case 2:
        return {release_device(object)};
    case 4:
        return {enum_texture_formats(args)};
    case 5:
    case 6:
        // The comparison catches both kinds of misuse: slot 5 inside a scene gives true == true,
        // and slot 6 outside one gives false == false.
        if ((slot == 5) == d.in_scene) throw GuestFault("unqualified D3D scene nesting");
        d.in_scene = slot == 5;
        if (slot == 5) {
            ++inset_scenes;
            offscreen_written = true;
        }
        return {dd_ok};
    case 8:
        return {set_render_target(d, uint32_t(args.at(1)), uint32_t(args.at(2)))};
    case 10:
        return {clear(d, args)};
    case 11:
    case 12: {
        // Set and get share the lookup, so an unknown transform faults for both. The 64 bytes are
        // the sixteen floats of a matrix; a get leaves state_queued alone.
        float* matrix = d.state.transforms[transform_index(args.at(1))];
        if (slot == 11) {
            memory.read(uint32_t(args.at(2)), matrix, 64);
            d.state_queued = false;
        } else {
            memory.write(uint32_t(args.at(2)), matrix, 64);
        }
        return {dd_ok};
    }
    case 13:
        return {set_viewport(d, uint32_t(args.at(1)))};
    case 16:
        static_assert(sizeof(DeviceMaterial) == 68);
        memory.read(uint32_t(args.at(1)), static_cast<void*>(&d.state.material), 68);
        d.state_queued = false;
        return {dd_ok};
    case 18: {
        const uint32_t index = uint32_t(args.at(1));
        if (index > 7) throw GuestFault("unqualified D3D light index");
        uint32_t words[26];
        memory.read(uint32_t(args.at(2)), words, sizeof words);
        // The words are read into a local array and the type is tested there, so a light of a
        // wrong type leaves the stored one as it was.
        if (words[0] < 1 || words[0] > 3) throw GuestFault("unqualified D3D light type");
        DeviceLight& light = d.state.lights[index];
        static_assert(offsetof(DeviceLight, enabled) == sizeof words);
        // The copy ends just before the enabled field, as the assertion above makes sure. Setting
        // an enabled light again thus changes its parameters and leaves it on.
        std::memcpy(static_cast<void*>(&light), words, sizeof words);
        // One bit per light records that it has been set; light 2 adds the value 4. Slot 44
        // refuses to switch a light whose bit is missing.
        d.lights_set |= 1u << index;
        d.state_queued = false;
        return {dd_ok};
    }
    case 20: {
        const uint32_t number = uint32_t(args.at(1)), value = uint32_t(args.at(2));
        // A value already in force returns before the table is asked. A state the table refuses
        // can therefore still be set to the value it has, and the queued state stays valid for the
        // next draw.
        if (number < RenderState::render_state_count && d.state.render_states[number] == value)
            return {dd_ok};
        render_state(d.state, number, value);
        d.state_queued = false;
        return {dd_ok};
    }
    case 25:
    case 26:
    case 30:
        return {draw(object, slot, args)};
    case 35:
        device_texture(object, uint32_t(args.at(1)), uint32_t(args.at(2)));
        return {dd_ok};
    case 37:
        device_texture_state(object, uint32_t(args.at(1)), uint32_t(args.at(2)), uint32_t(args.at(3)));
        return {dd_ok};
    case 44: {
        const uint32_t index = uint32_t(args.at(1));
        if (index > 7 || !(d.lights_set & (1u << index))) throw GuestFault("unqualified D3D light enable");
        d.state.lights[index].enabled = args.at(2) != 0;
        d.state_queued = false;
        return {dd_ok};
    }
    default:
        throw GuestFault("unimplemented D3D device COM method");
    }
}

// Calls the guest's callback once per format with a description in guest memory, until the
// callback answers 0 or the list ends. The result is dd_ok in both cases.
uint32_t DirectDraw::enum_texture_formats(const Args& args) {
    const uint32_t callback = uint32_t(args.at(1)), context = uint32_t(args.at(2));
    static const Signature signature = Signature::of(Convention::stdcall, ReturnChannel::eax, 2);
    // The guest can read only guest memory, so the description needs a block from the guest heap.
    // It is freed on the normal path and when the callback throws.
    const uint32_t buffer = control.heap->allocate(32);
    try {
        for (PixelFormat format : {PixelFormat::R5G6B5, PixelFormat::A1R5G5B5, PixelFormat::A4R4G4B4,
                                   PixelFormat::X8R8G8B8, PixelFormat::A8R8G8B8}) {
            const PixelFormatDescription f = describe(format);
            // Eight words make up the 32 bytes: size, flags, an unused word, bits per pixel and
            // four masks. Flag 1 is added for a format with alpha, so A4R4G4B4 gives 0x41 and 16
            // bits while R5G6B5 gives 0x40 and 16.
            const uint32_t words[8] = {32,          0x40u | (f.alpha_mask ? 1u : 0u),
                                       0,           f.bits,
                                       f.red_mask,  f.green_mask,
                                       f.blue_mask, f.alpha_mask};
            // The block is written afresh for each format, so whatever the callback did to it does
            // not reach the next call.
            control.memory->write(buffer, words, sizeof words);
            const Result result = control.invoke(callback, signature, {buffer, context});
            // A pending control transfer also ends the loop: the guest is leaving this call, and
            // the callback must not be entered again before that happens.
            if (uint32_t(result.value) == 0 || control.pending_transfer()) break;
        }
    } catch (...) {
        free_cell(buffer);
        throw;
    }
    free_cell(buffer);
    return dd_ok;
}

// Moves the device to another surface, under the same conditions as create_device. Setting the
// current target again passes the checks and then changes nothing.
uint32_t DirectDraw::set_render_target(Device& d, uint32_t surface_object, uint32_t flags) {
    if (flags) throw GuestFault("unqualified render-target flags");
    const uint32_t target = surface_id(surface_object);
    auto found = surfaces.find(target);
    if (found == surfaces.end() || found->second.adapter != d.adapter ||
        found->second.render_format != RenderFormat::colour || !(found->second.caps & ddscaps_3ddevice))
        throw GuestFault("unqualified D3D render target");
    if (target == d.target) return dd_ok;
    ensure_gpu(target);
    revert_texture(target);
    Surface& s = found->second;
    // The hash and tile recorded for the surface are dropped and it gets a new upload serial,
    // since drawing is about to replace the content they were taken from.
    s.hash = 0;
    s.tile = nullptr;
    s.upload_serial = ++upload_serial;
    // The new target is referenced before the old one is released, and d.target already names the
    // new one when that release runs.
    ++s.refcount;
    const uint32_t old = d.target;
    d.target = target;
    if (surfaces.count(old)) release_surface(old);
    return dd_ok;
}

// Posts a clear of the whole target or of one rectangle. The whole form is accepted when the
// viewport covers the target exactly, because Direct3D limits a clear to the viewport and the
// renderer is given no viewport here.
uint32_t DirectDraw::clear(Device& d, const Args& args) {
    Surface& target = surface(d.target);
    const uint32_t count = uint32_t(args.at(1)), rects = uint32_t(args.at(2)), flags = uint32_t(args.at(3));
    const int32_t width = int32_t(target.image.width), height = int32_t(target.image.height);
    PixelRect area{0, 0, 0, 0};
    const DeviceViewport& viewport = d.state.viewport;
    if (count == 0 && rects == 0 && viewport.x == 0 && viewport.y == 0 && viewport.width == uint32_t(width) &&
        viewport.height == uint32_t(height)) {
        // The whole surface: a rectangle without area.
    } else if (count == 1 && rects != 0) {
        area = rectangle(*control.memory, rects, {});
        // The rectangle is cut to the target. On a 64x48 target, 100,100 to 200,200 becomes left
        // 100, right 64, which is empty.
        area = {std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, width),
                std::min(area.bottom, height)};
        // This return is essential: an area of zeros is how the whole surface is passed on, so an
        // empty rectangle must not reach the renderer in its place.
        if (area.empty()) return dd_ok;
    } else {
        throw GuestFault("unqualified partial D3D clear");
    }
    if ((flags & (d3dclear_zbuffer | d3dclear_stencil)) && !target.attached)
        throw GuestFault("D3D clear requires depth attachment");
    float z;
    // The depth arrives as the bit pattern of a float in an integer argument, so it is copied bit
    // by bit; a conversion would turn 0x3F800000 into a huge number instead of 1.0.
    const uint32_t z_bits = uint32_t(args.at(5));
    std::memcpy(&z, &z_bits, 4);
    const uint32_t id = d.target, colour = uint32_t(args.at(4)), stencil = uint32_t(args.at(6));
    if (!host) throw GuestFault("DirectDraw requires the SDL host");
    // The lambda captures plain values and the surface id, not the Surface, so it depends on
    // neither the guest's memory nor this call's references when it runs.
    host->render_posted(target.window, [=](Renderer& renderer) {
        renderer.clear(id, flags, colour, z, stencil, area.left, area.top, area.right - area.left,
                       area.bottom - area.top);
    });
    // A clear of depth or stencil alone leaves the pixels as they were, so only the colour flag
    // marks the renderer's copy as the newer one.
    if (flags & d3dclear_target) target.gpu_newer = true;
    return dd_ok;
}

// Reads the viewport and stores it in the device state. A width or height of 0 gives an error code
// and leaves the old viewport in place.
uint32_t DirectDraw::set_viewport(Device& d, uint32_t address) {
    DeviceViewport viewport;
    static_assert(sizeof(DeviceViewport) == 24);
    control.memory->read(address, &viewport, sizeof viewport);
    if (viewport.width == 0 || viewport.height == 0) return e_invalidarg;
    d.state_queued = false;
    d.state.viewport = viewport;
    const Surface& target = surface(d.target);
    // The sums are made in 64 bits: x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and
    // seem to fit. The depth tests are written as negations so that a NaN, for which every
    // comparison is false, is refused too.
    if (uint64_t(viewport.x) + viewport.width > target.image.width ||
        uint64_t(viewport.y) + viewport.height > target.image.height || !(viewport.min_z >= 0) ||
        !(viewport.max_z <= 1) || !(viewport.min_z <= viewport.max_z)) {
        char message[200];
        std::snprintf(message, sizeof message,
                      "unqualified D3D viewport %u,%u %ux%u z %f..%f on a %ux%u target", viewport.x,
                      viewport.y, viewport.width, viewport.height, double(viewport.min_z),
                      double(viewport.max_z), target.image.width, target.image.height);
        throw GuestFault(message);
    }
    return dd_ok;
}

// Hands the renderer the skinned vertices and the ids of meshes no longer wanted, moving both
// vectors out of skin_draw. The mesh id is copied and stays there, because draw still writes it
// into the item.
void DirectDraw::post_skin_mesh(uint32_t window) {
    host->render_posted(window, [mesh = skin_draw.mesh, vertices = std::move(skin_draw.vertices),
                                 retired = std::move(skin_draw.retired)](Renderer& renderer) {
        // Retired meshes go first, then the current mesh is written, both in one posted step that
        // runs ahead of the draw's own queueing.
        for (uint32_t id : retired)
            renderer.mesh_destroy(id);
        if (mesh && !vertices.empty()) renderer.mesh_write(mesh, 0, vertices);
    });
    // A moved-from vector is valid but has no stated content; clearing makes both empty for
    // certain.
    skin_draw.vertices.clear();
    skin_draw.retired.clear();
}

// Serves three slots: 25 without indices, 26 with indices, and 30 with indices and separate vertex
// streams. It checks and decodes the input, then the target and textures, and last appends one
// item to the batch of the target's window. The counters move only once the draw has passed every
// check.
uint32_t DirectDraw::draw(uint32_t object, uint32_t slot, const Args& args) {
    Device& d = device(object);
    if (!d.in_scene) throw GuestFault("D3D draw outside BeginScene/EndScene");
    const bool indexed = slot != 25;
    const uint32_t primitive = uint32_t(args.at(1)), fvf = uint32_t(args.at(2)),
                   vertices = uint32_t(args.at(3));
    const uint32_t vertex_count = uint32_t(args.at(4));
    const uint32_t index_address = indexed ? uint32_t(args.at(5)) : 0;
    const uint32_t index_count = indexed ? uint32_t(args.at(6)) : 0;
    // Slot 25 has no index arguments, so its flags are argument 5; in the indexed slots the
    // address and count push them to 7.
    const uint32_t flags = uint32_t(args.at(indexed ? 7 : 5));
    if (flags & ~(d3ddp_wait | d3ddp_donotupdateextents))
        throw GuestFault("unqualified D3D draw flags " + std::to_string(flags));
    // An empty draw succeeds here, before any vertex memory is read or a lock is looked at.
    if (vertex_count == 0 || (indexed && index_count == 0)) return dd_ok;
    skin_draw.reset();
    bool skinned = false;
    Memory& memory = *control.memory;
    FvfLayout layout;
    if (slot == 30) {
        // The skinning path is tried first and may decline, in which case the same streams are
        // decoded on the processor. Both fill decoded, so the code below reads the vertex flags
        // from one place.
        skinned = gpu_skin && gpu_skin->draw(memory, fvf, vertices, vertex_count, decoded, skin_draw);
        if (!skinned) decode_strided(memory, fvf, vertices, vertex_count, decoded);
        decode_indices(memory, index_address, index_count, vertex_count, indices);
    } else {
        layout = fvf_layout(fvf);
        if (layout.stride == 0) throw GuestFault("unqualified D3D7 FVF");
        // The whole range is checked here because the bytes are later copied straight from the
        // memory base without further checks. The 64-bit product keeps a large vertex count from
        // wrapping.
        memory.check(vertices, uint64_t(vertex_count) * layout.stride, 1);
        // Plain FVF vertices are not decoded: their raw bytes go into the batch. Only the flags
        // and the number of coordinate sets are filled in, and the vertices of an earlier draw
        // must be cleared away.
        decoded.vertices.clear();
        decoded.rhw = layout.rhw;
        decoded.diffuse = layout.diffuse;
        decoded.specular = layout.specular;
        decoded.sets = layout.texcoord_count;
        if (indexed)
            decode_indices(memory, index_address, index_count, vertex_count, indices);
        else
            indices.clear();
    }
    // The skinning has taken the draw: the mesh it built and the meshes it retired go to the
    // renderer even when the draw is refused below, as it counts them written.
    Surface& target = surface(d.target);
    if (skinned && (!skin_draw.vertices.empty() || !skin_draw.retired.empty())) post_skin_mesh(target.window);
    // A locked target or texture refuses the draw.
    if (target.locked) return dderr_surfacebusy;
    for (uint32_t texture : d.state.textures)
        if (texture && surface(texture).locked) return dderr_surfacebusy;
    for (uint32_t stage = 0; stage < 2; ++stage) {
        const uint32_t texture = d.state.textures[stage];
        if (!texture) continue;
        // Binding checks cannot rule this out, as a surface bound as a texture may become the
        // target afterwards.
        if (texture == d.target) throw GuestFault("unqualified render-target texture feedback");
        const uint32_t* states = d.state.stage_states[stage];
        // The index must be below the number of coordinate sets: with one set, 0 passes and 1
        // faults. A stage whose colour operation is 1 is exempt.
        if (states[stage_colorop] != 1 && states[stage_texcoordindex] >= decoded.sets)
            throw GuestFault("D3D texture coordinate index exceeds FVF");
        ensure_gpu(texture);
    }
    // Wide menus: a full-screen fade darkens the side picture too, and a recognised menu tile may be
    // drawn from the wide picture.
    DrawItem fix;
    if (backdrops && backdrops->wide) {
        const uint32_t* states = d.state.render_states;
        // The fade is recognised by its form: pre-transformed vertices with a diffuse colour, no
        // texture, three to six vertices, and blending with factors 5 and 6. Slot 30 is left out,
        // as its vertices pointer leads to stream descriptions and not to vertices.
        if (slot != 30 && layout.rhw && layout.diffuse && !d.state.textures[0] && vertex_count >= 3 &&
            vertex_count <= 6 && states[render_alphablendenable] && states[render_srcblend] == 5 &&
            states[render_destblend] == 6)
            shade_backdrop(memory.base() + vertices, layout, vertex_count, target.image.width,
                           target.image.height);
        const uint32_t set = d.state.stage_states[0][stage_texcoordindex];
        if (d.state.textures[0] && set <= 1)
            backdrop_substitute(target.window, d.state.textures[0], set, fix);
    }

    ++perf_draws;
    ++draw_calls;
    if (d.state.textures[0] != last_texture) {
        ++texture_changes;
        last_texture = d.state.textures[0];
    }
    // Counted before the batch step, which passes the flag to queue_device_state. Draws that find
    // the state already queued do not add to the count.
    if (!d.state_queued) ++state_changes;
    const uint8_t* raw = slot == 30 ? nullptr : memory.base() + vertices;
    const size_t raw_size = slot == 30 ? 0 : size_t(vertex_count) * layout.stride;
    // The lambda borrows locals and guest memory by reference, so host->draw has to run it before
    // returning. Each offset is taken from a vector's size before this draw's data is appended to
    // it.
    host->draw(target.window, [&](DrawBatch& batch) {
        DrawItem item;
        item.state = queue_device_state(batch, d.state, object, d.state_queued, queued_state_device);
        item.target = d.target;
        item.primitive = primitive;
        // Without a substitution fix.textures[0] is 0, and the game's own texture is used. Only
        // stage 0 can be replaced.
        item.textures[0] = fix.textures[0] ? fix.textures[0] : d.state.textures[0];
        item.textures[1] = d.state.textures[1];
        item.uv_fix = fix.uv_fix;
        item.uv_set = fix.uv_set;
        std::copy(fix.uv_scale, fix.uv_scale + 2, item.uv_scale);
        std::copy(fix.uv_offset, fix.uv_offset + 2, item.uv_offset);
        std::copy(fix.widen, fix.widen + 2, item.widen);
        std::copy(fix.u_from_x, fix.u_from_x + 2, item.u_from_x);
        item.first_vertex = uint32_t(batch.vertices.size());
        item.vertex_count = vertex_count;
        if (raw) {
            item.fvf = fvf;
            item.raw_offset = uint32_t(batch.raw.size());
            batch.raw.insert(batch.raw.end(), raw, raw + raw_size);
        }
        item.first_index = uint32_t(batch.indices.size());
        item.index_count = uint32_t(indices.size());
        batch.indices.insert(batch.indices.end(), indices.begin(), indices.end());
        item.rhw = decoded.rhw;
        item.diffuse = decoded.diffuse;
        item.specular = decoded.specular;
        if (skinned) {
            // A bone takes twelve values, three rows of four, and the base counts rows: with two
            // bones already in the batch, 24 values give a base of 6.
            item.bone_base = uint32_t(batch.skin_rows.size() / 4);
            batch.skin_rows.insert(batch.skin_rows.end(), skin_draw.bones,
                                   skin_draw.bones + size_t(skin_draw.bone_count) * 12);
            item.bone_count = skin_draw.bone_count;
            item.skin_normalize = skin_draw.normalize;
            if (skin_draw.mesh) {
                item.skin_mesh = skin_draw.mesh;
                // Such a draw takes its vertices from its own mesh, so they count from 0 and not
                // from the end of the batch's vertices.
                item.first_vertex = 0;
                item.clamp[0] = item.clamp[1] = skin_draw.clamp;
                item.skin_color_on = skin_draw.color_on;
                std::memcpy(item.skin_color, skin_draw.color, sizeof item.skin_color);
            }
        }
        batch.vertices.insert(batch.vertices.end(), decoded.vertices.begin(), decoded.vertices.end());
        batch.items.push_back(item);
    });
    // From here on the renderer holds newer pixels than the guest's copy, which a later Lock has
    // to take into account.
    target.gpu_newer = true;
    return dd_ok;
}

} // namespace dravel
