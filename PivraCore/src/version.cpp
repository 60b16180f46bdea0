#include <pivra/version.hpp>

extern "C" {
const double PivraCoreVersionNumber = 16;
const unsigned char PivraCoreVersionString[] = "@(#)PROGRAM:PivraCore  PROJECT:PivraCore-16\n";
}
