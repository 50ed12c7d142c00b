# Writes the application bundle's Info.plist at every build, so the
# revision it names is the one the bundle was built from, not the one CMake
# last configured. The file is rewritten only when its text changes, so an
# unchanged revision stages and signs nothing again.
#   -DSOURCE=<source folder> -DTEMPLATE=<Info.plist.in> -DOUTPUT=<Info.plist>
#   -DMORVE_APP_VERSION=<version> -DMORVE_APP_BUILD=<build> [-DGIT=<git>]
#
# The revision is the source's git commit, with "-modified" when tracked
# files differ from it; without git (a source archive) the first line of
# the source's REVISION file; with neither, the entry is left out and the
# bundle's reports say it is unverified.
set(revision "")
if(GIT AND EXISTS "${SOURCE}/.git")
  # A checkout of another owner (a build run with sudo) is read all the same.
  set(git "${GIT}" -c "safe.directory=${SOURCE}" -C "${SOURCE}")
  execute_process(COMMAND ${git} rev-parse --verify HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    set(revision "${commit}")
    execute_process(COMMAND ${git} diff-index --quiet HEAD --
                    RESULT_VARIABLE changed OUTPUT_QUIET ERROR_QUIET)
    if(changed)
      set(revision "${revision}-modified")
    endif()
  endif()
endif()
if(revision STREQUAL "" AND EXISTS "${SOURCE}/REVISION")
  file(STRINGS "${SOURCE}/REVISION" lines LIMIT_COUNT 1 REGEX "^[0-9A-Za-z._+-]+$")
  if(lines)
    list(GET lines 0 revision)
  endif()
endif()
if(revision STREQUAL "")
  set(MORVE_REVISION_ENTRY "")
else()
  set(MORVE_REVISION_ENTRY "\n  <key>MorveCandidateRevision</key>\n  <string>${revision}</string>")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
