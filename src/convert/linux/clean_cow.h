// cleanCow: removes the snapshot driver's copy-on-write files (".datto*")
// from the top directory of every copied volume of a task.
#pragma once

#include "common/result.h"
#include "convert/run/context.h"

namespace kestrova::convert {

// Holds the task's Mutex for its whole run. For each volume: partition 1 of
// MappedDevice for UseType "boot", partition 2 (else 1) for "root", the
// device itself otherwise (letter case ignored); mounted alone at the
// guest's "/" in the run's appliance, every entry directly inside whose name
// begins with ".datto" removed recursively (a link itself, never what it
// names), then unmounted. A volume that cannot be mounted is skipped with
// Warn "clean cow warning"; the log texts name the top directory
// <work>/<ID>. No appliance, a failed removal or a failed unmount ends the
// run with "<text>\n<diagnostic output>" (logged "clean cow failed").
Status cleanCow(const Context& ctx);

}  // namespace kestrova::convert
