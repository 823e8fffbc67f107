// Presenting a frame: the picture letterboxed with its aspect kept or placed inside the view of the
// HD presentation beside a backdrop, exact placements blitted and scaled ones resampled with a
// cubic kernel; then the requested captures, the frame counter, the GPU and main-thread timing and
// the swap.
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "host/render/render_clock.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace dravel {

namespace {

// Off until a caller writes through the pointer from present_fps_counter; draw_frame_counter reads
// it at each present, so a change shows at the next frame.
bool fps_counter_flag = false;

// Draws a four-vertex strip without a vertex buffer: gl_VertexID 0..3 gives the corners (0,0),
// (1,0), (0,1), (1,1). Vertex 2 is the window's top left and gets (source.x, source.y).
const char* const resample_vertex_source = R"(
uniform vec4 source;
out vec2 sourcePosition;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
    // The window is bottom-up, the storage top-down.
    sourcePosition = vec2(mix(source.x, source.z, corner.x), mix(source.w, source.y, corner.y));
}
)";

// Weighs the texels within two spreads of the position and divides by the sum of weights. At p =
// 10.7 a spread of 1 reads texels 9..12 and a spread of 2 reads 7..14. Reads are held inside the
// source rectangle, so neighbouring content does not bleed in. The kernel has negative parts and
// can overshoot, hence the clamp before shading.
const char* const resample_fragment_source = R"(
uniform sampler2D image;
uniform vec4 source;
uniform vec2 spread;
uniform vec4 shade;
in vec2 sourcePosition;
out vec4 outputColor;

// Keys' cubic convolution kernel with a = -0.5.
float keys(float d) {
    d = abs(d);
    if (d < 1.0) return (1.5 * d - 2.5) * d * d + 1.0;
    if (d < 2.0) return ((-0.5 * d + 2.5) * d - 4.0) * d + 2.0;
    return 0.0;
}

void main() {
    vec2 p = sourcePosition;
    ivec2 low = ivec2(ceil(p - 0.5 - 2.0 * spread));
    ivec2 high = ivec2(floor(p - 0.5 + 2.0 * spread));
    ivec2 first = ivec2(source.xy);
    ivec2 last = ivec2(source.zw) - 1;
    vec4 sum = vec4(0.0);
    float weights = 0.0;
    for (int ty = low.y; ty <= high.y; ++ty) {
        float wy = keys((float(ty) + 0.5 - p.y) / spread.y);
        for (int tx = low.x; tx <= high.x; ++tx) {
            float w = keys((float(tx) + 0.5 - p.x) / spread.x) * wy;
            sum += w * texelFetch(image, clamp(ivec2(tx, ty), first, last), 0);
            weights += w;
        }
    }
    vec4 colour = clamp(sum / weights, 0.0, 1.0);
    outputColor = vec4(colour.rgb * shade.a + shade.rgb, 1.0);
}
)";

// The glyphs of the frame counter: 3 x 5 bits, row 0 in bits 14..12, the left column highest.
uint32_t glyph(char c) {
    // 'F' is 31140, in rows of three bits 111 100 110 100 100.
    switch (c) {
    case '0':
        return 31599;
    case '1':
        return 11415;
    case '2':
        return 29671;
    case '3':
        return 29647;
    case '4':
        return 23497;
    case '5':
        return 31183;
    case '6':
        return 31215;
    case '7':
        return 29257;
    case '8':
        return 31727;
    case '9':
        return 31695;
    case 'F':
        return 31140;
    case 'P':
        return 31716;
    case 'S':
        return 31183;
    case '-':
        return 448;
    // Characters without a glyph, such as the space before FPS, draw nothing but still take up a
    // cell.
    default:
        return 0;
    }
}

// Content of w x h fitted into the drawable with its aspect kept, centred.
Letterbox fit(uint64_t w, uint64_t h, int drawable_width, int drawable_height) {
    if (w < 1 || h < 1 || drawable_width < 1 || drawable_height < 1) return {};
    const uint64_t dw = uint64_t(drawable_width), dh = uint64_t(drawable_height);
    uint64_t width, height;
    // Compares the two aspects by cross-multiplying, without division. 640 x 480 in 1920 x 1080:
    // 921600 > 691200, so the height is 1080, the width (691200 + 240) / 480 = 1440, and x becomes
    // 240.
    if (dw * h > dh * w) {
        height = dh;
        width = (dh * w + h / 2) / h;
    } else {
        width = dw;
        height = (dw * h + w / 2) / w;
    }
    // Rounding can reach 0 for extreme shapes: 10000 x 1 in 100 x 100 gives a height of 0, which
    // is raised to 1.
    width = std::clamp<uint64_t>(width, 1, dw);
    height = std::clamp<uint64_t>(height, 1, dh);
    return {int32_t((dw - width) / 2), int32_t((dh - height) / 2), int32_t(width), int32_t(height)};
}

// A rectangle of view units mapped into the fitted view.
Letterbox in_view(const Letterbox& view, uint32_t view_width, uint32_t view_height, int64_t x, int64_t y,
                  int64_t width, int64_t height) {
    const int64_t vw = view_width, vh = view_height;
    // Both edges are mapped and the size is their difference, so neighbours meet without a gap.
    // With 640 units over 1000 pixels, unit 1 covers pixels 1 to 3 and unit 2 begins at 3. The
    // view's sizes must not be zero, which present checks.
    const int64_t left = int64_t(view.width) * x / vw, top = int64_t(view.height) * y / vh;
    return {int32_t(view.x + left), int32_t(view.y + top),
            int32_t(int64_t(view.width) * (x + width) / vw - left),
            int32_t(int64_t(view.height) * (y + height) / vh - top)};
}

// Takes y from the top and turns it into GL's bottom-up y: in a drawable 1080 high, y 10 and
// height 14 give 1056. The scissor test must be enabled, or the whole window is cleared.
void scissored_clear(int x, int y, int width, int height, int drawable_height, float grey) {
    glScissor(x, drawable_height - y - height, width, height);
    glClearColor(grey, grey, grey, 1);
    glClear(GL_COLOR_BUFFER_BIT);
}

bool switch_from(const char* name) {
    // The first character decides, so "10" switches on as well as "1"; an unset or empty variable
    // is off.
    const char* value = std::getenv(name);
    return value && value[0] == '1';
}

int64_t thread_cpu_ns() {
    // Counts the CPU time of the calling thread, so time spent asleep, in the swap for example,
    // does not add to it.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Saves top-down RGBA rows as a 32-bit BMP file, replacing the file whole, and says so with `source`.
// A capture is evidence, not the game: one that cannot be written says so (the file and the reason),
// leaves nothing half-written, and the game goes on.
void save_capture(std::vector<uint8_t>& pixels, int width, int height, const std::string& path,
                  const char* source) {
    // The surface borrows the pixels without copying them, so the vector has to stay alive until
    // SDL_FreeSurface.
    SDL_Surface* image = SDL_CreateRGBSurfaceWithFormatFrom(pixels.data(), width, height, 32, width * 4,
                                                            SDL_PIXELFORMAT_RGBA32);
    if (!image) throw GuestFault("cannot create native capture image");
    // Made in memory first: the headers (a file header and at most a 124-byte information header,
    // no palette at 32 bits) and the rows.
    std::string bmp(14 + 124 + size_t(width) * size_t(height) * 4, '\0');
    SDL_RWops* stream = SDL_RWFromMem(bmp.data(), int(bmp.size()));
    const int encoded = stream ? SDL_SaveBMP_RW(image, stream, 0) : -1;
    // The position after encoding is the true file length and has to be read before the stream is
    // closed; the resize below cuts off what shorter headers left over.
    const Sint64 length = stream ? SDL_RWtell(stream) : -1;
    if (stream) SDL_RWclose(stream);
    SDL_FreeSurface(image);
    if (encoded != 0 || length <= 0) throw GuestFault("cannot create native capture image");
    bmp.resize(size_t(length));
    if (const int failure = replace_whole_file(path, bmp))
        std::fprintf(stderr, "FRAME_CAPTURE_FAILED path=%s reason=%s\n", path.c_str(),
                     std::strerror(failure));
    else
        std::fprintf(stderr, "FRAME_CAPTURE path=%s source=%s\n", path.c_str(), source);
}

} // namespace

// Hands out the same two texts that resample links. They have no #version line, so they need the
// prefix that compile adds.
void GlRenderer::resample_sources(const char*& vertex, const char*& fragment) {
    vertex = resample_vertex_source;
    fragment = resample_fragment_source;
}

bool* present_fps_counter() {
    return &fps_counter_flag;
}

// Only queued here; the next present writes the file, after the picture is drawn and before the
// swap.
void GlRenderer::capture_next(const std::string& path, bool scaled) {
    captures_.push_back({path, scaled});
}

// Clears the window to black, places the backdrop and then the picture, and after that saves
// captures, draws the counter and swaps. The captures come before the counter, so the counter is
// not in them. A width or height of 0 takes the surface's own; a zero view size selects plain
// letterboxing and ignores the picture placement and the backdrop.
void GlRenderer::present(uint32_t surface_id, int32_t x, int32_t y, uint32_t width, uint32_t height,
                         uint32_t view_width, uint32_t view_height, int32_t picture_x, int32_t picture_y,
                         uint32_t picture_width, uint32_t picture_height, const PresentBackdrop* backdrop) {
    make_current();
    const Surface& surface = find(surface_id);
    if (surface.framebuffer == 0) throw GuestFault("invalid presentation surface");
    if (width == 0) width = surface.width;
    if (height == 0) height = surface.height;
    const uint32_t sx = uint32_t(std::max(x, 0)), sy = uint32_t(std::max(y, 0));
    int drawable_width = 0, drawable_height = 0;
    SDL_GL_GetDrawableSize(window_, &drawable_width, &drawable_height);
    log_drawable(drawable_width, drawable_height);
    // The calls below change framebuffers, scissor and colour mask behind the draw path's back, so
    // its next item must apply its state again.
    state_applied_ = false;

    glBindFramebuffer(GL_READ_FRAMEBUFFER, surface.framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    // glClear obeys the scissor and the colour mask, so both are reset first, or parts of the last
    // frame could remain.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);

    const bool view = view_width != 0 && view_height != 0;
    // letterbox is where the picture goes; anchor is the whole fitted area, and the frame counter
    // hangs on its corner.
    Letterbox letterbox, anchor;
    bool scaled = false, blit = true;
    if (!view) {
        letterbox = fit(width, height, drawable_width, drawable_height);
        anchor = letterbox;
        scaled = uint32_t(letterbox.width) != width || uint32_t(letterbox.height) != height;
    } else {
        const Letterbox fitted = fit(view_width, view_height, drawable_width, drawable_height);
        anchor = fitted;
        // A picture size of 0 falls back to the source size, taken as view units.
        const uint32_t pw = picture_width ? picture_width : width,
                       ph = picture_height ? picture_height : height;
        letterbox = in_view(fitted, view_width, view_height, picture_x, picture_y, pw, ph);
        scaled = uint32_t(letterbox.width) != width || uint32_t(letterbox.height) != height;
        if (backdrop && backdrop->surface != 0 && backdrop->width >= 1 && backdrop->height >= 1) {
            const Surface& picture = find(backdrop->surface);
            const Letterbox place = in_view(fitted, view_width, view_height, backdrop->x, backdrop->y,
                                            backdrop->width, backdrop->height);
            glEnable(GL_SCISSOR_TEST);
            // The backdrop may reach past the view; the scissor keeps it off the black bars.
            glScissor(fitted.x, drawable_height - fitted.y - fitted.height, fitted.width, fitted.height);
            resample(picture, 0, 0, picture.width, picture.height, place, drawable_height, backdrop->shade);
            glDisable(GL_SCISSOR_TEST);
        }
        const bool fills = letterbox.width >= 1 && letterbox.height >= 1;
        const bool has_source = width >= 1 && height >= 1;
        // A scaled picture is resampled if its place has an area. At equal size the storage may
        // still be denser: an 800 x 600 surface at scale 2 holds 1600 x 1200 texels and is
        // resampled too. At scale 1 and equal size the blit copies it exactly. Without a view the
        // blit is used for scaled pictures as well.
        if (scaled ? fills : surface.scale != 1 && has_source) {
            resample(surface, sx, sy, width, height, letterbox, drawable_height, nullptr);
            blit = false;
        }
    }
    if (blit) {
        const int64_t s = surface.scale;
        const bool linear = scaled || s != 1;
        // The source is given in storage texels, hence the factor s. The destination's y runs from
        // high to low, which turns the top-down storage upright in the bottom-up window.
        glBlitFramebuffer(GLint(sx * s), GLint(sy * s), GLint((sx + int64_t(width)) * s),
                          GLint((sy + int64_t(height)) * s), letterbox.x, drawable_height - letterbox.y,
                          letterbox.x + letterbox.width, drawable_height - letterbox.y - letterbox.height,
                          GL_COLOR_BUFFER_BIT, linear ? GL_LINEAR : GL_NEAREST);
    }
    save_captures(surface, sx, sy, width, height);
    draw_frame_counter(anchor, drawable_height);
    time_gpu();
    // Just the swap is timed, so waiting for the display can be told apart from the thread's own
    // work.
    const int64_t before_swap = render_now_ns();
    SDL_GL_SwapWindow(window_);
    const int64_t swap_ns = render_now_ns() - before_swap;
    log_main_thread_time(swap_ns);
}

void GlRenderer::resample(const Surface& surface, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                          const Letterbox& letterbox, int drawable_height, const float* shade) {
    // Built on first use. link throws before the assignment takes place, so a failed build is
    // tried again at the next call.
    if (!resample_program_) {
        resample_program_ = link(resample_vertex_source, resample_fragment_source);
        // The array has no attributes, but a core context refuses to draw without one bound.
        glGenVertexArrays(1, &resample_array_);
        glGenSamplers(1, &resample_sampler_);
        // The sampler overrides the texture's own parameters while it is bound; a filter without
        // mipmaps keeps a texture with a single level complete.
        glSamplerParameteri(resample_sampler_, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glSamplerParameteri(resample_sampler_, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glSamplerParameteri(resample_sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(resample_sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        resample_source_ = glGetUniformLocation(resample_program_, "source");
        resample_spread_ = glGetUniformLocation(resample_program_, "spread");
        resample_shade_ = glGetUniformLocation(resample_program_, "shade");
        glUseProgram(resample_program_);
        glUniform1i(glGetUniformLocation(resample_program_, "image"), 0);
    }
    // Unit 0 gets another texture below, so apply_unless_same may no longer take the draw path's
    // textures as bound.
    textures_bound_ = false;
    // The items leave their blending, tests, culling and fill mode behind, and those would affect
    // the strip as well.
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glViewport(letterbox.x, drawable_height - letterbox.y - letterbox.height, letterbox.width,
               letterbox.height);
    glUseProgram(resample_program_);
    const float s = float(surface.scale);
    glUniform4f(resample_source_, float(x) * s, float(y) * s, float(x + width) * s, float(y + height) * s);
    // The shader computes colour * a + rgb, so this value changes nothing.
    const float unshaded[4] = {0, 0, 0, 1};
    const float* tint = shade ? shade : unshaded;
    glUniform4f(resample_shade_, tint[0], tint[1], tint[2], tint[3]);
    // Storage texels for each window pixel: 1600 texels on 800 pixels give 2. Enlarging would give
    // less than 1 and is held at 1, the kernel's natural width; the cap of 4 limits the work to
    // about 16 reads along an axis.
    glUniform2f(resample_spread_, std::clamp(float(width) * s / float(letterbox.width), 1.0f, 4.0f),
                std::clamp(float(height) * s / float(letterbox.height), 1.0f, 4.0f));
    glActiveTexture(GL_TEXTURE0);
    active_unit_ = 0;
    glBindTexture(GL_TEXTURE_2D, surface.texture);
    glBindSampler(0, resample_sampler_);
    glBindVertexArray(resample_array_);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // Left bound, the sampler would override the parameters of textures the draw path puts on unit
    // 0.
    glBindSampler(0, 0);
    glBindVertexArray(stream_array_);
    bound_array_ = stream_array_;
    state_applied_ = false;
}

void GlRenderer::save_captures(const Surface& surface, uint32_t x, uint32_t y, uint32_t width,
                               uint32_t height) {
    for (const CaptureRequest& request : captures_) {
        make_current();
        int drawable_width = 0, drawable_height = 0;
        SDL_GL_GetDrawableSize(window_, &drawable_width, &drawable_height);
        if (drawable_width < 1 || drawable_height < 1) throw GuestFault("cannot capture an empty drawable");
        // Drops older errors, so that the check after the read speaks for this capture.
        while (glGetError() != GL_NO_ERROR) {
        }
        std::vector<uint8_t> pixels(size_t(drawable_width) * size_t(drawable_height) * 4);
        // The read buffer is the window framebuffer's own setting.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        GLint read_buffer = 0;
        glGetIntegerv(GL_READ_BUFFER, &read_buffer);
        int double_buffered = 1;
        SDL_GL_GetAttribute(SDL_GL_DOUBLEBUFFER, &double_buffered);
        // With double buffering the finished picture is still in the back buffer, as the swap has
        // not happened yet. The former setting is put back after the read.
        glReadBuffer(double_buffered ? GL_BACK : GL_FRONT);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, drawable_width, drawable_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glReadBuffer(GLenum(read_buffer));
        if (glGetError() != GL_NO_ERROR) throw GuestFault("native drawable capture failed");
        const size_t row = size_t(drawable_width) * 4;
        // GL returns the bottom row first, while save_capture wants the top row first. Rows are
        // swapped in pairs from the outside in; an odd middle row stays where it is.
        for (int top = 0, bottom = drawable_height - 1; top < bottom; ++top, --bottom)
            std::swap_ranges(pixels.begin() + std::ptrdiff_t(top * row),
                             pixels.begin() + std::ptrdiff_t((top + 1) * row),
                             pixels.begin() + std::ptrdiff_t(bottom * row));
        save_capture(pixels, drawable_width, drawable_height, request.path, "SDL_drawable_before_swap");
        if (surface.scale == 1 || !request.scaled) continue;
        const size_t dot = request.path.rfind('.');
        // At scale 2 "shot.bmp" becomes "shot-x2.bmp", and "shot" without a dot gives the same
        // name.
        const std::string path = (dot == std::string::npos ? request.path : request.path.substr(0, dot)) +
                                 "-x" + std::to_string(surface.scale) + ".bmp";
        const int s = int(surface.scale);
        const int storage_width = int(width) * s, storage_height = int(height) * s;
        std::vector<uint8_t> storage(size_t(storage_width) * size_t(storage_height) * 4);
        // The storage is top-down already, so this read needs no flip.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, surface.framebuffer);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glReadPixels(int(x) * s, int(y) * s, storage_width, storage_height, GL_RGBA, GL_UNSIGNED_BYTE,
                     storage.data());
        if (glGetError() != GL_NO_ERROR) throw GuestFault("native storage capture failed");
        save_capture(storage, storage_width, storage_height, path, "scaled_surface_storage");
    }
    captures_.clear();
}

void GlRenderer::draw_frame_counter(const Letterbox& anchor, int drawable_height) {
    if (!fps_counter_flag) {
        // Reset while the counter is off, so that switching it on starts a fresh window and shows
        // "--" until the first value.
        fps_presents_ = 0;
        fps_value_ = -1;
        return;
    }
    const int64_t now = render_now_ns();
    // The presents before this one equal the intervals since the window began: 30 of them in 0.5 s
    // give 60.
    const uint64_t counted = fps_presents_;
    fps_presents_ = counted + 1;
    if (counted == 0) fps_window_start_ = now;
    const double elapsed = double(now - fps_window_start_) / 1e9;
    if (elapsed >= 0.5) {
        fps_value_ = int32_t(double(counted) / elapsed + 0.5);
        // This present ends one window and is the first of the next, hence 1 and not 0.
        fps_presents_ = 1;
        fps_window_start_ = now;
    }
    const std::string text = (fps_value_ < 0 ? std::string("--") : std::to_string(fps_value_)) + " FPS";
    // Size of a glyph dot in pixels: 4 for a height of 1080, never below 2.
    const int k = std::max(2, anchor.height / 270);
    const int left = k + std::max(anchor.x, 0), top = std::max(anchor.y, 0) + k;
    const int count = int(text.size());
    glEnable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // A cell is three dots and a gap, with a border dot around the text: the six characters of "60
    // FPS" take 25 x 7 dots, or 100 x 28 pixels at k = 4.
    scissored_clear(left, top, k * (4 * count + 1), 7 * k, drawable_height, 0);
    glClearColor(1, 1, 1, 1);
    for (int i = 0; i < count; ++i) {
        const uint32_t bits = glyph(text[size_t(i)]);
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c)
                if (bits & (1u << (14 - (3 * r + c))))
                    scissored_clear(left + k * (4 * i + 1 + c), top + k * (1 + r), k, k, drawable_height, 1);
    }
    glDisable(GL_SCISSOR_TEST);
}

void GlRenderer::time_gpu() {
    if (gpu_timing_ < 0) {
        gpu_timing_ = switch_from("DRAVEL_GPU_TIME") ? 1 : 0;
        if (gpu_timing_ == 1) glGenQueries(6, gpu_queries_);
    }
    if (gpu_timing_ != 1) return;
    // A measurement runs from one present to the next. GL allows one GL_TIME_ELAPSED query at a
    // time, so the running one ends before another begins.
    if (gpu_query_running_) {
        glEndQuery(GL_TIME_ELAPSED);
        gpu_query_running_ = false;
    }
    const uint32_t slot = uint32_t(gpu_queries_begun_ % 6);
    // The slot's result is read six presents after it began, when the ring comes round. One that
    // is still not available is left out of the average, so the CPU does not wait for the GPU.
    if (gpu_queries_begun_ >= 6) {
        GLuint available = 0;
        glGetQueryObjectuiv(gpu_queries_[slot], GL_QUERY_RESULT_AVAILABLE, &available);
        if (available) {
            GLuint64 elapsed = 0;
            glGetQueryObjectui64v(gpu_queries_[slot], GL_QUERY_RESULT, &elapsed);
            gpu_sum_ += elapsed;
            gpu_max_ = std::max<uint64_t>(gpu_max_, elapsed);
            if (++gpu_samples_ == 300) {
                std::fprintf(stderr, "DRAVEL_GPU_TIME avg_ms=%.2f max_ms=%.2f\n",
                             double(gpu_sum_) / 300 / 1e6, double(gpu_max_) / 1e6);
                // Starts the next 300 samples from zero, the maximum included.
                gpu_sum_ = gpu_max_ = gpu_samples_ = 0;
            }
        }
    }
    glBeginQuery(GL_TIME_ELAPSED, gpu_queries_[slot]);
    gpu_query_running_ = true;
    ++gpu_queries_begun_;
}

void GlRenderer::log_main_thread_time(int64_t swap_ns) {
    if (perf_log_ < 0) perf_log_ = switch_from("DRAVEL_PERF_LOG") ? 1 : 0;
    if (perf_log_ != 1) return;
    const int64_t cpu = thread_cpu_ns(), now = render_now_ns();
    const uint64_t counted = perf_presents_;
    perf_presents_ = counted + 1;
    // The first present only sets the starting marks, as there is no interval to measure yet.
    if (counted == 0) {
        perf_time_start_ = now;
        perf_cpu_start_ = cpu;
        perf_swap_ns_ = 0;
        return;
    }
    perf_swap_ns_ += swap_ns;
    // Reports at the first present that comes a full second or more after the marks.
    if (now - perf_time_start_ < 1'000'000'000) return;
    const double used = double(cpu - perf_cpu_start_);
    const double seconds = double(now - perf_time_start_) / 1e9;
    // With 300 ms of CPU time over 60 presents in one second this prints 5.00 ms for each present
    // and 30% busy.
    std::fprintf(stderr, "PERF_GL gl_cpu_ms=%.2f gl_busy=%.0f%% swap_ms=%.2f\n", used / 1e6 / double(counted),
                 used / 1e7 / seconds, double(perf_swap_ns_) / 1e6 / double(counted));
    // The present just reported also opens the next window, so it is counted as its first.
    perf_presents_ = 1;
    perf_time_start_ = now;
    perf_cpu_start_ = cpu;
    perf_swap_ns_ = 0;
}

} // namespace dravel
