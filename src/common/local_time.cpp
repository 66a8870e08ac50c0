/*
 * Both branches fill a local tm; the two calls take their arguments in opposite order.
 */
#include "common/local_time.hpp"

namespace ambla {

std::tm localTime(std::time_t when) {
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

}  // namespace ambla
