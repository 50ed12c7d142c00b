# Every program is built with the protections Debian builds its own
# packages with: the flags dpkg-buildflags gives with every hardening
# feature on (stack protector, _FORTIFY_SOURCE, format checks, full RELRO
# with BIND_NOW; position-independent executables are the compiler's
# default and CMAKE_POSITION_INDEPENDENT_CODE's), without what the build
# type sets itself (optimization and debug levels) and without the path
# mapping of a reproducible Debian build (an absolute path of the checkout
# in every compile line would keep ccache from sharing objects between
# checkouts). Stack-clash and control-flow (CET) protection are features
# dpkg-buildflags adds only from Debian 13; where it does not yet give them
# they are added here, if the compiler takes them.
#
# MORVE_HARDENING_COMPILE_OPTIONS and MORVE_HARDENING_LINK_OPTIONS hold the
# result; targets that set their own COMPILE_OPTIONS or LINK_OPTIONS (the
# guest's static programs) add them explicitly.
option(MORVE_HARDENING "Build every program with Debian's hardening flags (dpkg-buildflags, hardening=+all)" ON)

set(MORVE_HARDENING_COMPILE_OPTIONS "")
set(MORVE_HARDENING_LINK_OPTIONS "")
if(NOT MORVE_HARDENING)
  return()
endif()

find_program(MORVE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT MORVE_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags not found (dpkg-dev; scripts/bootstrap installs it), "
                      "or configure with -DMORVE_HARDENING=OFF")
endif()

function(morve_debian_buildflags kind variable)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_APPEND=
            DEB_CXXFLAGS_MAINT_APPEND= DEB_LDFLAGS_MAINT_APPEND= ${MORVE_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g[0-9a-z]*|O[0-9sgz]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${variable} ${flags} PARENT_SCOPE)
endfunction()

morve_debian_buildflags(CPPFLAGS preprocessor)
morve_debian_buildflags(CXXFLAGS compiler)
morve_debian_buildflags(LDFLAGS linker)
set(compile_options ${preprocessor} ${compiler})

include(CheckCXXCompilerFlag)
foreach(protection -fstack-clash-protection -fcf-protection)
  if(NOT protection IN_LIST compile_options)
    string(MAKE_C_IDENTIFIER "MORVE_HAS${protection}" supported)
    check_cxx_compiler_flag(${protection} ${supported})
    if(${supported})
      list(APPEND compile_options ${protection})
    endif()
  endif()
endforeach()

set(MORVE_HARDENING_COMPILE_OPTIONS ${compile_options})
set(MORVE_HARDENING_LINK_OPTIONS ${linker})
message(STATUS "Hardening: ${MORVE_HARDENING_COMPILE_OPTIONS} ${MORVE_HARDENING_LINK_OPTIONS}")
