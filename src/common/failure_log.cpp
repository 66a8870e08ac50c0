/*
 * Rethrows the stored exception inside a local try block, because an exception_ptr offers no
 * direct access to what(), then passes one line to logLine.
 */
#include "common/failure_log.hpp"

#include <string>

#include "common/log.hpp"

namespace ambla {

void logFailure(std::string_view who, std::exception_ptr failure) {
    if (!failure) return;
    std::string line(who);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        line += std::string(" : ") + e.what();
    } catch (...) {
        line += " : erreur inattendue";
    }
    logLine(line);
}

}  // namespace ambla
