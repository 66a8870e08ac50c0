// The last word on a coroutine that ended by an exception: one log line naming who failed
// ("serveur", "websocket") and why, or "erreur inattendue" when the exception says nothing.
#pragma once

#include <exception>
#include <string_view>

namespace ambla {

// Nothing is said when `failure` is empty (the coroutine ended normally).
void logFailure(std::string_view who, std::exception_ptr failure);

}  // namespace ambla
