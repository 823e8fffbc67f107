// Draw batches on their way from a guest thread to the main thread: the window host makes each
// window's renderer a recording one, so that the test sees every batch as the renderer gets it.
#include "host/render/draw_batch.h"
#include "host/render/renderer.h"
#include "host/testing/host_harness.h"
#include "host/testing/null_renderer.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <vector>

namespace dravel {
namespace {

using testing::thrown;
using testing::with_host;

// What one batch brought to a window's renderer.
struct SeenBatch {
    uint32_t window = 0;
    size_t states = 0;
    std::vector<DrawItem> items;
    std::vector<RenderVertex> vertices;
};

// Written and read on the main thread only: by the renderers' draws and the tests' commands.
using Seen = std::vector<SeenBatch>;

class RecordingRenderer final : public testing::NullRenderer {
  public:
    RecordingRenderer(uint32_t window, Seen& seen) : window_(window), seen_(seen) {}
    void draw(const DrawBatch& batch) override {
        seen_.push_back({window_, batch.states.size(), batch.items, batch.vertices});
    }

  private:
    uint32_t window_;
    Seen& seen_;
};

// A device as the draw path keeps it: its state and whether the batch's last state is it.
struct Device {
    uint32_t id;
    RenderState state = default_render_state(64, 64);
    bool state_queued = false;
};

class DrawFlush : public ::testing::Test {
  protected:
    DrawFlush() {
        host.set_renderer_factory([this](SDL_Window* window) {
            return std::make_unique<RecordingRenderer>(SDL_GetWindowID(window), seen);
        });
    }

    uint32_t open_window() { return host.create_window("draws", 0, 0, 64, 64, false, {}, 0, 0); }

    // One pre-transformed quad of code 0x1C4 with its x starting at `x`, as the device's draw
    // path appends it.
    void draw_quad(uint32_t window, Device& device, float x = 0) {
        host.draw(window, [&](DrawBatch& batch) {
            DrawItem item;
            item.state =
                queue_device_state(batch, device.state, device.id, device.state_queued, queued_device);
            item.target = 0x1000;
            item.primitive = 5;
            item.first_vertex = uint32_t(batch.vertices.size());
            item.vertex_count = 4;
            item.fvf = 0x1C4;
            item.raw_offset = uint32_t(batch.raw.size());
            item.rhw = item.diffuse = item.specular = true;
            for (uint32_t i = 0; i < 4; ++i) {
                const float words[8] = {x + float(i), 0, 0, 1, 0, 0, 0, 0};
                const size_t at = batch.raw.size();
                batch.raw.resize(at + sizeof words);
                std::memcpy(batch.raw.data() + at, words, sizeof words);
            }
            batch.items.push_back(item);
        });
    }

    // Returns once every command queued before it has run, without sending the pending batch.
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> settled = done->get_future();
        host.enqueue([done] { done->set_value(); });
        settled.get();
    }

    // The batches seen so far, read on the main thread.
    Seen seen_now() {
        Seen copy;
        host.submit([&] { copy = seen; });
        return copy;
    }

    WindowHost host;
    Seen seen;
    uint32_t queued_device = 0;
};

TEST_F(DrawFlush, TheSixtyFourthItemSendsTheBatchAtOnce) {
    size_t before = 0, at_limit = 0;
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        for (int i = 0; i < 63; ++i)
            draw_quad(window, device, float(i));
        settle();
        host.enqueue([&] { before = seen.size(); });
        draw_quad(window, device, 63);
        settle();
        host.enqueue([&] { at_limit = seen.size(); });
        draw_quad(window, device, 64); // starts the next batch
        settle();
    });
    EXPECT_EQ(before, 0u);
    EXPECT_EQ(at_limit, 1u);
    ASSERT_EQ(seen.size(), 1u);
    const SeenBatch& batch = seen[0];
    EXPECT_EQ(batch.items.size(), 64u);
    EXPECT_EQ(batch.states, 1u);
    // Expanded on the way: every item's vertices are RenderVertex entries in item order.
    ASSERT_EQ(batch.vertices.size(), 256u);
    for (size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(batch.items[i].fvf, 0u);
        EXPECT_EQ(batch.items[i].first_vertex, 4 * i);
        EXPECT_EQ(batch.items[i].state, 0u);
    }
    EXPECT_EQ(batch.vertices[4 * 10 + 3].position[0], 13.0f);
}

TEST_F(DrawFlush, TheVertexAndRawByteLimitsSendTheBatchToo) {
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        // 16384 vertices in one draw.
        host.draw(window, [&](DrawBatch& batch) {
            DrawItem item;
            item.state =
                queue_device_state(batch, device.state, device.id, device.state_queued, queued_device);
            item.vertex_count = uint32_t(DrawBatch::vertex_limit);
            batch.vertices.resize(DrawBatch::vertex_limit);
            batch.items.push_back(item);
        });
        // 512 KiB of raw bytes in one draw.
        host.draw(window, [&](DrawBatch& batch) {
            DrawItem item;
            item.state =
                queue_device_state(batch, device.state, device.id, device.state_queued, queued_device);
            item.fvf = 0x1C4;
            item.vertex_count = uint32_t(DrawBatch::raw_limit / 32);
            batch.raw.resize(DrawBatch::raw_limit);
            batch.items.push_back(item);
        });
        settle();
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].vertices.size(), DrawBatch::vertex_limit);
    EXPECT_EQ(seen[1].vertices.size(), DrawBatch::raw_limit / 32);
}

TEST_F(DrawFlush, ADrawToASecondWindowSendsTheFirstWindowsBatchFirst) {
    uint32_t first = 0, second = 0;
    with_host(host, [&] {
        first = open_window();
        second = open_window();
        Device device{1};
        draw_quad(first, device);
        draw_quad(first, device);
        draw_quad(second, device);
        settle();
        host.enqueue([&] { EXPECT_EQ(seen.size(), 1u); });
        host.submit([] {});
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].window, first);
    EXPECT_EQ(seen[0].items.size(), 2u);
    EXPECT_EQ(seen[1].window, second);
    EXPECT_EQ(seen[1].items.size(), 1u);
    // The second window's batch is a new one: the device's state goes in again.
    EXPECT_EQ(seen[1].states, 1u);
}

TEST_F(DrawFlush, ASubmitAfterThreeDrawsFindsThemDrawn) {
    size_t drawn = 0, items = 0;
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        for (int i = 0; i < 3; ++i)
            draw_quad(window, device);
        host.submit([&] {
            drawn = seen.size();
            items = seen.empty() ? 0 : seen[0].items.size();
        });
    });
    EXPECT_EQ(drawn, 1u);
    EXPECT_EQ(items, 3u);
}

TEST_F(DrawFlush, RenderPostedSendsThePendingBatchBeforeItsCommand) {
    size_t drawn = 0;
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        draw_quad(window, device);
        host.render_posted(window, [&](Renderer&) { drawn = seen.size(); });
        settle();
    });
    EXPECT_EQ(drawn, 1u);
}

TEST_F(DrawFlush, EnqueueLeavesThePendingBatchWhereItIs) {
    size_t drawn = 1;
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        draw_quad(window, device);
        host.enqueue([&] { drawn = seen.size(); });
        settle();
    });
    EXPECT_EQ(drawn, 0u);
}

TEST_F(DrawFlush, AStateWithoutItemsIsKeptAndSharedWithTheNextDraw) {
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        host.draw(window, [&](DrawBatch& batch) {
            queue_device_state(batch, device.state, device.id, device.state_queued, queued_device);
        });
        EXPECT_TRUE(seen_now().empty());
        draw_quad(window, device);
        host.submit([] {});
    });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].states, 1u);
    EXPECT_EQ(seen[0].items.size(), 1u);
}

TEST_F(DrawFlush, StatesAreSharedUntilAValueChangesOrAnotherDeviceDrawsAndAgainAfterAFlush) {
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device a{1}, b{2};
        draw_quad(window, a);
        draw_quad(window, a); // nothing changed: shares state 0
        a.state.render_states[27] = 1;
        a.state_queued = false; // as a state call that stores a value does
        draw_quad(window, a);   // state 1
        draw_quad(window, b);   // another device: state 2
        draw_quad(window, a);   // back to the first: state 3
        host.submit([] {});
        draw_quad(window, a); // the first draw after a flush: a new batch's state 0
        host.submit([] {});
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].states, 4u);
    const uint32_t expected[] = {0, 0, 1, 2, 3};
    ASSERT_EQ(seen[0].items.size(), 5u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(seen[0].items[i].state, expected[i]) << i;
    EXPECT_EQ(seen[1].states, 1u);
    EXPECT_EQ(seen[1].items[0].state, 0u);
}

TEST_F(DrawFlush, ABatchForAClosedWindowFailsTheNextSubmit) {
    std::string failure;
    with_host(host, [&] {
        const uint32_t window = open_window();
        Device device{1};
        draw_quad(window, device);
        host.destroy_window(window); // sends the batch while the window is open
        draw_quad(window, device);
        // The batch's failure reaches the submitting thread: after the submitted function, or in
        // its place when the loop has failed the batch before the function is admitted.
        failure = thrown<GuestFault>([&] { host.submit([] {}); });
    });
    EXPECT_EQ(failure, "unknown renderer window");
    ASSERT_EQ(seen.size(), 1u);
}

} // namespace
} // namespace dravel
