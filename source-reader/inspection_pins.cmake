# Writes the pins of the inspection guest: the SHA-256 of the reference
# guest's kernel and source-inspection initial RAM disk, read from the guest
# build's SHA256SUMS (empty pins when there is none: inspection then refuses).
#   cmake -DSUMS=<SHA256SUMS> -DOUT=<file.cpp> -P inspection_pins.cmake
set(kernel "")
set(initrd "")
if(EXISTS "${SUMS}")
  file(STRINGS "${SUMS}" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+)  vmlinuz$")
      set(kernel "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^([0-9a-f]+)  initrd-source-inspector.cpio$")
      set(initrd "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
set(text "// Written by the build (source-reader/inspection_pins.cmake) from the guest images.
#include \"source-reader/source_vm.h\"

namespace morve::hathel::InspectionGuestPins {
const std::string_view kernel = \"${kernel}\";
const std::string_view initrd = \"${initrd}\";
}  // namespace morve::hathel::InspectionGuestPins
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
