// Windows entry point: the borderless Win32 window, the Direct3D 11 device and
// flip-model swap chain (with a WARP retry), the GUI's Win32 and DX11
// backends, the frame loop with the screenshot mode, and shutdown in order.
#include <windows.h>
#include <windowsx.h>
#include <shellscalingapi.h>
#include <d3d11.h>
#include <dwmapi.h>
#include <dxgi.h>
#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_win32.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "core/frame_timeline.h"
#include "core/launcher_backend.h"
#include "lan/backend_link.h"
#include "app/launcher_start.h"
#include "core/options.h"
#include "gfx/texture_loader.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/launcher_ui.h"
#include "ui/pointer_input.h"
#include "ui/theme.h"
#include "ui/window_fit.h"

extern "C" {
__declspec(dllexport) DWORD NvOptimusEnablement = 1;
__declspec(dllexport) int AmdPowerXpressRequestHighPerformance = 1;
}

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

namespace {

ID3D11Device* g_pd3dDevice = nullptr;
ID3D11DeviceContext* g_pd3dDeviceContext = nullptr;
IDXGISwapChain* g_pSwapChain = nullptr;
ID3D11RenderTargetView* g_mainRenderTargetView = nullptr;
constexpr const wchar_t* kClassName = L"VarnholtLauncherWndClass";
// The last pointer or keyboard message, for the frame pacing, and whether one
// came since the last frame.
std::chrono::steady_clock::time_point g_last_input = std::chrono::steady_clock::now();
bool g_input_seen = false;
LPARAM g_last_mouse_position = -1;
// Physical pixels per layout pixel (see window_fit.h); a move to a monitor
// of another scale sets the next one, which the frame loop takes up.
float g_scale = 1.0f;
float g_next_scale = 1.0f;

// The window's place and scale on `monitor` at `dpi`.
varnholt::WindowFit fit_on_monitor(HMONITOR monitor, UINT dpi) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  varnholt::ScreenRect work;
  if (GetMonitorInfoW(monitor, &info)) {
    work = {info.rcWork.left, info.rcWork.top, info.rcWork.right - info.rcWork.left,
            info.rcWork.bottom - info.rcWork.top};
  }
  return varnholt::fit_window(work, varnholt::scale_from_dpi(static_cast<float>(dpi)));
}

UINT dpi_of(HMONITOR monitor) {
  UINT x = 96, y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return 96;
  return x;
}

bool is_button_message(UINT msg) {
  switch (msg) {
    case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP: case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: case WM_MBUTTONUP: case WM_MBUTTONDBLCLK:
      return true;
    default:
      return false;
  }
}

// A pointer move counts only when the pointer moved: the system also sends
// moves for a pointer that stays where it is.
bool is_input_message(UINT msg, LPARAM lParam) {
  if (msg == WM_MOUSEMOVE || msg == WM_NCMOUSEMOVE) {
    const bool moved = lParam != g_last_mouse_position;
    g_last_mouse_position = lParam;
    return moved;
  }
  return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) ||
         msg == WM_NCLBUTTONDOWN;
}

// Tells the GUI library that the mouse buttons are up, through its own
// message handler (which also keeps its capture bookkeeping right).
void release_mouse_buttons(HWND hWnd) {
  ImGui_ImplWin32_WndProcHandler(hWnd, WM_LBUTTONUP, 0, 0);
  ImGui_ImplWin32_WndProcHandler(hWnd, WM_RBUTTONUP, 0, 0);
  ImGui_ImplWin32_WndProcHandler(hWnd, WM_MBUTTONUP, 0, 0);
}

void CreateRenderTarget() {
  ID3D11Texture2D* back = nullptr;
  if (SUCCEEDED(g_pSwapChain->GetBuffer(0, IID_PPV_ARGS(&back))) && back) {
    g_pd3dDevice->CreateRenderTargetView(back, nullptr, &g_mainRenderTargetView);
    back->Release();
  }
}

void CleanupDeviceD3D() {
  if (g_mainRenderTargetView) { g_mainRenderTargetView->Release(); g_mainRenderTargetView = nullptr; }
  if (g_pSwapChain) { g_pSwapChain->Release(); g_pSwapChain = nullptr; }
  if (g_pd3dDeviceContext) { g_pd3dDeviceContext->Release(); g_pd3dDeviceContext = nullptr; }
  if (g_pd3dDevice) { g_pd3dDevice->Release(); g_pd3dDevice = nullptr; }
}

HRESULT CreateDeviceD3D(HWND hwnd) {
  DXGI_SWAP_CHAIN_DESC sd{};
  sd.BufferDesc.RefreshRate.Numerator = 60;
  sd.BufferDesc.RefreshRate.Denominator = 1;
  sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  sd.SampleDesc.Count = 1;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  sd.BufferCount = 2;
  sd.OutputWindow = hwnd;
  sd.Windowed = TRUE;
  sd.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  sd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL obtained{};
  HRESULT hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 2,
                                             D3D11_SDK_VERSION, &sd, &g_pSwapChain, &g_pd3dDevice, &obtained,
                                             &g_pd3dDeviceContext);
  if (hr == DXGI_ERROR_UNSUPPORTED) {
    hr = D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &sd,
                                       &g_pSwapChain, &g_pd3dDevice, &obtained, &g_pd3dDeviceContext);
  }
  return hr;
}

LRESULT WINAPI WndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (is_input_message(msg, lParam)) {
    g_last_input = std::chrono::steady_clock::now();
    g_input_seen = true;
  }
  // A press carries its own position, which goes first (see pointer_input.h).
  if (is_button_message(msg) && ImGui::GetCurrentContext()) {
    varnholt::add_pointer_position(ImGui::GetIO(), static_cast<float>(GET_X_LPARAM(lParam)),
                                   static_cast<float>(GET_Y_LPARAM(lParam)));
  }
  if (ImGui_ImplWin32_WndProcHandler(hWnd, msg, wParam, lParam)) return 1;
  switch (msg) {
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the same layout at that scale,
      // inside that monitor's work area, where the system suggests.
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      HMONITOR monitor = MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST);
      const varnholt::WindowFit fit = fit_on_monitor(monitor, HIWORD(wParam));
      g_next_scale = fit.scale;
      SetWindowPos(hWnd, nullptr, suggested->left, suggested->top, fit.window.width, fit.window.height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_EXITSIZEMOVE:
    case WM_CAPTURECHANGED:
      // The title-bar drag hands the move to the system's move loop, which
      // takes the button-up itself; without this the library would still see
      // the drag and start the move again, for ever. Losing the capture to
      // another window means the same.
      if (ImGui::GetCurrentContext() && (msg == WM_EXITSIZEMOVE || reinterpret_cast<HWND>(lParam) != hWnd)) {
        release_mouse_buttons(hWnd);
      }
      break;
    case WM_SIZE:
      if (!g_pd3dDevice || wParam == SIZE_MINIMIZED) return 0;
      if (g_mainRenderTargetView) { g_mainRenderTargetView->Release(); g_mainRenderTargetView = nullptr; }
      g_pSwapChain->ResizeBuffers(0, LOWORD(lParam), HIWORD(lParam), DXGI_FORMAT_UNKNOWN, 0);
      CreateRenderTarget();
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_KEYMENU) return 0;  // Alt alone opens no menu
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hWnd, msg, wParam, lParam);
}

double refresh_rate() {
  DEVMODEW mode{};
  mode.dmSize = sizeof(mode);
  if (EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode) && mode.dmDisplayFrequency > 1) {
    return mode.dmDisplayFrequency;
  }
  return 60.0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  using namespace varnholt;
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const std::vector<std::string> args = process_arguments(0, nullptr);
  const StartupOptions opts = parse_startup_options(args);
  // The self-update trial and the one-launcher-per-folder lock, before
  // any window.
  LauncherStart start;
  if (!start.begin(args, opts)) return 0;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_CLASSDC;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  wc.hIconSm = LoadIconW(instance, MAKEINTRESOURCEW(101));
  wc.lpszClassName = kClassName;
  RegisterClassExW(&wc);
  // Inside the primary monitor's work area, at its scale or smaller to fit.
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  const WindowFit fit = fit_on_monitor(primary, dpi_of(primary));
  g_scale = g_next_scale = fit.scale;
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, kClassName, L"Varnholt Launcher", WS_POPUP | WS_VISIBLE | WS_MINIMIZEBOX,
                              fit.window.x, fit.window.y, fit.window.width, fit.window.height, nullptr, nullptr,
                              instance, nullptr);
  BOOL dark = TRUE;
  DwmSetWindowAttribute(hwnd, 20, &dark, sizeof(dark));
  DWORD corners = 2;
  DwmSetWindowAttribute(hwnd, 33, &corners, sizeof(corners));
  if (FAILED(CreateDeviceD3D(hwnd))) {
    CleanupDeviceD3D();
    UnregisterClassW(kClassName, instance);
    return 1;
  }
  CreateRenderTarget();
  ShowWindow(hwnd, SW_SHOWDEFAULT);
  UpdateWindow(hwnd);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;

  auto backend = std::make_unique<LauncherBackend>(opts.server_override, opts.bundle_dir, opts.steam_mode);
  attach_lan_sharing(*backend);  // runs only while the setting is on
  apply_varnholt_theme();
  const LauncherFonts fonts = load_varnholt_fonts(io, backend->assets_dir, g_scale);
  ImGui_ImplWin32_Init(hwnd);
  ImGui_ImplDX11_Init(g_pd3dDevice, g_pd3dDeviceContext);

  GpuContext gpu;
  gpu.device = g_pd3dDevice;
  gpu.context = g_pd3dDeviceContext;
  gpu.swap_chain = g_pSwapChain;
  auto ui = std::make_unique<LauncherAppUI>();
  ui->init(gpu, backend.get(), fonts);
  backend->start_background();

  const std::filesystem::path capture_dir = path_from_utf8(opts.capture_dir);
  FrameClock frame_clock(!opts.capture_dir.empty(), refresh_rate(), legacy_pacing_requested());
  bool occluded = false;  // the last present found the window fully covered
  auto pace_inputs = [&] {
    PaceInputs in;
    // A covered window is tested with a present that shows nothing.
    in.visible = !IsIconic(hwnd) && !(occluded && g_pSwapChain->Present(0, DXGI_PRESENT_TEST) == DXGI_STATUS_OCCLUDED);
    in.focused = GetForegroundWindow() == hwnd;
    in.since_input = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_last_input).count();
    in.transfer = ui->transfer_running;
    in.game_running = running_child_count() > 0;
    in.still = ui->still;
    in.ambient_only = ui->ambient_only;
    ui->particles_moving = in.focused && !in.game_running;
    return in;
  };
  bool input_seen = true;  // since the last frame; the first frame comes at once
  int frames_presented = 0;
  unsigned last_pointer_event = 0;
  for (;;) {
    if (start.raise_requested()) {
      if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
      SetForegroundWindow(hwnd);
      input_seen = true;
    }
    bool quit = false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (msg.message == WM_QUIT) quit = true;
    }
    if (quit) break;
    start.each_pass(frames_presented > 0, backend->update_cycles_started.load() > 0);
    if (g_input_seen) {
      g_input_seen = false;
      input_seen = true;
    }
    if (!frame_clock.legacy()) {
      // Wait on messages until the next frame of the pace is due (input makes
      // it due at the display's rate); minimised or covered, nothing is drawn.
      const Pace pace = frame_clock.pace(pace_inputs());
      const double wait = frame_clock.until_next_frame(input_seen && pace != Pace::hidden ? Pace::display : pace);
      if (wait > 0) {
        const DWORD ms = static_cast<DWORD>(std::ceil(wait * 1000.0));
        MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        continue;
      }
      if (pace == Pace::still && !input_seen && !ui->content_changed()) {
        frame_clock.begin_iteration();  // the same picture: look again later
        continue;
      }
    }
    input_seen = false;
    const auto frame_start = std::chrono::steady_clock::now();
    frame_clock.begin_iteration();
    const FrameClock::Tick tick = frame_clock.tick();
    if (tick.forced_tab) ui->active_tab = *tick.forced_tab;
    if (g_next_scale != g_scale) {
      // The glyphs are made again at the new size, and the font texture with
      // them at the next new-frame.
      g_scale = g_next_scale;
      io.Fonts->Clear();
      ui->fonts = load_varnholt_fonts(io, backend->assets_dir, g_scale);
      ImGui_ImplDX11_InvalidateDeviceObjects();
    }
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    // The interface is laid out at 1220 x 740 and drawn at the window's scale.
    io.DisplaySize = ImVec2(kLayoutWidth, kLayoutHeight);
    scale_queued_pointer_positions(g_scale, last_pointer_event);
    ui->before_new_frame();
    ImGui::NewFrame();
    bool close_requested = false, minimize_requested = false;
    ui->render(hwnd, tick.delta, static_cast<float>(tick.time), close_requested, minimize_requested);
    if (minimize_requested) ShowWindow(hwnd, SW_MINIMIZE);
    ImGui::Render();
    scale_draw_data(ImGui::GetDrawData(), g_scale);
    const float clear[4] = {0.03f, 0.04f, 0.07f, 1.0f};
    g_pd3dDeviceContext->OMSetRenderTargets(1, &g_mainRenderTargetView, nullptr);
    g_pd3dDeviceContext->ClearRenderTargetView(g_mainRenderTargetView, clear);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    if (auto file = frame_clock.take_capture()) {
      save_backbuffer_png(gpu, capture_dir / *file);
      if (frame_clock.capture_finished()) close_requested = true;
    }
    const HRESULT present = g_pSwapChain->Present(1, 0);
    ++frames_presented;
    start.each_pass(true, backend->update_cycles_started.load() > 0);
    frame_clock.presented();
    frame_clock.count_frame(std::chrono::duration<double>(std::chrono::steady_clock::now() - frame_start).count());
    occluded = present == DXGI_STATUS_OCCLUDED;
    if (close_requested) break;

    // Pacing: frames only as often as they are seen (see Pace); a present
    // that did not wait for the display (no vertical sync) is held back too.
    if (frame_clock.legacy()) {
      Sleep(static_cast<DWORD>(frame_clock.finish_frame_legacy(IsIconic(hwnd) || occluded) * 1000.0));
    } else {
      frame_clock.finish_frame(frame_clock.pace(pace_inputs()));
    }
  }

  ui->shutdown();
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
  CleanupDeviceD3D();
  DestroyWindow(hwnd);
  UnregisterClassW(kClassName, instance);
  ui.reset();
  backend.reset();
  return 0;
}
