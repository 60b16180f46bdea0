#include <pivra/version.hpp>

#include <cstdio>

int main() {
    std::printf("%s", reinterpret_cast<const char*>(PivraCoreVersionString));
    return 0;
}
