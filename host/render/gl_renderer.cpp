// The renderer's context: the window attributes, the context's creation and its contract, and the
// renderer's life on it.
#include "host/render/gl_renderer.h"

#include "host/render/gl.h"
#include "runtime/errors.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace dravel {

namespace {

// Creates a window's core GL context, checks it and wraps it in a renderer that owns it until
// destruction. The window attributes have to be set before the window exists; the context
// attributes are set again just before the context is made, since SDL keeps them as global state.
// Methods here that issue GL commands make the context current first, because GL acts on whichever
// context is current.
void set_core_attributes() {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 1);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
}

// glGetString returns null on an error, and a null must not reach the %s of the log line.
const char* gl_text(GLenum name) {
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "?";
}

} // namespace

// SDL reads these attributes while creating a window, so this must run before that; a refused
// attribute throws.
void configure_renderer_window() {
    const std::pair<SDL_GLattr, int> attributes[] = {
        {SDL_GL_CONTEXT_MAJOR_VERSION, 4},
        {SDL_GL_CONTEXT_MINOR_VERSION, 1},
        {SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE},
        {SDL_GL_DOUBLEBUFFER, 1},
    };
    for (const auto& [attribute, value] : attributes)
        if (SDL_GL_SetAttribute(attribute, value) != 0)
            throw GuestFault(std::string("cannot configure core GL window: ") + SDL_GetError());
}

std::unique_ptr<Renderer> make_renderer(SDL_Window* window) {
    set_core_attributes();
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context) throw GuestFault(std::string("cannot create core GL context: ") + SDL_GetError());
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // The request is for 4.1, but a core context from 3.3 up is accepted: 3.2 fails, 4.0 passes.
    // No renderer owns the context yet, so it is deleted here before the throw.
    if (major < 3 || (major == 3 && minor < 3) || !(profile & GL_CONTEXT_CORE_PROFILE_BIT)) {
        SDL_GL_DeleteContext(context);
        throw GuestFault("GL 3.3 core context contract not satisfied");
    }
    // A starter that ran the game again with software rendering, after the system's driver could not
    // give this context, says so through DRAVEL_GL_REEXEC, and the line names that run. The start
    // program beside the launcher makes no such second start: only a starter of the user's own sets it.
    std::fprintf(stderr, "DRAVEL_GL path=%s%s\n", "core-4.1",
                 std::getenv("DRAVEL_GL_REEXEC") ? " (after software-rendering re-exec)" : "");
    std::fprintf(stderr, "OPENGL version=%s renderer=%s GLSL=%s\n", gl_text(GL_VERSION), gl_text(GL_RENDERER),
                 gl_text(GL_SHADING_LANGUAGE_VERSION));
    // From here the renderer owns the context and its destructor deletes it.
    auto renderer = std::make_unique<GlRenderer>(window, context);
    int drawable_width = 0, drawable_height = 0;
    SDL_GL_GetDrawableSize(window, &drawable_width, &drawable_height);
    renderer->log_drawable(drawable_width, drawable_height);
    return renderer;
}

GlRenderer::GlRenderer(SDL_Window* window, void* context) : window_(window), context_(context) {}

// Calls SDL directly because make_current throws, and an exception leaving a destructor ends the
// program. The context is deleted whether or not the switch worked.
GlRenderer::~GlRenderer() {
    // Deleting names of another context would delete that context's objects.
    if (SDL_GL_MakeCurrent(window_, context_) == 0) {
        for (const auto& [id, surface] : surfaces_)
            delete_objects(surface);
        // GL ignores the name 0 in these deletions, so objects that were never created need no
        // check.
        glDeleteFramebuffers(1, &staging_framebuffer_);
        glDeleteTextures(1, &staging_texture_);
        glDeleteProgram(program_);
        const GLuint arrays[3] = {stream_array_, mesh_array_, skin_array_};
        glDeleteVertexArrays(3, arrays);
        const GLuint buffers[5] = {stream_buffer_, stream_elements_, arena_buffer_, quad_buffer_,
                                   bone_buffer_};
        glDeleteBuffers(5, buffers);
        const GLuint textures[2] = {ground_texture_, bone_texture_};
        glDeleteTextures(2, textures);
        glDeleteProgram(resample_program_);
        glDeleteVertexArrays(1, &resample_array_);
        glDeleteSamplers(1, &resample_sampler_);
        if (gpu_timing_ == 1) glDeleteQueries(6, gpu_queries_);
    }
    SDL_GL_DeleteContext(context_);
}

void GlRenderer::make_current() {
    if (SDL_GL_MakeCurrent(window_, context_) != 0) throw GuestFault("cannot make native GL context current");
}

void GlRenderer::log_drawable(int drawable_width, int drawable_height) {
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    // The logged sizes start at 0, so the first call with a real size prints.
    if (width == logged_window_width_ && height == logged_window_height_ &&
        drawable_width == logged_drawable_width_ && drawable_height == logged_drawable_height_)
        return;
    logged_window_width_ = width;
    logged_window_height_ = height;
    logged_drawable_width_ = drawable_width;
    logged_drawable_height_ = drawable_height;
    // A window 800 wide with a drawable 1600 wide gives 2.00; a width of 0 gives 0 instead of a
    // division by zero.
    const double per_point = width < 1 ? 0.0 : double(drawable_width) / double(width);
    const bool high_density = SDL_GetWindowFlags(window_) & SDL_WINDOW_ALLOW_HIGHDPI;
    std::fprintf(stderr, "SDL_DRAWABLE window=%dx%d drawable=%dx%d pixels_per_point=%.2f hidpi=%d\n", width,
                 height, drawable_width, drawable_height, per_point, high_density ? 1 : 0);
}

void GlRenderer::erase(uint32_t argb) {
    make_current();
    // The calls below change the framebuffer, scissor and colour mask that the draw path believes
    // are in force, so its cached state must be dropped.
    state_applied_ = false;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Scissor and colour mask also limit glClear; left over from a draw, they would keep part of
    // the window or some channels from being cleared.
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Alpha sits in the top byte: 0xFF804020 gives red 128 / 255, about 0.50, and alpha 1.
    glClearColor(float((argb >> 16) & 0xFF) / 255.0f, float((argb >> 8) & 0xFF) / 255.0f,
                 float(argb & 0xFF) / 255.0f, float(argb >> 24) / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window_);
}

uint32_t GlRenderer::max_texture_size() {
    make_current();
    GLint texture = 0, renderbuffer = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer);
    // Colour surfaces are textures and depth surfaces renderbuffers, so a size must suit both:
    // limits of 16384 and 8192 give 8192.
    return uint32_t(std::min(texture, renderbuffer));
}

} // namespace dravel
