#pragma once

extern "C" {
// The library's version number and its what(1)-style version text.
extern const double PivraCoreVersionNumber;
extern const unsigned char PivraCoreVersionString[];
}
