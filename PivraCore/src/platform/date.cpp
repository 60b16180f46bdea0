#include <pivra/platform/date.hpp>

#include <chrono>

namespace pivra {

Date Date::now() noexcept {
    using namespace std::chrono;
    const auto since = duration<double>(system_clock::now().time_since_epoch()).count();
    return fromUnixTime(since);
}

}  // namespace pivra
