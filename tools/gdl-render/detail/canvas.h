// Drawing helpers the views share: rectangles, lines and a small bitmap font.
#pragma once

#include "gdl_render.h"

#include <string_view>

namespace gdl_render::detail {

void fillRectangle(Image& image, int left, int top, int width, int height, Rgb colour);
void drawLine(Image& image, Pixel from, Pixel to, Rgb colour, int dash = 0);

// Upper-case letters, digits and a few signs in a 5 by 7 grid, each cell scaled; lower case is
// drawn as upper case and anything else as a blank.
void drawText(Image& image, int left, int top, std::string_view text, Rgb colour, int scale);
int textWidth(std::string_view text, int scale);

Image blankImage(int width, int height);

} // namespace gdl_render::detail
