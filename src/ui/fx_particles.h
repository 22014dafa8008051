#pragma once
#include <imgui.h>

#include <vector>

namespace varnholt {

struct AmbientParticle {
  float x = 0, y = 0, vx = 0, vy = 0;
  float size = 2.5f;
  float phase = 0, age = 0;
  float life = 4.0f;
  bool teal = false;
};

// Glowing motes that rise through the play tab's background.
class FxParticles {
 public:
  void init(int count);
  void respawn(AmbientParticle& p, ImVec2 area);
  void update_and_draw(ImDrawList* draw_list, ImVec2 origin, ImVec2 area, float delta_seconds, float time_seconds);

  std::vector<AmbientParticle> pool;
  bool initialized = false;
};

}  // namespace varnholt
