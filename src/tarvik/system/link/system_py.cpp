// tarvik.system.system: the link constants as live module values.
#include "bind/live_module.hpp"
#include "bind/module.hpp"
#include "tarvik/system/link/system.hpp"

TARVIK_PY_MODULE(system_system, "tarvik.system.system", m) {
  tarvik::bind::bind_live_values(m, tarvik::system::link_constants());
}
