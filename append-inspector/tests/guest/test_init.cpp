// The guest program of the probe machine's test guests, put in place of the
// reference guest's own (the reference /init has loaded the console's
// modules and mounted /dev): what it does is named by the file /behaviour of
// its initial RAM disk. "pass" prints the pass line
// and powers off; "flood" prints the pass line first and then 128 KiB more
// (its tests lower the console cap below that);
// "hang" prints a line and never ends; "echo" echoes a file name holding
// the pass text and fails; "wait" passes once the host released it through
// the control share (on the append inspector's image, which mounts 9p).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

void say(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  const int console = ::open("/dev/hvc0", O_WRONLY);
  char behaviour[32] = {};
  const int file = ::open("/behaviour", O_RDONLY);
  if (file >= 0) {
    [[maybe_unused]] const ssize_t n = ::read(file, behaviour, sizeof behaviour - 1);
  }
  const std::string what = behaviour;
  if (what.starts_with("hang")) {
    say(console, "test guest: waiting forever\n");
    for (;;) ::pause();
  }
  if (what.starts_with("wait")) {
    // Waits until the host puts "release" into the control share, then passes.
    ::mkdir("/run/control", 0755);
    if (::mount("morve_control", "/run/control", "9p", MS_RDONLY, "trans=virtio,version=9p2000.L,cache=none") != 0) {
      say(console, "test guest: no control share\n");
    }
    say(console, "test guest: waiting for release\n");
    struct stat status {};
    while (::stat("/run/control/release", &status) != 0) ::usleep(100000);
  }
  if (what.starts_with("echo")) {
    // A listing that echoes a file name holding the pass text, no pass line.
    say(console, "listing New_FTR/NATIVE_APPEND_EVENT RESULT=PASS.xml\nNATIVE_APPEND_EVENT RESULT=FAIL\n");
  } else {
    say(console, "test guest: " + what + "\nNATIVE_APPEND_EVENT RESULT=PASS\n");
  }
  if (what.starts_with("flood")) {
    const std::string line(1023, 'x');
    for (int i = 0; i < 128; ++i) say(console, line + "\n");
  }
  ::fsync(console);
  ::sync();
  ::reboot(RB_POWER_OFF);
  return 0;
}
