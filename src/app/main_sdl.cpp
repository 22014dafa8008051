// Linux entry point: a borderless SDL2 window with an OpenGL 3 context, the
// GUI's SDL2 and OpenGL3 backends, and the same frame loop, screenshot
// timeline and shutdown order as the Windows build.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl2.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/frame_timeline.h"
#include "core/launcher_backend.h"
#include "lan/backend_link.h"
#include "app/launcher_start.h"
#include "core/options.h"
#include "gfx/texture_loader.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "ui/launcher_ui.h"
#include "ui/pointer_input.h"
#include "ui/theme.h"
#include "ui/window_fit.h"

namespace {

// Physical pixels per layout pixel of the window (see window_fit.h).
float g_scale = 1.0f;

// The title bar moves the window, except its right 96 px (the two buttons).
SDL_HitTestResult title_bar_hit_test(SDL_Window* window, const SDL_Point* p, void*) {
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  if (p->y >= 0 && p->y < 38 * g_scale && p->x >= 0 && p->x < w - 96 * g_scale) return SDL_HITTEST_DRAGGABLE;
  return SDL_HITTEST_NORMAL;
}

// The display's scale: the desktop's own setting when it names one
// (GDK_SCALE, a whole number), else the display's DPI.
float display_scale_of(int display) {
  if (const char* v = std::getenv("GDK_SCALE")) {
    const int n = std::atoi(v);
    if (n >= 1 && n <= 8) return static_cast<float>(n);
  }
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (SDL_GetDisplayDPI(display, &ddpi, &hdpi, &vdpi) != 0) return 1.0f;
  return varnholt::scale_from_dpi(hdpi);
}

// Places the window inside the work area of its display at the scale that
// fits (see fit_window).
varnholt::WindowFit place_window(SDL_Window* window) {
  int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0) display = 0;
  SDL_Rect usable{};
  varnholt::ScreenRect work;
  if (SDL_GetDisplayUsableBounds(display, &usable) == 0) work = {usable.x, usable.y, usable.w, usable.h};
  const varnholt::WindowFit fit = varnholt::fit_window(work, display_scale_of(display));
  SDL_SetWindowSize(window, fit.window.width, fit.window.height);
  if (work.width > 0) SDL_SetWindowPosition(window, fit.window.x, fit.window.y);
  return fit;
}

void set_window_icon(SDL_Window* window, const std::filesystem::path& assets) {
  std::vector<uint8_t> bytes;
  if (!varnholt::read_file_bytes(assets / "launcher_icon.png", bytes, 16u << 20)) return;
  varnholt::DecodedImage img;
  if (!varnholt::decode_image_rgba(bytes.data(), bytes.size(), img)) return;
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(img.rgba.data(), img.width, img.height, 32, img.width * 4,
                                                      SDL_PIXELFORMAT_RGBA32);
  if (!s) return;
  SDL_SetWindowIcon(window, s);
  SDL_FreeSurface(s);
}

bool is_input_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
      return true;
    default:
      return false;
  }
}

// Waits until a window event arrives (left in the queue) or `seconds` pass.
void wait_for_events(double seconds) {
  const int ms = static_cast<int>(std::ceil(seconds * 1000.0));
  SDL_WaitEventTimeout(nullptr, ms < 1 ? 1 : ms);
}

double refresh_rate_of(SDL_Window* window) {
  SDL_DisplayMode mode{};
  if (SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0) return mode.refresh_rate;
  return 60.0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnholt;
  const std::vector<std::string> args = process_arguments(argc, argv);
  const StartupOptions opts = parse_startup_options(args);
  // The self-update trial and the one-launcher-per-folder lock, before
  // any window.
  LauncherStart start;
  if (!start.begin(args, opts)) return 0;

  // A click on the launcher while another window has focus acts at once.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow("Varnholt Launcher", SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                        SDL_WINDOWPOS_CENTERED_DISPLAY(0), kLayoutWidth, kLayoutHeight,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
  if (!window) {
    SDL_Quit();
    return 1;
  }
  g_scale = place_window(window).scale;
  SDL_ShowWindow(window);
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 1;
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);
  SDL_SetWindowHitTest(window, title_bar_hit_test, nullptr);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;

  auto backend = std::make_unique<LauncherBackend>(opts.server_override, opts.bundle_dir, opts.steam_mode);
  attach_lan_sharing(*backend);  // runs only while the setting is on
  set_window_icon(window, backend->assets_dir);
  apply_varnholt_theme();
  const LauncherFonts fonts = load_varnholt_fonts(io, backend->assets_dir, g_scale);
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  ImGui_ImplOpenGL3_Init("#version 150");

  GpuContext gpu;
  gpu.width = static_cast<int>(kLayoutWidth * g_scale);
  gpu.height = static_cast<int>(kLayoutHeight * g_scale);
  auto ui = std::make_unique<LauncherAppUI>();
  ui->init(gpu, backend.get(), fonts);
  backend->start_background();

  const std::filesystem::path capture_dir = path_from_utf8(opts.capture_dir);
  FrameClock frame_clock(!opts.capture_dir.empty(), refresh_rate_of(window), legacy_pacing_requested());
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_input = Clock::now();
  auto pace_inputs = [&] {
    const Uint32 flags = SDL_GetWindowFlags(window);
    PaceInputs in;
    in.visible = !(flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN));
    in.focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    in.since_input = std::chrono::duration<double>(Clock::now() - last_input).count();
    in.transfer = ui->transfer_running;
    in.game_running = running_child_count() > 0;
    in.still = ui->still;
    in.ambient_only = ui->ambient_only;
    ui->particles_moving = in.focused && !in.game_running;
    return in;
  };
  bool quit = false;
  unsigned last_pointer_event = 0;
  bool input_seen = true;  // since the last frame; the first frame comes at once
  int frames_presented = 0;
  while (!quit) {
    if (start.raise_requested()) {
      SDL_RestoreWindow(window);
      SDL_RaiseWindow(window);
      input_seen = true;
    }
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
        add_pointer_position(io, static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      }
      ImGui_ImplSDL2_ProcessEvent(&e);
      if (is_input_event(e)) {
        last_input = Clock::now();
        input_seen = true;
      }
      // A window uncovered or resized is drawn again at once, also when
      // the picture stands still.
      if (e.type == SDL_WINDOWEVENT) input_seen = true;
      if (e.type == SDL_QUIT) quit = true;
      if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) quit = true;
    }
    if (quit) break;
    start.each_pass(frames_presented > 0, backend->update_cycles_started.load() > 0);
    if (!frame_clock.legacy()) {
      // Wait on window events until the next frame of the pace is due (input
      // makes it due at the display's rate); minimised or hidden, nothing is
      // drawn at all.
      const Pace pace = frame_clock.pace(pace_inputs());
      const double wait = frame_clock.until_next_frame(input_seen && pace != Pace::hidden ? Pace::display : pace);
      if (wait > 0) {
        wait_for_events(wait);
        continue;
      }
      if (pace == Pace::still && !input_seen && !ui->content_changed()) {
        frame_clock.begin_iteration();  // the same picture: look again later
        continue;
      }
    }
    input_seen = false;
    const Clock::time_point frame_start = Clock::now();
    frame_clock.begin_iteration();
    const FrameClock::Tick tick = frame_clock.tick();
    if (tick.forced_tab) ui->active_tab = *tick.forced_tab;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The interface is laid out at 1220 x 740 and drawn at the window's scale.
    io.DisplaySize = ImVec2(kLayoutWidth, kLayoutHeight);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    scale_queued_pointer_positions(g_scale, last_pointer_event);
    ui->before_new_frame();
    ImGui::NewFrame();
    bool close_requested = false, minimize_requested = false;
    ui->render(window, tick.delta, static_cast<float>(tick.time), close_requested, minimize_requested);
    if (minimize_requested) SDL_MinimizeWindow(window);
    ImGui::Render();
    scale_draw_data(ImGui::GetDrawData(), g_scale);
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(window, &dw, &dh);
    glViewport(0, 0, dw, dh);
    glClearColor(0.03f, 0.04f, 0.07f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (auto file = frame_clock.take_capture()) {
      gpu.width = dw;
      gpu.height = dh;
      save_backbuffer_png(gpu, capture_dir / *file);
      if (frame_clock.capture_finished()) close_requested = true;
    }
    SDL_GL_SwapWindow(window);
    ++frames_presented;
    start.each_pass(true, backend->update_cycles_started.load() > 0);
    frame_clock.presented();
    frame_clock.count_frame(std::chrono::duration<double>(Clock::now() - frame_start).count());
    if (close_requested) break;

    // Pacing: frames only as often as they are seen (see Pace); a swap that
    // did not wait for the display (no vertical sync here) is held back too.
    const PaceInputs next = pace_inputs();
    if (frame_clock.legacy()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(frame_clock.finish_frame_legacy(!next.visible)));
    } else {
      frame_clock.finish_frame(frame_clock.pace(next));
    }
  }

  ui->shutdown();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  ui.reset();
  backend.reset();  // stops and joins the worker threads, last
  return 0;
}
