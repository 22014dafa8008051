/*
 * Keeps a fixed pool of motes and, in one pass per frame, ages, moves and draws each as three
 * stacked circles. A mote that has outlived its life or left the top is reused from the bottom
 * edge, so nothing is allocated after init.
 */
#include "ui/fx_particles.h"

#include <cmath>
#include <cstdlib>

namespace varnholt {

namespace {
// Uniform in [0, 1] from the C library's generator (never seeded, so every
// start shows the same layout). The values are taken in the 0..32767 range
// of the Windows runtime on every platform (glibc's rand() reaches 2^31 - 1).
float r() { return static_cast<float>(std::rand() % 32768) / 32767.0f; }

// Shared by init and respawn, which set position, age and colour themselves. The vertical speed is
// negative, 22 to 60 pixels a second upwards.
void seed_motion(AmbientParticle& p) {
  p.vx = (r() - 0.5f) * 18.0f;
  p.vy = -(r() * 38.0f + 22.0f);
  p.size = r() * 3.4f + 1.8f;
  p.phase = r() * 6.28318f;
  p.life = r() * 4.5f + 4.0f;
}

ImU32 packed(int red, int green, int blue, int alpha) {
  return static_cast<ImU32>(red) | (static_cast<ImU32>(green) << 8) | (static_cast<ImU32>(blue) << 16) |
         (static_cast<ImU32>(alpha) << 24);
}
}  // namespace

void FxParticles::init(int count) {
  pool.resize(static_cast<size_t>(count < 0 ? 0 : count));
  initialized = true;
  for (auto& p : pool) {
    p.x = r() * 1220.0f;
    p.y = r() * 740.0f;
    seed_motion(p);
    // A random share of the life keeps the first motes from fading in and out together.
    p.age = r() * p.life;
    p.teal = r() > 0.68f;
  }
}

void FxParticles::respawn(AmbientParticle& p, ImVec2 area) {
  p.x = r() * area.x;
  p.y = area.y + 12.0f;
  seed_motion(p);
  p.age = 0.0f;
  p.teal = r() > 0.68f;
}

void FxParticles::update_and_draw(ImDrawList* draw_list, ImVec2 origin, ImVec2 area, float delta_seconds,
                                  float time_seconds) {
  // The negated comparisons also turn away a NaN size.
  if (!draw_list || !(area.x > 10.0f) || !(area.y > 10.0f)) return;
  if (!initialized) init(68);
  for (auto& p : pool) {
    p.age += delta_seconds;
    if (p.age >= p.life || p.y < -20.0f) respawn(p, area);
    const float sway = std::sin(time_seconds * 1.4f + p.phase);
    p.x += (12.0f * sway + p.vx) * delta_seconds;
    p.y += p.vy * delta_seconds;
    // Half a sine wave over the life: with life 4, age 2 gives fade 1 and alphas 56 and 205. A
    // mote just respawned has fade 0 and is skipped for this frame.
    const float fade = std::sin((p.age / p.life) * 3.14159f);
    if (fade <= 0.02f) continue;
    const ImVec2 c(origin.x + p.x, origin.y + p.y);
    const int glow_a = static_cast<int>(56.0f * fade);
    const int core_a = static_cast<int>(205.0f * fade);
    const ImU32 glow = p.teal ? packed(45, 212, 191, glow_a) : packed(245, 158, 11, glow_a);
    const ImU32 core = p.teal ? packed(165, 243, 252, core_a) : packed(254, 240, 138, core_a);
    draw_list->AddCircleFilled(c, 3.4f * p.size, glow, 12);
    draw_list->AddCircleFilled(c, 1.5f * p.size, glow, 10);
    draw_list->AddCircleFilled(c, 0.65f * p.size, core, 8);
  }
}

}  // namespace varnholt
