// Direct3D 7's numbers of the render states and texture-stage states that the draw records carry
// and the renderer reads (RenderState::render_states and stage_states are indexed by them).
#pragma once

#include <cstdint>

namespace dravel::d3d {

// Used directly as array indices, so a number must stay below render_state_count: with 153 words,
// rs_clipplaneenable at 152 takes the last one.
enum RenderStateNumber : uint32_t {
    rs_zenable = 7,
    rs_fillmode = 8,
    rs_shademode = 9,
    rs_zwriteenable = 14,
    rs_alphatestenable = 15,
    rs_srcblend = 19,
    rs_destblend = 20,
    rs_cullmode = 22,
    rs_zfunc = 23,
    rs_alpharef = 24,
    rs_alphafunc = 25,
    rs_ditherenable = 26,
    rs_alphablendenable = 27,
    rs_fogenable = 28,
    rs_specularenable = 29,
    rs_fogcolor = 34,
    rs_fogtablemode = 35,
    rs_fogstart = 36,
    // The state words are integers, but this one and rs_fogdensity carry the bits of a float:
    // default_render_state stores 1.0f in both through a bit cast, not as the number 1.
    rs_fogend = 37,
    rs_fogdensity = 38,
    rs_zbias = 47,
    rs_rangefogenable = 48,
    rs_stencilenable = 52,
    rs_stencilfail = 53,
    rs_stencilzfail = 54,
    rs_stencilpass = 55,
    rs_stencilfunc = 56,
    rs_stencilref = 57,
    rs_stencilmask = 58,
    rs_stencilwritemask = 59,
    rs_texturefactor = 60,
    rs_clipping = 136,
    rs_lighting = 137,
    rs_ambient = 139,
    rs_fogvertexmode = 140,
    rs_colorvertex = 141,
    rs_localviewer = 142,
    rs_normalizenormals = 143,
    rs_diffusematerialsource = 145,
    rs_specularmaterialsource = 146,
    rs_ambientmaterialsource = 147,
    rs_emissivematerialsource = 148,
    rs_clipplaneenable = 152,
};

// Each of the two stages has its own row of 25 words, so 24 is the highest usable index; a larger
// one needs stage_state_count raised as well.
enum StageStateNumber : uint32_t {
    tss_colorop = 1,
    tss_colorarg1 = 2,
    tss_colorarg2 = 3,
    tss_alphaop = 4,
    tss_alphaarg1 = 5,
    tss_alphaarg2 = 6,
    tss_texcoordindex = 11,
    tss_address = 12,
    tss_addressu = 13,
    tss_addressv = 14,
    tss_bordercolor = 15,
    tss_magfilter = 16,
    tss_minfilter = 17,
    tss_mipfilter = 18,
    tss_maxanisotropy = 21,
    tss_texturetransformflags = 24,
};

} // namespace dravel::d3d
