// The fixture game's graphics, run as a user would in the windowed start with the HLE trace: every
// COM call is traced with its result, and the game's own record of what each call gave it holds the
// adapter's names, both depth formats, the mode, its surfaces' answers and pixels, the device's
// frame as a Lock reads it back, and reference counts down to 0, after what the frame loop before
// it noted.
#include "fixtures/graphics_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace dravel {
namespace {

namespace fs = std::filesystem;

// One run is checked from two sides. The trace in the program's output shows which calls went
// through and in what order, and is matched as a loose sequence. The log file in the profile
// folder shows what came back to the game, and is compared as one exact text.
TEST(DirectDrawRun, TheGameMeetsItsAdapterThroughCom) {
    fixtures::TemporaryFolder folder{"dravel-graphics-run"};
    // The installation's name holds a space, so the install command, which is a single string for
    // the shell, has to carry the path as one quoted word. The program below takes its arguments
    // as a list and gets the path as it is.
    const fs::path installation = folder / "Dravel Amber", profile = folder / "profile";
    const auto installed = fixtures::run_command(fixtures::shell_word(DRAVEL_FIXTURE_INSTALL) + " " +
                                                 fixtures::shell_word(installation));
    // The program needs the installed assets, so a failed installation ends the test here and
    // shows the installer's output.
    ASSERT_EQ(installed.status, 0) << installed.output;
    // The profile path is given explicitly because the game's log is read back from that folder
    // below. SDL's dummy audio driver spares the run a sound device.
    const auto result =
        fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                              {"--assets", installation.string(), "--profile", profile.string(),
                               "--game-module", DRAVEL_FIXTURE_GAME_MODULE, "--hle-trace"},
                              folder.path().string(), {}, {"SDL_AUDIODRIVER=dummy"});
    // A wrong exit code is noted but does not end the test, so the trace and the log are still
    // compared and help to explain it.
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;

    // Position in the trace from which the next entry is searched. The entries are landmarks in
    // order, with other trace text allowed between them. A method name ends with a space so that
    // it matches whole, and a "return=" entry takes the first such result after the landmark
    // before it. The three final releases must give 2, 1 and 0, because creation and the two
    // successful queries leave three references on one shared count, while the query refused with
    // 80004002 adds none.
    size_t at = 0;
    for (const char* line :
         {"name=ddraw.dll!DirectDrawEnumerateExA source=90d030 args=90d800,0,1, return=0\n",
          "name=ddraw.dll!DirectDrawCreateEx ", "name=IDirectDraw7::QueryInterface ",
          "name=IDirectDraw7::QueryInterface ", "return=80004002\n", "name=IDirectDraw7::GetCaps ",
          "name=IDirectDraw7::SetCooperativeLevel ", "name=IDirectDraw7::EnumDisplayModes ",
          "name=IDirect3D7::EnumDevices ", "name=IDirect3D7::EnumZBufferFormats ",
          "name=IDirectDraw7::WaitForVerticalBlank ", "name=IDirectDraw::Release ", "return=2\n",
          "name=IDirect3D7::Release ", "return=1\n", "name=IDirectDraw7::Release ", "return=0\n",
          "PROCESS_EXIT code=7\n"}) {
        // The search starts at the previous match, never before it, so a call that appears only
        // earlier in the trace does not count. A result on the same trace line as its method name
        // is still found.
        const size_t found = result.out.find(line, at);
        // A miss has to end the test, since npos as the next starting point would make every later
        // entry fail too. The message gives the entry, the position reached and the whole trace.
        ASSERT_NE(found, std::string::npos) << line << " after " << at << "\n" << result.out;
        at = found;
    }

    // The renderer's largest texture side is the driver's to say.
    const std::string log =
        std::regex_replace(fixtures::read_file((profile / fixtures::graphics_log_text).string()),
                           std::regex("max_texture=[1-9][0-9]*"), "max_texture=N");
    // An extra, missing or moved line fails the comparison. Only the texture size is masked, and
    // the pattern wants a first digit from 1 to 9, so a size of 0 stays in the text and fails. The
    // mode's pitch is 1024 pixels of 4 bytes, 4096. The refused query must also leave 0 in its out
    // pointer. Release.alias is 1 because the alias query raised the surface's count to 2. The
    // frame colours have to match exactly, with no tolerance for rounding in the renderer. The
    // last releases repeat the 2, 1, 0 of the trace.
    EXPECT_EQ(log, "frames=3\r\n"
                   "frames_ok=1\r\n"
                   "driver.description=Dravel Native OpenGL\r\n"
                   "driver.name=display\r\n"
                   "DirectDrawEnumerateExA=0x00000000\r\n"
                   "DirectDrawCreateEx=0x00000000\r\n"
                   "QueryInterface.IDirect3D7=0x00000000\r\n"
                   "QueryInterface.IDirectDraw=0x00000000\r\n"
                   "QueryInterface.unknown=0x80004002\r\n"
                   "QueryInterface.unknown.out=0x00000000\r\n"
                   "GetCaps=0x00000000\r\n"
                   "GetCaps.caps=0x00000001\r\n"
                   "GetCaps.zbuffer_depths=0x00000500\r\n"
                   "GetCaps.video_memory=0x10000000\r\n"
                   "SetCooperativeLevel=0x00000000\r\n"
                   "mode=1024x768 pitch=4096 bits=32\r\n"
                   "EnumDisplayModes=0x00000000\r\n"
                   "device.name=Dravel Native RGB\r\n"
                   "device.caps=0x00000741 max_texture=N\r\n"
                   "EnumDevices=0x00000000\r\n"
                   "zformat=0x00000400 depth=16 stencil=0\r\n"
                   "zformat=0x00004400 depth=32 stencil=8\r\n"
                   "EnumZBufferFormats=0x00000000\r\n"
                   "CreateSurface.primary=0x00000000\r\n"
                   "CreateSurface.offscreen=0x00000000\r\n"
                   "CreateSurface.target=0x00000000\r\n"
                   "CreateSurface.zbuffer16=0x00000000\r\n"
                   "CreateSurface.zbuffer24=0x00000000\r\n"
                   "CreateSurface.texture0=0x00000000\r\n"
                   "CreateSurface.texture1=0x00000000\r\n"
                   "CreateSurface.texture2=0x00000000\r\n"
                   "CreateSurface.texture3=0x00000000\r\n"
                   "CreateSurface.texture4=0x00000000\r\n"
                   "Lock=0x00000000\r\n"
                   "Unlock=0x00000000\r\n"
                   "Blt.fill=0x00000000\r\n"
                   "CreateClipper=0x00000000\r\n"
                   "SetHWnd=0x00000000\r\n"
                   "SetClipper=0x00000000\r\n"
                   "Blt.fill_clipped=0x00000000\r\n"
                   "Blt.copy=0x00000000\r\n"
                   "BltFast=0x00000000\r\n"
                   "QueryInterface.IDirectDrawSurface=0x00000000\r\n"
                   "Blt.alias=0x00000000\r\n"
                   "Release.alias=0x00000001\r\n"
                   "GetSurfaceDesc=0x00000000\r\n"
                   "GetSurfaceDesc.size=0x00400020\r\n"
                   "GetSurfaceDesc.pitch=0x00000100\r\n"
                   "GetSurfaceDesc.caps=0x00000040\r\n"
                   "GetSurfaceDesc.texture_bits=0x00000010\r\n"
                   "Lock.readonly=0x00000000\r\n"
                   "pixel.written=0x00102033\r\n"
                   "pixel.filled=0x00405060\r\n"
                   "AddAttachedSurface=0x00000000\r\n"
                   "GetAttachedSurface=0x00000000\r\n"
                   "Release.found=0x00000002\r\n"
                   "Lock.texture=0x00000000\r\n"
                   "Unlock.texture=0x00000000\r\n"
                   "CreateDevice=0x00000000\r\n"
                   "SetViewport=0x00000000\r\n"
                   "SetTransform.1=0x00000000\r\n"
                   "SetTransform.2=0x00000000\r\n"
                   "SetTransform.3=0x00000000\r\n"
                   "SetMaterial=0x00000000\r\n"
                   "SetLight=0x00000000\r\n"
                   "LightEnable=0x00000000\r\n"
                   "SetRenderState.7=0x00000000\r\n"
                   "SetRenderState.22=0x00000000\r\n"
                   "SetRenderState.139=0x00000000\r\n"
                   "SetTextureStageState=0x00000000\r\n"
                   "BeginScene=0x00000000\r\n"
                   "Clear=0x00000000\r\n"
                   "SetTexture=0x00000000\r\n"
                   "DrawPrimitive=0x00000000\r\n"
                   "SetTexture.none=0x00000000\r\n"
                   "DrawIndexedPrimitive=0x00000000\r\n"
                   "SetRenderState.137=0x00000000\r\n"
                   "DrawIndexedPrimitiveStrided=0x00000000\r\n"
                   "SetRenderState.137.on=0x00000000\r\n"
                   "EndScene=0x00000000\r\n"
                   "Lock.target=0x00000000\r\n"
                   "frame.clear=0x00102030\r\n"
                   "frame.quad=0x0030C060\r\n"
                   "frame.lit=0x00FF00FF\r\n"
                   "frame.strided=0x0000FF00\r\n"
                   "Unlock.target=0x00000000\r\n"
                   "Release.device=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "Release=0\r\n"
                   "WaitForVerticalBlank=0x00000000\r\n"
                   "WaitForVerticalBlank=0x00000000\r\n"
                   "WaitForVerticalBlank=0x00000000\r\n"
                   "Release.IDirectDraw=2\r\n"
                   "Release.IDirect3D7=1\r\n"
                   "Release.IDirectDraw7=0\r\n"
                   "graphics_ok=1\r\n");
}

} // namespace
} // namespace dravel
