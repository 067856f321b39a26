// qov_link.h included from C++: its declarations have C linkage and need nothing from C++ beyond it.
#include <qov_link.h>

static_assert(sizeof(qov_link_options) >= sizeof(size_t) + sizeof(uint32_t) + 2 * sizeof(const char*));
extern "C" qov_link_status (*const qov_link_header_ping)(qov_link_client*, char**, char**) = &qov_link_ping;
