#pragma once
// Notices to a service manager that started link-host with a notification socket (NOTIFY_SOCKET): when it
// is ready, reloading and stopping. Without the socket each of these does nothing.

#include <string_view>

namespace qov::tools {

// The endpoint is bound and the address record printed; `status` is shown by the manager beside the unit.
void notify_ready(std::string_view status);
// A reread has begun, and has ended: the manager is told READY=1 again, with the status of the last
// notify_ready. Before that first notify_ready, neither says anything: the host is still starting.
void notify_reloading();
void notify_reloaded();
// A stop signal has arrived: the host is closing.
void notify_stopping();

}  // namespace qov::tools
