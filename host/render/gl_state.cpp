// The translation of a device's fixed-function state into GL state and the program's uniforms. Only
// what changed since the last applied state is sent: the render states as one block, each matrix,
// the material, each light and the stage states on their own, and each texture's sampler settings
// are cached in its surface. Everything outside the subset the game uses stops the run.
#include "host/render/d3d_states.h"
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "runtime/errors.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

namespace dravel {

namespace {

using namespace d3d;

// Turns a Direct3D fixed-function state snapshot into GL calls and shader uniforms before a draw,
// using tables that map D3D's one-based values onto GL constants. The method apply drives the
// work: it compares the incoming state with applied_state_, hands changed blocks to
// apply_render_states and apply_stage_states, runs apply_textures for each item, and then records
// what it sent. The flags state_applied_ and textures_bound_ say whether the GL context still
// matches those records; once cleared, they make the next apply send the state or the bindings
// again. Values outside the accepted ranges raise GuestFault.
constexpr GLenum comparisons[8] = {GL_NEVER,   GL_LESS,     GL_EQUAL,  GL_LEQUAL,
                                   GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
// The entries stand in D3D's order and are looked up at the value minus one. GL_INCR and GL_DECR,
// which stop at the ends of the range, come before the pair that wraps round: value 4 gives
// GL_INCR, value 7 gives GL_INCR_WRAP.
constexpr GLenum stencil_operations[8] = {GL_KEEP, GL_ZERO,   GL_REPLACE,   GL_INCR,
                                          GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
constexpr GLenum blend_factors[11] = {GL_ZERO,
                                      GL_ONE,
                                      GL_SRC_COLOR,
                                      GL_ONE_MINUS_SRC_COLOR,
                                      GL_SRC_ALPHA,
                                      GL_ONE_MINUS_SRC_ALPHA,
                                      GL_DST_ALPHA,
                                      GL_ONE_MINUS_DST_ALPHA,
                                      GL_DST_COLOR,
                                      GL_ONE_MINUS_DST_COLOR,
                                      GL_SRC_ALPHA_SATURATE};
// The order matters beyond the lookup: apply_textures forces clamping by substituting value 3,
// which must keep landing on GL_CLAMP_TO_EDGE.
constexpr GLenum address_modes[4] = {GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER};

// The range test comes before the subtraction because the value is unsigned: 0 minus 1 would wrap
// to a huge index. Value 4 reads entry 3, GL_LEQUAL.
GLenum comparison(uint32_t value) {
    if (value < 1 || value > 8) throw GuestFault("invalid D3D comparison function");
    return comparisons[value - 1];
}

GLenum stencil_operation(uint32_t value) {
    if (value < 1 || value > 8) throw GuestFault("invalid D3D stencil operation");
    return stencil_operations[value - 1];
}

GLenum blend_factor(uint32_t value) {
    if (value < 1 || value > 11) throw GuestFault("unqualified D3D blend factor");
    return blend_factors[value - 1];
}

// Splits a packed colour with alpha in the top byte into red, green, blue, alpha order, each
// scaled to 0..1. For 0xFF804000 the result is about 0.502, 0.251, 0 and 1.
void colour_of(uint32_t argb, float* rgba) {
    rgba[0] = float((argb >> 16) & 0xFF) / 255.0f;
    rgba[1] = float((argb >> 8) & 0xFF) / 255.0f;
    rgba[2] = float(argb & 0xFF) / 255.0f;
    rgba[3] = float(argb >> 24) / 255.0f;
}

// Render states are stored as 32-bit integers even where D3D means a float, so the bits are
// copied, not converted: 0x3F800000 gives 1.0. The memcpy avoids the undefined behaviour of
// reading through a cast pointer.
float float_of(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

void switch_capability(GLenum capability, bool on) {
    if (on)
        glEnable(capability);
    else
        glDisable(capability);
}

bool same_light(const DeviceLight& a, const DeviceLight& b) {
    return std::memcmp(&a, &b, offsetof(DeviceLight, enabled)) == 0 && a.enabled == b.enabled;
}

// The per-light uniform names, made once for the process: their addresses key the uniform cache.
struct LightNames {
    // Indexed by light first and field second, so apply can take one light's eight names as a row.
    // The second index follows the order of light_fields, and apply uses those positions as plain
    // numbers, so the two must change together.
    std::string names[8][8];
};
const char* const light_fields[8] = {"lightType",     "lightDiffuse",   "lightAmbient",     "lightSpecular",
                                     "lightPosition", "lightDirection", "lightAttenuation", "lightSpot"};

const LightNames& light_names() {
    static std::once_flag once;
    static LightNames* names = nullptr;
    // Built under call_once, so threads arriving together still get a single table. The object is
    // never deleted, which keeps the string addresses valid until the process ends. Light 2, field
    // 0 becomes "lightType[2]".
    std::call_once(once, [] {
        names = new LightNames;
        for (int light = 0; light < 8; ++light)
            for (int field = 0; field < 8; ++field)
                names->names[light][field] =
                    std::string(light_fields[field]) + "[" + std::to_string(light) + "]";
    });
    return *names;
}

} // namespace

// Brings GL into line with one draw's state. A target without a framebuffer, such as a depth
// surface, or an empty viewport is refused before any GL call. The records in applied_state_ and
// its companions stay at their old values until the end, because each comparison on the way reads
// them.
void GlRenderer::apply(const DrawItem& item, const RenderState& state, const Surface& target) {
    const DeviceViewport& viewport = state.viewport;
    if (target.framebuffer == 0 || viewport.width == 0 || viewport.height == 0)
        throw GuestFault("invalid D3D drawing target or viewport");
    ++apply_count_;
    // When forced is set, every comparison below is bypassed and the values are sent regardless of
    // the records. It starts true after an operation that cleared state_applied_, since GL
    // bindings may then differ from what was recorded.
    bool forced = !state_applied_;
    if (forced) {
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
        glDisable(GL_SCISSOR_TEST);
        glFrontFace(GL_CCW);
        glUseProgram(program_);
        // Samplers are given texture unit numbers, not texture names. Units 0 and 1 belong to the
        // two texture stages; 2 and 3 are set aside for the other two samplers.
        glUniform1i(uniform("texture0"), 0);
        glUniform1i(uniform("texture1"), 1);
        glUniform1i(uniform("groundLight"), 2);
        glUniform1i(uniform("boneRows"), 3);
        glActiveTexture(GL_TEXTURE0);
        // The recorded unit is set together with glActiveTexture so that the two agree before
        // apply_textures starts switching units.
        active_unit_ = 0;
    } else if (applied_framebuffer_ != target.framebuffer || applied_stencil_bits_ != target.stencil_bits) {
        // A new target forces a full send because the viewport depends on its scale and the
        // stencil check in apply_render_states depends on its stencil bits. The stencil count is
        // compared as well, as the same framebuffer can receive another depth attachment.
        glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
        forced = true;
    }
    const RenderState& last = applied_state_;
    const DeviceViewport& last_viewport = last.viewport;
    if (forced || viewport.x != last_viewport.x || viewport.y != last_viewport.y ||
        viewport.width != last_viewport.width || viewport.height != last_viewport.height) {
        // GL works in the target's enlarged pixels, while the uniform keeps the caller's units.
        // With scale 2, a viewport at x 10 and width 320 gives glViewport 20 and 640, but the
        // shader still receives 10 and 320. The 64-bit factor makes the products 64-bit too.
        const int64_t s = target.scale;
        glViewport(GLint(viewport.x * s), GLint(viewport.y * s), GLsizei(viewport.width * s),
                   GLsizei(viewport.height * s));
        glUniform4f(uniform("viewport"), float(viewport.x), float(viewport.y), float(viewport.width),
                    float(viewport.height));
    }
    // The bias lies outside RenderState, so it needs its own record of the last value sent.
    if (forced || item_bias_ != sent_bias_) {
        glUniform1f(uniform("pixelBias"), item_bias_);
        sent_bias_ = item_bias_;
    }
    if (forced || viewport.min_z != last_viewport.min_z || viewport.max_z != last_viewport.max_z)
        glDepthRange(viewport.min_z, viewport.max_z);
    if (forced || std::memcmp(state.render_states, last.render_states, sizeof state.render_states) != 0)
        apply_render_states(state, target);
    static const char* const matrices[5] = {"world", "view", "projection", "texMatrix0", "texMatrix1"};
    for (int m = 0; m < 5; ++m)
        if (forced || std::memcmp(state.transforms[m], last.transforms[m], sizeof state.transforms[m]) != 0)
            glUniformMatrix4fv(uniform(matrices[m]), 1, GL_FALSE, state.transforms[m]);
    if (forced || item.rhw != applied_rhw_) glUniform1i(uniform("transformed"), item.rhw);
    if (forced || item.diffuse != applied_diffuse_) glUniform1i(uniform("hasDiffuse"), item.diffuse);
    if (forced || item.specular != applied_specular_) glUniform1i(uniform("hasSpecular"), item.specular);
    const DeviceMaterial& material = state.material;
    // One call sends four vectors starting at diffuse, so it relies on sixteen consecutive floats
    // from there. The comparison stops at power, which has a uniform of its own.
    if (forced || std::memcmp(&material, &last.material, offsetof(DeviceMaterial, power)) != 0)
        glUniform4fv(uniform("material[0]"), 4, material.diffuse);
    if (forced || material.power != last.material.power) glUniform1f(uniform("power"), material.power);
    const LightNames& names = light_names();
    for (int i = 0; i < 8; ++i) {
        const DeviceLight& light = state.lights[i];
        if (!forced && same_light(light, last.lights[i])) continue;
        const std::string* name = names.names[i];
        // A disabled light is sent as type 0, so its type uniform alone tells the shader to ignore
        // it.
        glUniform1i(uniform(name[0].c_str()), light.enabled ? GLint(light.type) : 0);
        glUniform4fv(uniform(name[1].c_str()), 1, light.diffuse);
        glUniform4fv(uniform(name[2].c_str()), 1, light.ambient);
        glUniform4fv(uniform(name[3].c_str()), 1, light.specular);
        glUniform3fv(uniform(name[4].c_str()), 1, light.position);
        glUniform3fv(uniform(name[5].c_str()), 1, light.direction);
        glUniform3f(uniform(name[6].c_str()), light.attenuation0, light.attenuation1, light.attenuation2);
        glUniform4f(uniform(name[7].c_str()), light.range, light.falloff, light.theta, light.phi);
    }
    if (forced || std::memcmp(state.stage_states, last.stage_states, sizeof state.stage_states) != 0)
        apply_stage_states(state);
    const bool bound[2] = {item.textures[0] != 0, item.textures[1] != 0};
    if (forced || bound[0] != applied_bound_[0] || bound[1] != applied_bound_[1])
        glUniform2i(uniform("textureBound"), bound[0], bound[1]);
    // Called for each draw, whatever the comparisons found, because the item's textures and their
    // samplers are tracked separately. It must run before state_applied_ becomes true: it reads
    // that flag to decide whether recorded bindings can be relied on.
    apply_textures(item, state);
    applied_framebuffer_ = target.framebuffer;
    applied_stencil_bits_ = target.stencil_bits;
    applied_state_ = state;
    applied_rhw_ = item.rhw;
    applied_diffuse_ = item.diffuse;
    applied_specular_ = item.specular;
    applied_bound_[0] = bound[0];
    applied_bound_[1] = bound[1];
    state_applied_ = true;
    textures_bound_ = true;
}

// Sends the whole block whenever one value in it differs. It needs the target as well as the
// state, because stencil testing is accepted only where stencil bits are attached.
void GlRenderer::apply_render_states(const RenderState& state, const Surface& target) {
    const uint32_t* rs = state.render_states;
    if (rs[rs_zenable] > 1 || rs[rs_fillmode] < 1 || rs[rs_fillmode] > 3 || rs[rs_cullmode] < 1 ||
        rs[rs_cullmode] > 3)
        throw GuestFault("unqualified D3D raster/depth state");
    if (rs[rs_clipplaneenable] != 0 || rs[rs_rangefogenable] != 0 || rs[rs_zbias] != 0)
        throw GuestFault("unqualified D3D clipping-plane, range-fog or depth-bias state");
    // The alpha function is checked only while the test is on. The depth function gets no such
    // leave: comparison checks it below even when depth testing is off.
    if (rs[rs_alphatestenable] != 0 && (rs[rs_alphafunc] < 1 || rs[rs_alphafunc] > 8))
        throw GuestFault("invalid D3D comparison function");

    switch_capability(GL_DITHER, rs[rs_ditherenable] != 0);
    switch_capability(GL_DEPTH_TEST, rs[rs_zenable] != 0);
    glDepthFunc(comparison(rs[rs_zfunc]));
    glDepthMask(rs[rs_zwriteenable] != 0 ? GL_TRUE : GL_FALSE);
    if (rs[rs_stencilenable] != 0) {
        if (target.stencil_bits == 0) throw GuestFault("stencil testing requires an attached stencil buffer");
        // All four values are translated before stencil testing is enabled, so an invalid one
        // throws before the stencil settings change. Reference and masks are cut to eight bits:
        // 0x1FF becomes 0xFF.
        const GLenum function = comparison(rs[rs_stencilfunc]);
        const GLenum fail = stencil_operation(rs[rs_stencilfail]);
        const GLenum depth_fail = stencil_operation(rs[rs_stencilzfail]);
        const GLenum pass = stencil_operation(rs[rs_stencilpass]);
        glEnable(GL_STENCIL_TEST);
        glStencilFunc(function, GLint(rs[rs_stencilref] & 0xFF), rs[rs_stencilmask] & 0xFF);
        glStencilMask(rs[rs_stencilwritemask] & 0xFF);
        glStencilOp(fail, depth_fail, pass);
    } else {
        glDisable(GL_STENCIL_TEST);
    }
    if (rs[rs_alphablendenable] != 0) {
        const GLenum source = blend_factor(rs[rs_srcblend]);
        const GLenum destination = blend_factor(rs[rs_destblend]);
        glEnable(GL_BLEND);
        glBlendFunc(source, destination);
    } else {
        glDisable(GL_BLEND);
    }
    if (rs[rs_cullmode] == 1) {
        glDisable(GL_CULL_FACE);
    } else {
        glEnable(GL_CULL_FACE);
        // D3D's value 2 culls clockwise triangles. Pictures are stored top row first, so what is
        // clockwise in the picture is counter-clockwise in GL's coordinates, and that is the front
        // face set by glFrontFace(GL_CCW) in apply.
        glCullFace(rs[rs_cullmode] == 2 ? GL_FRONT : GL_BACK);
    }
    static constexpr GLenum fills[3] = {GL_POINT, GL_LINE, GL_FILL};
    glPolygonMode(GL_FRONT_AND_BACK, fills[rs[rs_fillmode] - 1]);

    glUniform1i(uniform("lighting"), GLint(rs[rs_lighting]));
    glUniform1i(uniform("colorVertex"), GLint(rs[rs_colorvertex]));
    glUniform1i(uniform("normalizeNormals"), GLint(rs[rs_normalizenormals]));
    glUniform1i(uniform("localViewer"), GLint(rs[rs_localviewer]));
    glUniform1i(uniform("specularEnable"), GLint(rs[rs_specularenable]));
    glUniform4i(uniform("materialSources"), GLint(rs[rs_diffusematerialsource]),
                GLint(rs[rs_ambientmaterialsource]), GLint(rs[rs_specularmaterialsource]),
                GLint(rs[rs_emissivematerialsource]));
    float colour[4];
    colour_of(rs[rs_ambient], colour);
    glUniform4fv(uniform("globalAmbient"), 1, colour);
    colour_of(rs[rs_texturefactor], colour);
    glUniform4fv(uniform("textureFactor"), 1, colour);
    glUniform1i(uniform("alphaTest"), GLint(rs[rs_alphatestenable]));
    glUniform1i(uniform("alphaFunction"), GLint(rs[rs_alphafunc]));
    glUniform1f(uniform("alphaReference"), float(rs[rs_alpharef] & 0xFF) / 255.0f);
    glUniform1i(uniform("fogEnable"), GLint(rs[rs_fogenable]));
    // The table fog mode takes precedence; the vertex mode is used when the table mode is 0.
    glUniform1i(uniform("fogMode"),
                GLint(rs[rs_fogtablemode] != 0 ? rs[rs_fogtablemode] : rs[rs_fogvertexmode]));
    colour_of(rs[rs_fogcolor], colour);
    glUniform4fv(uniform("fogColor"), 1, colour);
    // Reads three neighbouring states, which in D3D's numbering are fog start, end and density,
    // each held as float bits.
    glUniform3f(uniform("fogParameters"), float_of(rs[rs_fogstart]), float_of(rs[rs_fogstart + 1]),
                float_of(rs[rs_fogstart + 2]));
}

// Both stages are validated, whether or not a texture is bound to them. Each uniform is a pair
// with stage 0 in the first component and stage 1 in the second.
void GlRenderer::apply_stage_states(const RenderState& state) {
    const uint32_t(*ss)[RenderState::stage_state_count] = state.stage_states;
    for (int t = 0; t < 2; ++t) {
        for (uint32_t op : {ss[t][tss_colorop], ss[t][tss_alphaop]})
            if (op < 1 || op > 16) throw GuestFault("unqualified D3D texture operation");
        // The low four bits select the source, 0 to 4, and bits 16 and 32 are modifiers. So 0x12
        // passes, 0x25 fails because its source is 5, and 64 fails the first test.
        for (uint32_t arg :
             {ss[t][tss_colorarg1], ss[t][tss_colorarg2], ss[t][tss_alphaarg1], ss[t][tss_alphaarg2]})
            if (arg > 63 || (arg & 15) > 4) throw GuestFault("unqualified D3D texture argument");
    }
    glUniform2i(uniform("texCount"), GLint(ss[0][tss_texturetransformflags]),
                GLint(ss[1][tss_texturetransformflags]));
    const std::pair<const char*, uint32_t> stage_uniforms[6] = {
        {"colorOp", tss_colorop},     {"alphaOp", tss_alphaop},     {"colorArg1", tss_colorarg1},
        {"colorArg2", tss_colorarg2}, {"alphaArg1", tss_alphaarg1}, {"alphaArg2", tss_alphaarg2},
    };
    for (const auto& [name, index] : stage_uniforms)
        glUniform2i(uniform(name), GLint(ss[0][index]), GLint(ss[1][index]));
    // Refuses coordinate sets above 1 and also D3D's generated coordinates, whose flags sit in the
    // high half of the value.
    if (ss[0][tss_texcoordindex] > 1 || ss[1][tss_texcoordindex] > 1)
        throw GuestFault("unqualified generated texture coordinates");
    glUniform2i(uniform("coordinate"), GLint(ss[0][tss_texcoordindex]), GLint(ss[1][tss_texcoordindex]));
}

// Binds each stage's texture and updates its sampler settings where they differ. An id of 0 means
// no texture: name 0 is bound and the settings are skipped. An unknown id throws in find.
void GlRenderer::apply_textures(const DrawItem& item, const RenderState& state) {
    for (uint32_t t = 0; t < 2; ++t) {
        Surface* surface = item.textures[t] != 0 ? &find(item.textures[t]) : nullptr;
        const uint32_t name = surface ? surface->texture : 0;
        // The recorded name is believed only while both flags hold, as surface operations bind
        // textures of their own.
        if (!state_applied_ || !textures_bound_ || name != unit_texture_[t]) {
            active_unit(t);
            glBindTexture(GL_TEXTURE_2D, name);
            unit_texture_[t] = name;
        }
        if (!surface) continue;
        const uint32_t* ss = state.stage_states[t];
        const uint32_t mag = ss[tss_magfilter], min = ss[tss_minfilter];
        const uint32_t transform = ss[tss_texturetransformflags];
        if (mag < 1 || mag > 2 || min < 1 || min > 2 || (transform != 0 && transform != 2))
            throw GuestFault("unqualified D3D texture filtering or transform");
        // Each stage has eight bits in item_clamp_; bit 0 clamps u and bit 1 clamps v. With
        // 0x0200, stage 0 keeps its own modes, while stage 1 shifts down to 2 and clamps v alone.
        const uint32_t clamp = item_clamp_ >> (8 * t);
        const uint32_t u = clamp & 1 ? 3 : ss[tss_addressu];
        const uint32_t v = clamp & 2 ? 3 : ss[tss_addressv];
        const uint32_t border = ss[tss_bordercolor];
        SamplerCache& cache = surface->sampler;
        // GL keeps these settings in the texture object, so the cache lives in the surface and
        // survives rebinding. It holds the modes after forced clamping, so a change of item_clamp_
        // is noticed.
        if (cache.valid && cache.mag_filter == mag && cache.min_filter == min && cache.address_u == u &&
            cache.address_v == v && cache.border_colour == border)
            continue;
        if (u < 1 || u > 4 || v < 1 || v > 4) throw GuestFault("unqualified D3D texture address mode");
        // The unit is selected again because the bind above may have been skipped, and
        // glTexParameteri acts on the texture of the active unit.
        active_unit(t);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag == 1 ? GL_NEAREST : GL_LINEAR);
        GLenum minification = min == 1 ? GL_NEAREST : GL_LINEAR;
        // Surfaces with a reduced chain use the mipmapped filters; on one without, they would
        // leave the texture incomplete.
        if (surface->mip_levels > 0)
            minification = min == 1 ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(minification));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(address_modes[u - 1]));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(address_modes[v - 1]));
        float colour[4];
        colour_of(border, colour);
        glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, colour);
        cache = {mag, min, u, v, border, true};
    }
}

} // namespace dravel
