#include "convert/run/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

namespace kestrova::convert {

Status EnterPrivateMountNamespace() {
  constexpr const char* kWhat = "private mount namespace for the conversion: ";
  // CLONE_NEWNS implies CLONE_FS: the thread also gets its own root, working
  // directory and umask, which is what lets a single thread of a
  // multi-threaded process change namespace.
  if (::unshare(CLONE_NEWNS) != 0) {
    Error e = SysError("unshare", "CLONE_NEWNS", errno);
    return Error(kWhat + e.text(), e.code());
  }
  // Slave, not private: a disk the machine mounts later is still visible,
  // but nothing mounted here propagates back.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    Error e = SysError("mount --make-rslave", "/", errno);
    return Error(kWhat + e.text(), e.code());
  }
  return Ok();
}

}  // namespace kestrova::convert
