/*
 * Plain value types in points, compared field by field; midX and midY give a rectangle's centre,
 * e.g. origin x 10 and width 20 give midX 20.
 */
#pragma once

namespace quorvel {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

} // namespace quorvel
