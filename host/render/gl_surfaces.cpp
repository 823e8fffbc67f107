// Render surfaces: colour textures with a framebuffer and depth renderbuffers, named by the caller's
// ids, with uploads, read-back, copies, clears and texture replacement. Storage is top-down: texel
// row 0 holds the picture's top row, so the caller's rectangles are used as GL coordinates once
// multiplied by the scale. Every size and offset is worked out in 64 bits, so that no caller's
// value can wrap past a check.
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "runtime/errors.h"

#include <algorithm>
#include <limits>

namespace dravel {

namespace {

// Owns the GL objects behind numbered surfaces and moves pixels in and out of them. A surface is
// either a colour texture with its framebuffer or a depth renderbuffer, and attach_depth joins the
// two. Callers give unscaled sizes, while the storage is larger by the surface's scale, so uploads
// and reads of scaled surfaces pass through a shared staging texture. Operations that disturb
// bindings clear state_applied_ or textures_bound_, which makes the next draw send its state
// again. A surface enters surfaces_ once its storage is complete.
constexpr uint32_t most_surface_scale = 8;
// Also bounds the mip chain: a scale of 16 gives four reduced levels.
constexpr uint32_t most_replacement_scale = 16;

GLint gl_integer(GLenum name) {
    // Starts at 0 because a failed query leaves the variable untouched. Used as a size limit, 0
    // then rejects every surface.
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

// Errors left by earlier work must not be laid to the next operation's charge.
void drain_gl_errors() {
    // GL can hold several error flags and each call returns and clears one, so a single call might
    // leave some behind.
    while (glGetError() != GL_NO_ERROR) {
    }
}

// Saturates instead of truncating, so a huge scaled coordinate stays at the edge of the GLint
// range and does not come back with another sign.
GLint clamp_to_gl(int64_t value) {
    return GLint(
        std::clamp<int64_t>(value, std::numeric_limits<GLint>::min(), std::numeric_limits<GLint>::max()));
}

// The largest n with 2^n <= scale.
uint32_t mip_levels_of(uint32_t scale) {
    uint32_t levels = 0;
    // Scale 4 passes 2 and 4 and stops at 8, giving 2 levels; scale 6 also gives 2, and scale 1
    // gives none. The last level is therefore at least as large as the unscaled picture. The shift
    // is done in 64 bits so it can't overflow for large scales.
    while ((uint64_t(2) << levels) <= scale)
        ++levels;
    return levels;
}

// One level of a box-filtered chain: each texel averages the 2 x 2 block above it, the last row
// and column repeated where the level is odd.
std::vector<uint8_t> reduce(const std::vector<uint8_t>& source, uint32_t width, uint32_t height,
                            uint32_t& reduced_width, uint32_t& reduced_height) {
    // Halves round down but never reach 0, which matches the level sizes colour_storage allocates.
    // A width of 5 becomes 2.
    reduced_width = std::max(1u, width / 2);
    reduced_height = std::max(1u, height / 2);
    std::vector<uint8_t> result(size_t(reduced_width) * reduced_height * 4);
    for (uint32_t y = 0; y < reduced_height; ++y) {
        // The clamp matters when a side is 1 texel long: both samples then fall on the same row or
        // column, and nothing is read past the end of the source.
        const uint32_t y0 = std::min(2 * y, height - 1), y1 = std::min(2 * y + 1, height - 1);
        for (uint32_t x = 0; x < reduced_width; ++x) {
            const uint32_t x0 = std::min(2 * x, width - 1), x1 = std::min(2 * x + 1, width - 1);
            for (uint32_t c = 0; c < 4; ++c) {
                auto at = [&](uint32_t sx, uint32_t sy) {
                    return uint32_t(source[(size_t(sy) * width + sx) * 4 + c]);
                };
                // Adding 2 before the shift rounds to nearest: 1, 2, 2 and 2 sum to 7, and 9 >> 2
                // gives 2, where plain truncation would give 1. The sum is at most 1022 and fits
                // easily.
                result[(size_t(y) * reduced_width + x) * 4 + c] =
                    uint8_t((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) >> 2);
            }
        }
    }
    return result;
}

} // namespace

// The lenient lookup: an unknown id gives null, where find throws. The pointer leads into
// surfaces_ and must not be kept past destroy_surface for that id.
const GlRenderer::Surface* GlRenderer::surface(uint32_t id) const {
    auto found = surfaces_.find(id);
    return found == surfaces_.end() ? nullptr : &found->second;
}

GlRenderer::Surface& GlRenderer::find(uint32_t id) {
    auto found = surfaces_.find(id);
    if (found == surfaces_.end()) throw GuestFault("unknown native rendering surface");
    return found->second;
}

// Serves colour and depth surfaces alike, because GL ignores the name 0 in these calls. It neither
// clears the fields nor touches the map; that is left to the caller.
void GlRenderer::delete_objects(const Surface& surface) {
    glDeleteFramebuffers(1, &surface.framebuffer);
    glDeleteTextures(1, &surface.texture);
    glDeleteRenderbuffers(1, &surface.renderbuffer);
}

// Creates the texture and framebuffer for a surface whose size, scale and mip_levels are already
// set. Callers must have checked the scaled size against GL's limit first, as it is narrowed here.
// Null rgba leaves the contents undefined. The new names overwrite those in the struct without
// deleting them, which lets replace pass a copy of a live surface.
void GlRenderer::colour_storage(Surface& surface, const std::vector<uint8_t>* rgba) {
    textures_bound_ = false;
    const GLsizei width = GLsizei(surface.width * surface.scale),
                  height = GLsizei(surface.height * surface.scale);
    glGenTextures(1, &surface.texture);
    glBindTexture(GL_TEXTURE_2D, surface.texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    const void* pixels = rgba ? rgba->data() : nullptr;
    if (surface.mip_levels == 0) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        // Without this limit GL expects a chain down to 1 x 1 and treats the shorter one as
        // incomplete when a mipmapped filter is used.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, GLint(surface.mip_levels));
        for (uint32_t level = 0; level <= surface.mip_levels; ++level)
            glTexImage2D(GL_TEXTURE_2D, GLint(level), GL_RGBA8, std::max(1, width >> level),
                         std::max(1, height >> level), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (pixels) glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    // GL's default minification filter needs mipmaps, so a texture with a single level would be
    // incomplete until apply_textures set its filters.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    if (surface.mip_levels > 0) {
        if (rgba) {
            std::vector<uint8_t> level_pixels;
            const std::vector<uint8_t>* above = rgba;
            uint32_t level_width = uint32_t(width), level_height = uint32_t(height);
            for (uint32_t level = 1; level <= surface.mip_levels; ++level) {
                uint32_t reduced_width = 0, reduced_height = 0;
                // From the second level on, above points at level_pixels itself. That works
                // because reduce returns a separate vector, finished before the assignment
                // replaces its own source.
                level_pixels = reduce(*above, level_width, level_height, reduced_width, reduced_height);
                glTexSubImage2D(GL_TEXTURE_2D, GLint(level), 0, 0, GLsizei(reduced_width),
                                GLsizei(reduced_height), GL_RGBA, GL_UNSIGNED_BYTE, level_pixels.data());
                above = &level_pixels;
                level_width = reduced_width;
                level_height = reduced_height;
            }
        } else {
            glGenerateMipmap(GL_TEXTURE_2D);
        }
    }
    glGenFramebuffers(1, &surface.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, surface.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, surface.texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        // Nothing refers to the surface yet, so its new objects are deleted here and the names
        // zeroed before the throw.
        delete_objects(surface);
        surface.texture = surface.framebuffer = 0;
        throw GuestFault("incomplete native color surface");
    }
}

// Keeps one staging texture and reallocates it when the requested size differs from the last. When
// the size matches it returns without binding anything, so callers must bind the texture or
// framebuffer they need themselves.
void GlRenderer::prepare_staging(uint32_t width, uint32_t height) {
    if (staging_texture_ == 0) {
        glGenTextures(1, &staging_texture_);
        glBindTexture(GL_TEXTURE_2D, staging_texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glGenFramebuffers(1, &staging_framebuffer_);
    }
    if (width == staging_width_ && height == staging_height_) return;
    textures_bound_ = false;
    glBindTexture(GL_TEXTURE_2D, staging_texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 nullptr);
    glBindFramebuffer(GL_FRAMEBUFFER, staging_framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, staging_texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw GuestFault("incomplete native staging surface");
    // Recorded after the completeness check, so a size that failed is not mistaken for one that is
    // ready.
    staging_width_ = width;
    staging_height_ = height;
}

void GlRenderer::create_surface(uint32_t id, uint32_t width, uint32_t height, RenderFormat format,
                                uint32_t scale) {
    make_current();
    const bool known_format = format == RenderFormat::colour || format == RenderFormat::depth ||
                              format == RenderFormat::depth_stencil;
    if (width == 0 || height == 0 || scale < 1 || scale > most_surface_scale || !known_format ||
        surfaces_.count(id))
        throw GuestFault("invalid native rendering surface");
    const bool depth = format != RenderFormat::colour;
    // Depth lives in a renderbuffer and colour in a texture, and GL limits the two separately. The
    // limit applies to the scaled size: 1024 at scale 8 needs 8192.
    const uint64_t limit = uint64_t(gl_integer(depth ? GL_MAX_RENDERBUFFER_SIZE : GL_MAX_TEXTURE_SIZE));
    if (uint64_t(width) * scale > limit || uint64_t(height) * scale > limit)
        throw GuestFault("surface exceeds GL limits");
    state_applied_ = false;
    Surface surface;
    surface.width = width;
    surface.height = height;
    surface.scale = scale;
    if (depth) {
        const bool stencil = format == RenderFormat::depth_stencil;
        glGenRenderbuffers(1, &surface.renderbuffer);
        glBindRenderbuffer(GL_RENDERBUFFER, surface.renderbuffer);
        glRenderbufferStorage(GL_RENDERBUFFER, stencil ? GL_DEPTH24_STENCIL8 : GL_DEPTH_COMPONENT16,
                              GLsizei(width * scale), GLsizei(height * scale));
        GLint depth_bits = 0, stencil_bits = 0;
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_DEPTH_SIZE, &depth_bits);
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_STENCIL_SIZE, &stencil_bits);
        // GL may choose another precision than the one requested, so the real sizes are read back.
        // The combined format must have at least 24 depth and 8 stencil bits, the plain one at
        // least 16 depth bits.
        if (depth_bits < (stencil ? 24 : 16) || stencil_bits < (stencil ? 8 : 0)) {
            glDeleteRenderbuffers(1, &surface.renderbuffer);
            throw GuestFault("GL depth/stencil storage does not satisfy the advertised format");
        }
        surface.stencil_bits = uint32_t(stencil_bits);
    } else {
        colour_storage(surface, nullptr);
    }
    surfaces_.emplace(id, surface);
}

// Swaps a colour surface's storage for a picture at another scale while its id and unscaled size
// stay the same. The pixels must fill the new storage exactly: a 64 x 32 surface at scale 4 needs
// 256 x 128 x 4, or 131072 bytes.
void GlRenderer::replace(uint32_t id, uint32_t scale, const std::vector<uint8_t>& rgba) {
    make_current();
    Surface& surface = find(id);
    const uint64_t storage_width = uint64_t(surface.width) * scale,
                   storage_height = uint64_t(surface.height) * scale;
    if (scale < 1 || scale > most_replacement_scale || surface.texture == 0 || surface.renderbuffer != 0 ||
        uint64_t(rgba.size()) != storage_width * storage_height * 4)
        throw GuestFault("invalid native texture replacement");
    const uint64_t limit = uint64_t(gl_integer(GL_MAX_TEXTURE_SIZE));
    if (storage_width > limit || storage_height > limit)
        throw GuestFault("texture replacement exceeds GL limits");
    state_applied_ = false;
    // The error check after colour_storage should see this replacement's errors alone, such as
    // running out of memory.
    drain_gl_errors();
    // The new storage is made beside the old, so that a failure leaves the surface as it was.
    Surface fresh = surface;
    fresh.scale = scale;
    fresh.mip_levels = mip_levels_of(scale);
    // The new texture object starts with its own filter and wrap settings, so the copied cache
    // would wrongly tell apply_textures that nothing needs sending.
    fresh.sampler.valid = false;
    fresh.stencil_bits = 0; // the new framebuffer has no depth attachment
    colour_storage(fresh, &rgba);
    if (glGetError() != GL_NO_ERROR) {
        delete_objects(fresh);
        throw GuestFault("native texture replacement failed");
    }
    // Old and new storage exist together until this point. The old objects go first because the
    // assignment overwrites their names.
    delete_objects(surface);
    surface = fresh;
}

void GlRenderer::destroy_surface(uint32_t id) {
    make_current();
    Surface& surface = find(id);
    state_applied_ = false;
    // GL may give a deleted texture's name to a new one, and the name recorded for a unit would
    // then seem to match. Clearing the flag forces a fresh bind.
    textures_bound_ = false;
    delete_objects(surface);
    // Erased last, because surface is a reference into the map and its GL names are needed for the
    // deletion.
    surfaces_.erase(id);
}

// Size and scale must both match, so that one depth sample lies under each colour texel. Calling
// it again replaces the previous attachment.
void GlRenderer::attach_depth(uint32_t colour_id, uint32_t depth_id) {
    make_current();
    Surface& colour = find(colour_id);
    const Surface& depth = find(depth_id);
    if (colour.framebuffer == 0 || depth.renderbuffer == 0 || colour.width != depth.width ||
        colour.height != depth.height || colour.scale != depth.scale)
        throw GuestFault("invalid depth attachment");
    state_applied_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, colour.framebuffer);
    // Clears depth and stencil together first. Otherwise, moving from a combined buffer to a plain
    // depth one would leave the old stencil attached.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER,
                              depth.stencil_bits ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT,
                              GL_RENDERBUFFER, depth.renderbuffer);
    // Copied to the colour surface because apply_render_states and clear look there to decide
    // whether stencil work is allowed.
    colour.stencil_bits = depth.stencil_bits;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        throw GuestFault("incomplete native depth attachment");
}

void GlRenderer::upload(uint32_t id, const std::vector<uint8_t>& rgba, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height) {
    make_current();
    Surface& surface = find(id);
    // Zero stands for the surface's full width or height. The matching offset must then be 0 as
    // well, or the bounds check below fails.
    if (width == 0) width = surface.width;
    if (height == 0) height = surface.height;
    if (surface.texture == 0 || uint64_t(x) + width > surface.width ||
        uint64_t(y) + height > surface.height || uint64_t(rgba.size()) != uint64_t(width) * height * 4)
        throw GuestFault("invalid RGBA surface upload");
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (surface.scale == 1) {
        // Straight into the texture on the active unit: only the draw path's texture bindings change.
        textures_bound_ = false;
        glBindTexture(GL_TEXTURE_2D, surface.texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(x), GLint(y), GLsizei(width), GLsizei(height), GL_RGBA,
                        GL_UNSIGNED_BYTE, rgba.data());
        return;
    }
    // Scaled surfaces take a detour: the pixels go into staging at their own size and a blit
    // enlarges them. That changes framebuffer bindings, so the whole state must be sent again,
    // unlike on the direct path above.
    state_applied_ = false;
    prepare_staging(width, height);
    textures_bound_ = false;
    glBindTexture(GL_TEXTURE_2D, staging_texture_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE,
                    rgba.data());
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, staging_framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, surface.framebuffer);
    const GLint s = GLint(surface.scale);
    // Nearest filtering turns each source texel into an s x s block. At scale 4, an upload at x 3
    // with width 2 fills columns 12 up to 20.
    glBlitFramebuffer(0, 0, GLint(width), GLint(height), GLint(x) * s, GLint(y) * s, GLint(x + width) * s,
                      GLint(y + height) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // The blit writes level 0 alone, so the smaller levels are rebuilt from it.
    if (surface.mip_levels > 0) {
        glBindTexture(GL_TEXTURE_2D, surface.texture);
        glGenerateMipmap(GL_TEXTURE_2D);
    }
}

// Returns the picture at its unscaled size, four bytes per texel, top row first. Depth surfaces
// have no framebuffer and are refused.
std::vector<uint8_t> GlRenderer::read(uint32_t id) {
    make_current();
    const Surface& surface = find(id);
    if (surface.framebuffer == 0) throw GuestFault("unqualified depth surface readback");
    state_applied_ = false;
    if (surface.scale == 1) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, surface.framebuffer);
    } else {
        prepare_staging(surface.width, surface.height);
        // Blits obey the scissor test, so one left on could cut the picture.
        glDisable(GL_SCISSOR_TEST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, surface.framebuffer);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, staging_framebuffer_);
        // Shrinks the picture with linear filtering. At scale 2 each result falls in the middle of
        // a 2 x 2 block and so averages its four texels.
        glBlitFramebuffer(0, 0, GLint(surface.width * surface.scale), GLint(surface.height * surface.scale),
                          0, 0, GLint(surface.width), GLint(surface.height), GL_COLOR_BUFFER_BIT, GL_LINEAR);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, staging_framebuffer_);
    }
    std::vector<uint8_t> pixels(size_t(surface.width) * surface.height * 4);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, GLsizei(surface.width), GLsizei(surface.height), GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data());
    return pixels;
}

// Copies a rectangle given in unscaled units between two different surfaces, whose scales may
// differ. Empty rectangles and those reaching outside either surface are refused, not clipped. The
// bounds checks add in 64 bits, so a large width can't wrap past them.
void GlRenderer::copy(uint32_t destination, int32_t dx, int32_t dy, uint32_t source, int32_t sx, int32_t sy,
                      uint32_t width, uint32_t height, bool opaque_alpha) {
    make_current();
    Surface& to = find(destination);
    const Surface& from = find(source);
    if (to.framebuffer == 0 || from.framebuffer == 0 || dx < 0 || dy < 0 || sx < 0 || sy < 0 ||
        destination == source || width == 0 || height == 0 || uint64_t(dx) + width > to.width ||
        uint64_t(dy) + height > to.height || uint64_t(sx) + width > from.width ||
        uint64_t(sy) + height > from.height)
        throw GuestFault("invalid native surface copy");
    state_applied_ = false;
    drain_gl_errors();
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, from.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to.framebuffer);
    const GLint ss = GLint(from.scale), ds = GLint(to.scale);
    const GLint w = GLint(width), h = GLint(height);
    // Each side is multiplied by its own scale, and the blit resizes where they differ. Ten
    // columns from scale 4 to scale 1 go from 40 texels to 10 with linear filtering; equal or
    // growing scales use nearest, which keeps texel values exact.
    glBlitFramebuffer(sx * ss, sy * ss, (sx + w) * ss, (sy + h) * ss, dx * ds, dy * ds, (dx + w) * ds,
                      (dy + h) * ds, GL_COLOR_BUFFER_BIT, ds < ss ? GL_LINEAR : GL_NEAREST);
    if (opaque_alpha) {
        glBindFramebuffer(GL_FRAMEBUFFER, to.framebuffer);
        // Overwrites alpha with 1 inside the copied rectangle: the colour mask protects red, green
        // and blue, and the scissor protects the surroundings.
        glEnable(GL_SCISSOR_TEST);
        glScissor(dx * ds, dy * ds, w * ds, h * ds);
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_TRUE);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        // Must be restored here, because apply does not set the colour mask and later draws would
        // write alpha alone.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDisable(GL_SCISSOR_TEST);
    }
    if (glGetError() != GL_NO_ERROR) throw GuestFault("native surface copy failed");
}

// Flag 1 clears colour, 2 depth and 4 stencil, and they can be combined up to 7. The rectangle is
// in unscaled units; a width or height of 0 or less selects the whole surface.
void GlRenderer::clear(uint32_t id, uint32_t flags, uint32_t argb, float z, uint32_t stencil, int32_t x,
                       int32_t y, int32_t width, int32_t height) {
    make_current();
    if (flags > 7) throw GuestFault("unqualified D3D clear flags");
    const Surface& surface = find(id);
    if (surface.framebuffer == 0) throw GuestFault("invalid D3D clear target");
    if ((flags & 4) && surface.stencil_bits == 0)
        throw GuestFault("clear requires an attached stencil buffer");
    state_applied_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, surface.framebuffer);
    if (width > 0 && height > 0) {
        const int64_t s = surface.scale;
        glEnable(GL_SCISSOR_TEST);
        // The factor s makes the products 64-bit before they are clamped. At scale 2, a rectangle
        // at 5 with width 10 becomes 10 and 20.
        glScissor(clamp_to_gl(x * s), clamp_to_gl(y * s), clamp_to_gl(width * s), clamp_to_gl(height * s));
    } else {
        glDisable(GL_SCISSOR_TEST);
    }
    // Clears obey the write masks, so a draw that turned depth writes off would otherwise stop the
    // depth clear. The next apply is forced and sends the render states again, depth mask
    // included.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glStencilMask(0xFF);
    glClearColor(float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f,
                 float(argb & 0xFF) / 255.0f, float(argb >> 24) / 255.0f);
    glClearDepth(z);
    glClearStencil(GLint(stencil));
    GLbitfield mask = 0;
    if (flags & 1) mask |= GL_COLOR_BUFFER_BIT;
    if (flags & 2) mask |= GL_DEPTH_BUFFER_BIT;
    if (flags & 4) mask |= GL_STENCIL_BUFFER_BIT;
    glClear(mask);
    glDisable(GL_SCISSOR_TEST);
}

} // namespace dravel
