// Presenting a frame on the main thread: a 1024 x 768 surface into a 1024 x 768 window (an exact
// blit), and resampled into 1920 x 1080 (goal: within 1.25x of each), beside the same blit, or the
// same resample draw with the renderer's own kernel program, and swap written in bare GL.
#include "bench/bench_window.h"
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <vector>

namespace {

dravel::WindowHost* host = nullptr;
uint32_t small_window = 0, large_window = 0;
// Both windows use the same surface number; main creates and fills a surface under it in each
// window's own renderer.
constexpr uint32_t surface_id = 1, picture_width = 1024, picture_height = 768;

// Runs the body inside the host's render call for that window. The benchmarks put their whole loop
// into the body, so entering the call is not timed. The cast to a reference throws std::bad_cast
// if the renderer is not the GL one.
void on_window(uint32_t window, const std::function<void(dravel::GlRenderer&)>& body) {
    host->render(window,
                 [&](dravel::Renderer& renderer) { body(dynamic_cast<dravel::GlRenderer&>(renderer)); });
}

void reference_bare_blit_and_swap(benchmark::State& state) {
    on_window(small_window, [&](dravel::GlRenderer& renderer) {
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        for (auto _ : state) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.surface(surface_id)->framebuffer);
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            // The scissor test would clip both the clear and the blit.
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            // The destination runs from y = 768 down to 0, which flips the picture: GL counts
            // window rows from the bottom, so source row 0 lands at the top. Both sizes are equal,
            // so GL_NEAREST copies pixel for pixel.
            glBlitFramebuffer(0, 0, picture_width, picture_height, 0, picture_height, picture_width, 0,
                              GL_COLOR_BUFFER_BIT, GL_NEAREST);
            SDL_GL_SwapWindow(window);
        }
    });
}
BENCHMARK(reference_bare_blit_and_swap);

void present_exact(benchmark::State& state) {
    on_window(small_window, [&](dravel::GlRenderer& renderer) {
        for (auto _ : state)
            renderer.present(surface_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    });
}
BENCHMARK(present_exact);

void reference_bare_resample_and_swap(benchmark::State& state) {
    on_window(large_window, [&](dravel::GlRenderer& renderer) {
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        const char *vertex = nullptr, *fragment = nullptr;
        dravel::GlRenderer::resample_sources(vertex, fragment);
        // Linking and the uniforms stay outside the loop: uniform values are kept in the program,
        // which remains in use for all the draws.
        const GLuint program = dravel::GlRenderer::link(vertex, fragment);
        GLuint array = 0;
        // No vertex attributes are set up, but a core profile context still needs a vertex array
        // bound in order to draw.
        glGenVertexArrays(1, &array);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "image"), 0);
        // 1024 x 768 fitted into 1920 x 1080: (240, 0, 1440, 1080).
        glUniform4f(glGetUniformLocation(program, "source"), 0, 0, picture_width, picture_height);
        glUniform2f(glGetUniformLocation(program, "spread"), 1, 1);
        glUniform4f(glGetUniformLocation(program, "shade"), 0, 0, 0, 1);
        for (auto _ : state) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDisable(GL_SCISSOR_TEST);
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            // 1080 / 768 = 1.40625 and 1024 * 1.40625 = 1440, which leaves (1920 - 1440) / 2 = 240
            // columns on either side. The viewport does not limit glClear, so those bars are
            // painted black by the clear above.
            glViewport(240, 0, 1440, 1080);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, renderer.surface(surface_id)->texture);
            glBindVertexArray(array);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            SDL_GL_SwapWindow(window);
        }
        // Deleted inside the body, while the window's GL context is still current.
        glDeleteVertexArrays(1, &array);
        glDeleteProgram(program);
    });
}
BENCHMARK(reference_bare_resample_and_swap);

void present_resampled(benchmark::State& state) {
    on_window(large_window, [&](dravel::GlRenderer& renderer) {
        // A view of the drawable's own size with the picture resampled into (240, 0, 1440, 1080).
        for (auto _ : state)
            renderer.present(surface_id, 0, 0, 0, 0, 1920, 1080, 240, 0, 1440, 1080, nullptr);
    });
}
BENCHMARK(present_resampled);

} // namespace

int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    // Set before the benchmarks run, as on_window reaches the windows through this pointer.
    host = &window_host;
    return dravel::bench::run_on_window_host(argc, argv, "bench_present", window_host, [&] {
        small_window = window_host.create_window("bench", 0, 0, 1024, 768, true, {}, 0, 0);
        large_window = window_host.create_window("bench", 0, 0, 1920, 1080, true, {}, 0, 0);
        std::vector<uint8_t> picture(size_t(picture_width) * picture_height * 4);
        for (size_t i = 0; i < picture.size(); ++i)
            picture[i] = uint8_t(i * 31);
        // The surface has to exist in a renderer before the upload, and is made once per window
        // because each benchmark draws from the renderer of its own window.
        for (uint32_t window : {small_window, large_window})
            window_host.render(window, [&](dravel::Renderer& renderer) {
                renderer.create_surface(surface_id, picture_width, picture_height,
                                        dravel::RenderFormat::colour, 1);
                renderer.upload(surface_id, picture, 0, 0, 0, 0);
            });
    });
}
