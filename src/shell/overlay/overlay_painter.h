// What the takeover overlay draws: a glowing frame round the monitor and, on a compositing desktop, a light
// band that sweeps across it every 2.4 s. Private to the overlay; called from the window's draw handler.
#pragma once

#include <cstdint>

typedef struct _cairo cairo_t;
typedef struct _cairo_region cairo_region_t;

namespace cua_overlay {

inline constexpr double SHEEN_PERIOD_SECONDS = 2.4;

enum class Sheen { Off, On };

// Clears the surface to transparent and draws; `phase` is the sheen's position in its period, from 0 to 1.
void paint_overlay(cairo_t* cr, int width, int height, Sheen sheen, double phase);

// The part of the window the frame covers, for shaping the window where nothing can be transparent.
[[nodiscard]] cairo_region_t* frame_region(int width, int height);

} // namespace cua_overlay
