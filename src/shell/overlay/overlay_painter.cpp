/*
 * Draws the overlay with cairo and computes the matching window shape. paint_overlay clears the
 * surface, lays the sheen down if asked, then strokes the frame over it, so the light never covers
 * the border. frame_region derives its band from the same border width as paint_frame, and the two
 * must change together, or a shaped window cuts into its own frame.
 */
#include "shell/overlay/overlay_painter.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace cua_overlay {

namespace {

constexpr double BORDER_WIDTH = 4;
constexpr double CORNER_RADIUS = 14;
// The frame's sky blue, rgb(56, 189, 248), and the sheen's lighter rgb(125, 211, 252).
constexpr double FRAME_RGB[3] = {56 / 255.0, 189 / 255.0, 248 / 255.0};
constexpr double SHEEN_RGB[3] = {125 / 255.0, 211 / 255.0, 252 / 255.0};
constexpr double FRAME_ALPHA = 0.92;
constexpr double RING_ALPHA = 0.35;
constexpr double SHEEN_ALPHA = 0.35;
// The sheen is a band of a surface that reaches 140 % beyond each side and 45 % above and below, tilted 10
// degrees from the vertical; it covers 12 % of the gradient line and moves by 30 % of its surface's width either
// way of the centre.
constexpr double SHEEN_OVERHANG_X = 1.40;
constexpr double SHEEN_OVERHANG_Y = 0.45;
constexpr double SHEEN_ANGLE_DEGREES = 100;
constexpr double SHEEN_HALF_BAND = 0.06;
constexpr double SHEEN_TRAVEL = 0.30;

void rounded_rectangle(cairo_t* cr, double x, double y, double width, double height, double radius)
{
    // No corner can exceed half the shorter side, and a negative radius becomes 0, so the four
    // arcs do not cross on a tiny window.
    radius = std::clamp(radius, 0.0, std::min(width, height) / 2);
    double const right = x + width;
    double const bottom = y + height;
    constexpr double QUARTER = std::numbers::pi / 2;
    // Starts a path of its own, without a line from an earlier current point. Each arc is joined
    // to the next by a straight side, clockwise from the top right.
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, y + radius, radius, -QUARTER, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, QUARTER);
    cairo_arc(cr, x + radius, bottom - radius, radius, QUARTER, 2 * QUARTER);
    cairo_arc(cr, x + radius, y + radius, radius, 2 * QUARTER, 3 * QUARTER);
    cairo_close_path(cr);
}

void paint_frame(cairo_t* cr, int width, int height)
{
    // The border's outer edge follows the window's edge; the stroke is centred on the path.
    double const half = BORDER_WIDTH / 2;
    // With a width of 4 the path runs 2 inside the edge and the stroke covers 0 to 4. The radius
    // shrinks by the same 2, to 12, so the outer corner keeps its 14.
    rounded_rectangle(cr, half, half, width - BORDER_WIDTH, height - BORDER_WIDTH, CORNER_RADIUS - half);
    cairo_set_source_rgba(cr, FRAME_RGB[0], FRAME_RGB[1], FRAME_RGB[2], FRAME_ALPHA);
    cairo_set_line_width(cr, BORDER_WIDTH);
    cairo_stroke(cr);
    // A thin inner ring just inside the border.
    double const ring = BORDER_WIDTH + 0.5;
    // The path at 4.5 with a line of 1 covers 4 to 5, touching the border without overlapping it.
    rounded_rectangle(cr, ring, ring, width - 2 * ring, height - 2 * ring, CORNER_RADIUS - ring);
    cairo_set_source_rgba(cr, FRAME_RGB[0], FRAME_RGB[1], FRAME_RGB[2], RING_ALPHA);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
}

void paint_sheen(cairo_t* cr, int width, int height, double phase)
{
    // The larger surface is never created; its size only sets how long the gradient line is and
    // how far the band travels. A width of 1920 gives 1920 * 3.8 = 7296.
    double const surface_width = width * (1 + 2 * SHEEN_OVERHANG_X);
    double const surface_height = height * (1 + 2 * SHEEN_OVERHANG_Y);
    double const angle = SHEEN_ANGLE_DEGREES * std::numbers::pi / 180;
    // The angle counts clockwise from straight up, with y growing downwards: 100 degrees gives
    // about (0.98, 0.17), so the light runs to the right and slightly down.
    double const dx = std::sin(angle);
    double const dy = -std::cos(angle);
    double const line_length = std::abs(surface_width * dx) + std::abs(surface_height * dy);
    // Phase 0 gives -0.3 and phase 1 gives +0.3 of the surface width. At 1920 by 1080 the centre
    // goes from about -1229 to 3149 with a reach of about 453, so the band is off the window at
    // both ends and the jump back to phase 0 is not seen.
    double const offset = (-SHEEN_TRAVEL + 2 * SHEEN_TRAVEL * phase) * surface_width;
    double const centre_x = width / 2.0 + offset;
    double const centre_y = height / 2.0;
    double const reach = SHEEN_HALF_BAND * line_length;
    cairo_pattern_t* band = cairo_pattern_create_linear(centre_x - dx * reach, centre_y - dy * reach,
                                                        centre_x + dx * reach, centre_y + dy * reach);
    // Alpha rises from 0 to its peak in the middle and falls to 0 again, so the band has no hard
    // edge; outside the two end points the pattern paints nothing.
    cairo_pattern_add_color_stop_rgba(band, 0, SHEEN_RGB[0], SHEEN_RGB[1], SHEEN_RGB[2], 0);
    cairo_pattern_add_color_stop_rgba(band, 0.5, SHEEN_RGB[0], SHEEN_RGB[1], SHEEN_RGB[2], SHEEN_ALPHA);
    cairo_pattern_add_color_stop_rgba(band, 1, SHEEN_RGB[0], SHEEN_RGB[1], SHEEN_RGB[2], 0);
    cairo_pattern_set_extend(band, CAIRO_EXTEND_NONE);
    cairo_set_source(cr, band);
    cairo_set_operator(cr, CAIRO_OPERATOR_SCREEN);
    cairo_paint(cr);
    // The operator is put back because the frame is stroked next in the same cairo state.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_pattern_destroy(band);
}

} // namespace

void paint_overlay(cairo_t* cr, int width, int height, Sheen sheen, double phase)
{
    cairo_save(cr);
    // SOURCE replaces the pixels. With OVER, painting a fully transparent colour would change
    // nothing and the previous sheen would remain.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (sheen == Sheen::On)
        paint_sheen(cr, width, height, phase);
    paint_frame(cr, width, height);
    cairo_restore(cr);
}

// Returns a new region that the caller must destroy.
cairo_region_t* frame_region(int width, int height)
{
    // The ring ends 5 pixels in, so a band of 6 holds the whole frame with one to spare.
    int const band = static_cast<int>(BORDER_WIDTH) + 2;
    cairo_rectangle_int_t const outer{0, 0, width, height};
    cairo_region_t* region = cairo_region_create_rectangle(&outer);
    // At 1280 by 720 the hole is 1268 by 708, starting at 6,6. A window of 12 or less either way
    // has no room for a hole and stays whole.
    if (width > 2 * band && height > 2 * band) {
        cairo_rectangle_int_t const inner{band, band, width - 2 * band, height - 2 * band};
        cairo_region_subtract_rectangle(region, &inner);
    }
    return region;
}

} // namespace cua_overlay
