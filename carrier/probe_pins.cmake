# Writes the pins of the read-only probe's guest files: the SHA-256 of the
# kernel and probe initial RAM disk that the install layout puts into the
# runtime application's "Contents/Resources/guest", read from the guest
# build's SHA256SUMS (empty pins when there is none: the probe then refuses).
#   cmake -DSUMS=<SHA256SUMS> -DOUT=<file.cpp> -P probe_pins.cmake
set(kernel "")
set(initrd "")
if(EXISTS "${SUMS}")
  file(STRINGS "${SUMS}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+)  vmlinuz$")
      set(kernel "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([0-9a-f]+)  initrd-probe.cpio$")
      set(initrd "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
set(text "// Written by the build (carrier/probe_pins.cmake) from the guest images.
#include \"carrier/read_only_probe.h\"

namespace morve::V2ProbeRuntimePins {
const std::string_view kernel = \"${kernel}\";
const std::string_view initrd = \"${initrd}\";
}  // namespace morve::V2ProbeRuntimePins
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
