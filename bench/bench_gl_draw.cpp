// The draw path's cost on the main thread: a batch of 64 textured 2 x 2-pixel quads (four textures
// in turn, one state; goal: within 1.5x), and the same with the world matrix changed for every item
// (goal: within 2x), each beside the same upload, binds and draws written in bare GL with a
// pass-through program (with the same matrix upload in the second). Each turn ends with glFinish,
// so that both sides pay for the pixels they draw.
#include "bench/bench_window.h"
#include "host/render/draw_batch.h"
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Measures Renderer::draw against hand-written GL that draws the same number of quads into the
// same surface. main creates the window, the target and four small textures once, and the four
// benchmarks share them by id. renderer_draw submits a batch from batch_of, while bare_draw sets
// up its own program and vertex array and issues the calls itself. Both run their timed loop
// inside a single host->render call, so handing work to the main thread is not part of each turn.
dravel::WindowHost* host = nullptr;
uint32_t window = 0;

// Surface ids and counts: the target is 1 and the textures are 2 to 5.
constexpr uint32_t target = 1, first_texture = 2, textures = 4, items = 64;

// Lays out 16 quads to a row, 4 pixels apart, in four rows, with four vertices per quad in
// triangle strip order. Quad 17 starts at pixel (4, 4).
std::vector<dravel::RenderVertex> quads(bool untransformed) {
    std::vector<dravel::RenderVertex> vertices;
    for (uint32_t i = 0; i < items; ++i) {
        const float x = float(i % 16) * 4, y = float(i / 16) * 4;
        const float corners[4][4] = {{x, y, 0, 0}, {x + 2, y, 1, 0}, {x, y + 2, 0, 1}, {x + 2, y + 2, 1, 1}};
        for (const auto& c : corners) {
            dravel::RenderVertex v;
            // With untransformed set, pixels of the 64 x 64 target become -1 to 1 with y upwards,
            // ready for a matrix: pixel (4, 4) gives (-0.875, 0.875). Otherwise they stay pixels.
            v.position[0] = untransformed ? c[0] / 32 - 1 : c[0];
            v.position[1] = untransformed ? 1 - c[1] / 32 : c[1];
            v.position[2] = 0.5f;
            v.uv0[0] = c[2];
            v.uv0[1] = c[3];
            vertices.push_back(v);
        }
    }
    return vertices;
}

dravel::DrawBatch batch_of(bool matrix_per_item) {
    dravel::DrawBatch batch;
    dravel::RenderState state = dravel::default_render_state(64, 64);
    state.render_states[7] = 0;   // no depth
    state.render_states[137] = 0; // no lighting
    batch.vertices = quads(matrix_per_item);
    for (uint32_t i = 0; i < items; ++i) {
        // One state is shared by all items, or one is pushed per item, which makes 64. The test
        // for i == 0 ensures that the shared case has its state before the first item refers to
        // it.
        if (matrix_per_item || i == 0) {
            // The value alternates between 0 and 0.01, so neighbouring items never carry the same
            // matrix. On a target 64 pixels wide 0.01 is a shift of 0.32 pixels.
            state.transforms[0][12] = float(i % 2) * 0.01f; // world x translation
            batch.states.push_back(state);
        }
        dravel::DrawItem item;
        item.target = target;
        // The state pushed last: i with a matrix per item, otherwise 0.
        item.state = uint32_t(batch.states.size() - 1);
        item.primitive = 5;
        item.first_vertex = 4 * i;
        item.vertex_count = 4;
        item.rhw = !matrix_per_item;
        item.textures[0] = first_texture + i % textures;
        batch.items.push_back(item);
    }
    return batch;
}

// Maps pixels to -1 to 1 itself, with 32 giving 0, and sets z and w to constants. The locations 0
// and 4 must match the attributes that bare_draw enables.
const char* const pass_vertex = R"(
layout(location = 0) in vec4 position;
layout(location = 4) in vec2 uv0;
uniform mat4 world;
out vec2 texcoord;
void main() {
    texcoord = uv0;
    gl_Position = world * vec4(position.xy / 32.0 - 1.0, 0.0, 1.0);
}
)";
const char* const pass_fragment = R"(
in vec2 texcoord;
out vec4 outputColor;
uniform sampler2D texture0;
void main() { outputColor = texture(texture0, texcoord); }
)";

void renderer_draw(benchmark::State& state, bool matrix_per_item) {
    const dravel::DrawBatch batch = batch_of(matrix_per_item);
    host->render(window, [&](dravel::Renderer& renderer) {
        for (auto _ : state) {
            renderer.draw(batch);
            glFinish();
        }
    });
}

void bare_draw(benchmark::State& state, bool matrix_per_item) {
    // Pixel positions in both variants, since the shader does the mapping and applies the matrix
    // after it.
    const std::vector<dravel::RenderVertex> vertices = quads(false);
    host->render(window, [&](dravel::Renderer& renderer) {
        // A cast to a reference throws std::bad_cast if the window's renderer is of another kind.
        auto& gl = dynamic_cast<dravel::GlRenderer&>(renderer);
        const GLuint program = dravel::GlRenderer::link(pass_vertex, pass_fragment);
        GLuint array = 0, buffer = 0;
        glGenVertexArrays(1, &array);
        glGenBuffers(1, &buffer);
        glBindVertexArray(array);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glEnableVertexAttribArray(0);
        // The null offset reads four floats from the start of the vertex, so position must stay
        // the first member of RenderVertex.
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(dravel::RenderVertex), nullptr);
        glEnableVertexAttribArray(4);
        glVertexAttribPointer(4, 2, GL_FLOAT, GL_FALSE, sizeof(dravel::RenderVertex),
                              reinterpret_cast<const void*>(offsetof(dravel::RenderVertex, uv0)));
        glBindFramebuffer(GL_FRAMEBUFFER, gl.surface(target)->framebuffer);
        glViewport(0, 0, 64, 64);
        glUseProgram(program);
        glUniform1i(glGetUniformLocation(program, "texture0"), 0);
        const GLint world = glGetUniformLocation(program, "world");
        float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        glUniformMatrix4fv(world, 1, GL_FALSE, matrix);
        glActiveTexture(GL_TEXTURE0);
        for (auto _ : state) {
            // Uploaded again on each turn, so that the reference pays for its vertices as the
            // batch does.
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(dravel::RenderVertex)),
                         vertices.data(), GL_STREAM_DRAW);
            for (uint32_t i = 0; i < items; ++i) {
                glBindTexture(GL_TEXTURE_2D, gl.surface(first_texture + i % textures)->texture);
                // Without a matrix per item, the identity set before the loop stays in force.
                if (matrix_per_item) {
                    matrix[12] = float(i % 2) * 0.01f;
                    glUniformMatrix4fv(world, 1, GL_FALSE, matrix);
                }
                glDrawArrays(GL_TRIANGLE_STRIP, GLint(4 * i), 4);
            }
            glFinish();
        }
        // Deleting the bound buffer and array returns those bindings to zero. The program is still
        // current, so GL only marks it and frees it once another takes its place.
        glDeleteBuffers(1, &buffer);
        glDeleteVertexArrays(1, &array);
        glDeleteProgram(program);
        // The renderer's own state is no longer the GL state.
        renderer.read(target);
    });
}

void reference_bare_gl_quads(benchmark::State& state) {
    bare_draw(state, false);
}
BENCHMARK(reference_bare_gl_quads);

void draw_quads(benchmark::State& state) {
    renderer_draw(state, false);
}
BENCHMARK(draw_quads);

void reference_bare_gl_quads_matrix_each(benchmark::State& state) {
    bare_draw(state, true);
}
BENCHMARK(reference_bare_gl_quads_matrix_each);

void draw_quads_matrix_each(benchmark::State& state) {
    renderer_draw(state, true);
}
BENCHMARK(draw_quads_matrix_each);

} // namespace

int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    host = &window_host;
    return dravel::bench::run_on_window_host(argc, argv, "bench_gl_draw", window_host, [&] {
        // The window must exist before the render call below can create surfaces through its
        // renderer.
        window = window_host.create_window("bench", 0, 0, 320, 240, false, {}, 0, 0);
        window_host.render(window, [](dravel::Renderer& renderer) {
            renderer.create_surface(target, 64, 64, dravel::RenderFormat::colour, 1);
            for (uint32_t t = 0; t < textures; ++t) {
                renderer.create_surface(first_texture + t, 2, 2, dravel::RenderFormat::colour, 1);
                // Sixteen bytes are four texels of four bytes. All bytes of a texture are equal,
                // at 0, 60, 120 or 180, alpha included.
                renderer.upload(first_texture + t, std::vector<uint8_t>(16, uint8_t(60 * t)), 0, 0, 0, 0);
            }
        });
    });
}
